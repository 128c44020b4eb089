// Stub programs for code that runs the sound player or reboots the device.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/support/support.h"

namespace testsupport {

// Stub programs first in PATH for the whole test process; each call appends "<name> <args>" to calls().
// Never taken out of PATH again, so a late sound task can never reach a real player.
class Stubs {
 public:
  static Stubs& Get() {
    static Stubs s;
    return s;
  }
  std::string Calls() const { return testsupport::Exists(calls_) ? testsupport::ReadFile(calls_) : ""; }
  std::string CallsPath() const { return calls_; }

 private:
  Stubs() : calls_(dir_ / "calls") {
    for (const char* name : {"aplay", "reboot"}) {
      std::string path = dir_ / name;
      testsupport::WriteFile(path, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + calls_ + "'\n");
      ::chmod(path.c_str(), 0755);
    }
    const char* old = std::getenv("PATH");
    std::string path = dir_.path() + ":" + (old ? old : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }
  testsupport::TempDir dir_;
  std::string calls_;
};

}  // namespace testsupport
