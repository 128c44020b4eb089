#include "app/upgrade/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/upgrade/signature.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "tests/rtu_linux_modules/utils/ftpclient/ftpd.h"
#include "tests/support/signing.h"
#include "tests/support/stubs.h"
#include "tests/support/support.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

bool varIsEmpty(const testsupport::AppTree& tree) { return std::filesystem::is_empty(tree.dirs().var); }

TEST(DownloadFile, RefusesOtherSchemesAndBadURLsWithoutDownloading) {
  testsupport::AppTree tree;
  const std::string dest = tree.base() + "/dest";
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/pkg.tgz", "不支持的下载协议: http"},
      {"SFTP://u:p@127.0.0.1:1/pkg.tgz", "不支持的下载协议: sftp"},
      // The password stays out of the error text.
      {"ftp://u:s3cret@h:x/pkg.tgz", R"(parse "ftp://u:xxxxx@h:x/pkg.tgz": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto err = upgrade::DownloadFile(nullptr, c.url, tree.dirs().var, dest);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(Exists(dest));
    EXPECT_TRUE(varIsEmpty(tree));
  }
}

TEST(DownloadFile, FetchesOverFtpAndMovesTheFileToItsDestination) {
  testsupport::AppTree tree;
  testsupport::TempDir root;
  WriteFile(root / "pkg.tgz", "package bytes");
  ftptest::PyServer server("ftpd.py", {root.path(), "user", "p@ss:word"});
  server.Start();
  const std::string dest = tree.base() + "/RTUUpgrade.tgz";
  auto err = upgrade::DownloadFile(nullptr, "ftp://user:p%40ss%3Aword@" + server.Host() + "/pkg.tgz", tree.dirs().var, dest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(dest), "package bytes");
  EXPECT_TRUE(varIsEmpty(tree));
}

TEST(DownloadUpgradeFile, PlaysThePromptForTheOutcome) {
  auto& stubs = testsupport::Stubs::Get();
  testsupport::AppTree tree;
  testsupport::TempDir root;
  WriteFile(root / "pkg.bin", "firmware");
  ftptest::PyServer server("ftpd.py", {root.path(), "u", "p"});
  server.Start();
  {
    utils::Sounds sounds(tree.dirs().Voices());
    EXPECT_FALSE(upgrade::DownloadUpgradeFile(nullptr, sounds, "ftp://u:p@" + server.Host() + "/pkg.bin", tree.dirs().var, tree.base() + "/a", ""));
    EXPECT_TRUE(upgrade::DownloadUpgradeFile(nullptr, sounds, "http://" + server.Host() + "/pkg.bin", tree.dirs().var, tree.base() + "/b", ""));
  }  // the prompts have played
  const std::string voices = tree.dirs().Voices();
  const std::string calls = stubs.Calls();
  EXPECT_NE(calls.find("aplay " + voices + "/fdsuccess.wav\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("aplay " + voices + "/fdfailed.wav\n"), std::string::npos) << calls;
}

// With the key configured the signature comes from the same server beside the firmware, and
// var keeps the firmware only when the signature matches.
TEST(DownloadUpgradeFile, WithAKeyKeepsOnlyFirmwareItsSignatureMatches) {
  testsupport::Stubs::Get();
  testsupport::AppTree tree;
  testsupport::TempDir root;
  testsupport::SigningKey key, other;
  const std::string keyFile = upgrade::SigningKeyPath(tree.dirs().config);
  WriteFile(keyFile, key.PublicKey());
  ftptest::PyServer server("ftpd.py", {root.path(), "u", "p"});
  server.Start();
  const std::string firmware(70000, 'm');
  const std::string remote = root / "fw.rbl", dest = baseapp::JoinPath(tree.dirs().var, "MCUUpgrade.rbl");
  struct Case {
    std::string name;
    std::function<void()> sign;
    std::string want;  // "" for a kept firmware
  };
  const std::vector<Case> cases = {
      {"signed", [&] { key.Sign(remote); }, ""},
      {"unsigned", [] {}, "signature missing"},
      {"signed by another key", [&] { other.Sign(remote); }, "signature does not match"},
      {"changed after signing", [&] { key.Sign(remote); WriteFile(remote, firmware + "!"); }, "signature does not match"},
  };
  utils::Sounds sounds(tree.dirs().Voices());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(remote, firmware);
    std::filesystem::remove(remote + ".sig");
    c.sign();
    auto err = upgrade::DownloadUpgradeFile(nullptr, sounds, "ftp://u:p@" + server.Host() + "/fw.rbl", tree.dirs().var,
                                            dest, keyFile);
    EXPECT_EQ(err.Message(), c.want.empty() ? "<nil>" : c.want);
    if (c.want.empty()) {
      EXPECT_EQ(ReadFile(dest), firmware);
      std::filesystem::remove(dest);
    }
    EXPECT_TRUE(varIsEmpty(tree));
  }
}

}  // namespace
