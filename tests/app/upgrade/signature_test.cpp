#include "app/upgrade/signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/signing.h"
#include "tests/support/support.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const std::string kFirmware(3000, '\x5a');

// Keys made with the openssl command line, as an operator makes them.
class Signatures : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return dir_ / rel; }
  void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testsupport::Process({.argv = argv}).Wait(), 0) << args[0];
  }

  testsupport::TempDir dir_;
  testsupport::SigningKey key_, other_;
  const std::string keyFile_ = upgrade::SigningKeyPath(dir_.path());
  const std::string fw_ = path("fw.bin"), sig_ = fw_ + ".sig";
};

TEST_F(Signatures, KeyFilesThatCannotServeAreNamedWithTheReason) {
  openssl({"genpkey", "-algorithm", "x25519", "-out", path("x.key")});
  openssl({"pkey", "-in", path("x.key"), "-pubout", "-out", path("x.pub")});
  struct Case {
    std::string name;
    std::function<void()> place;  // puts something at keyFile_
    std::string want;             // "" for a usable key, else a part of the error
  };
  const std::vector<Case> cases = {
      {"public key", [&] { WriteFile(keyFile_, key_.PublicKey()); }, ""},
      {"garbage", [&] { WriteFile(keyFile_, "not a key\n"); }, "upgrade key " + keyFile_ + ": no public key in PEM form ("},
      {"private key", [&] { std::filesystem::copy_file(path("x.key"), keyFile_); },
       "upgrade key " + keyFile_ + ": no public key in PEM form ("},
      {"X25519 key", [&] { std::filesystem::copy_file(path("x.pub"), keyFile_); },
       "upgrade key " + keyFile_ + ": not an Ed25519 key (X25519)"},
      {"directory", [&] { std::filesystem::create_directory(keyFile_); }, keyFile_ + ": not a regular file"},
      {"dangling link", [&] { std::filesystem::create_symlink(path("nowhere"), keyFile_); }, "open " + keyFile_ + ": "},
  };
  EXPECT_FALSE(upgrade::SigningRequired(keyFile_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(keyFile_);
    c.place();
    EXPECT_TRUE(upgrade::SigningRequired(keyFile_));
    const core::Error err = upgrade::CheckSigningKey(keyFile_);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
}

TEST_F(Signatures, OnlyTheKeysSignatureOverTheWholeFilePasses) {
  struct Case {
    std::string name;
    std::function<void()> prepare;  // fw_ holds kFirmware, the key file the good public key
    std::string want;               // "" for a pass
  };
  const std::vector<Case> cases = {
      {"signed",
       [&] {
         key_.Sign(fw_);
         // The check an operator can make before publishing it.
         openssl({"pkeyutl", "-verify", "-pubin", "-inkey", keyFile_, "-rawin", "-in", fw_, "-sigfile", sig_});
       },
       ""},
      {"no signature", [] {}, "signature missing"},
      {"another key's", [&] { other_.Sign(fw_); }, "signature does not match"},
      {"one byte changed after signing",
       [&] {
         key_.Sign(fw_);
         std::string changed = kFirmware;
         changed[1500] ^= 1;
         WriteFile(fw_, changed);
       },
       "signature does not match"},
      {"one byte short", [&] { key_.Sign(fw_); WriteFile(sig_, ReadFile(sig_).substr(1)); }, "signature does not match"},
      {"key that does not load", [&] { key_.Sign(fw_); WriteFile(keyFile_, "not a key\n"); },
       "upgrade key " + keyFile_ + ": no public key in PEM form ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(keyFile_, key_.PublicKey());
    WriteFile(fw_, kFirmware);
    std::filesystem::remove(sig_);
    c.prepare();
    const core::Error err = upgrade::VerifyFirmware(keyFile_, fw_, sig_);
    EXPECT_TRUE(err.Message().starts_with(c.want.empty() ? "<nil>" : c.want)) << err.Message();
    // What did not pass is gone; the signature is used up either way.
    EXPECT_EQ(Exists(fw_), c.want.empty());
    EXPECT_FALSE(Exists(sig_));
  }
}

TEST_F(Signatures, WithoutAKeyNothingIsCheckedOrTouched) {
  WriteFile(fw_, kFirmware);
  WriteFile(sig_, "whatever");
  EXPECT_FALSE(upgrade::VerifyFirmware(keyFile_, fw_, sig_));
  EXPECT_EQ(ReadFile(fw_), kFirmware);
  EXPECT_EQ(ReadFile(sig_), "whatever");
}

}  // namespace
