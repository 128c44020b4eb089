// A program tree in a temporary directory for logger tests, with the console captured.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "tests/support/support.h"

namespace logtest {

// Sets or clears an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points standard output at a file (or any fd) for a scope.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int saved_;
};

// The program "app" in a temporary base directory, its path values set, outside systemd, stdout captured.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string exe = tmp_ / "app";
    testsupport::WriteFile(exe, "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    auto dirs = baseapp::InitPath(exe.c_str());
    ASSERT_TRUE(dirs) << dirs.error().Message();
    dirs_ = std::move(*dirs);
    consoleFd_ = ::open(consolePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    console_.emplace(consoleFd_);
  }
  void TearDown() override {
    baseapp::ExitLogger();
    console_.reset();
    ::close(consoleFd_);
    // Failure reports went to the captured output too.
    if (HasFailure()) std::fprintf(stderr, "captured standard output:\n%s\n", console().c_str());
  }

  // Writes config.ini and sets the logger up from it.
  void Init(const std::string& ini) {
    testsupport::WriteFile(configPath(), ini);
    baseapp::InitLogger(configPath(), dirs_);
  }

  std::string configPath() const { return dirs_.config + "/config.ini"; }
  std::string logPath() const { return dirs_.log + "/app.log"; }
  std::string consolePath() const { return tmp_ / "console.txt"; }
  std::string console() const { return testsupport::ReadFile(consolePath()); }
  std::string logFile() const { return testsupport::ReadFile(logPath()); }

  testsupport::TempDir tmp_;
  baseapp::AppDirs dirs_;
  ScopedEnv noInvocation_{"INVOCATION_ID", nullptr};
  ScopedEnv noJournal_{"JOURNAL_STREAM", nullptr};
  int consoleFd_ = -1;
  std::optional<StdoutTo> console_;
};

}  // namespace logtest
