// Firmware signing the way docs/upgrades.md tells an operator to do it: the openssl command line.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace testsupport {

// An Ed25519 key pair in a directory of its own.
class SigningKey {
 public:
  SigningKey() {
    openssl({"genpkey", "-algorithm", "ed25519", "-out", dir_ / "upgrade.key"});
    openssl({"pkey", "-in", dir_ / "upgrade.key", "-pubout", "-out", dir_ / "upgrade.pub"});
  }
  // The public key in PEM form, the content of config/upgrade.pub.
  std::string PublicKey() const { return ReadFile(dir_ / "upgrade.pub"); }
  // Writes the detached signature of file beside it, as file + ".sig".
  void Sign(const std::string& file) const {
    openssl({"pkeyutl", "-sign", "-inkey", dir_ / "upgrade.key", "-rawin", "-in", file, "-out", file + ".sig"});
  }

 private:
  void openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/openssl");
    Process p({.argv = args, .stderrPath = dir_ / "openssl.err"});
    if (p.Wait() != 0) throw std::runtime_error("openssl " + args[1] + ": " + ReadFile(dir_ / "openssl.err"));
  }

  TempDir dir_;
};

}  // namespace testsupport
