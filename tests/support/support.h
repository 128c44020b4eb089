// Shared test fixtures: temporary directories, child processes, waits on events.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "rtu_linux_modules/baseapp/path.h"

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// "<size> bytes, sha256 <hex>": large contents compare by this, so a failure prints one line.
std::string SizeAndDigest(const std::string& bytes);

// bound times ZELVO_TEST_TIME_SCALE (a positive number, default 1): an emulated build's tests set it
// so that waits for events allow for the emulator's slowness.
std::chrono::milliseconds Scaled(std::chrono::milliseconds bound);

// Polls pred until it holds or the bound (scaled) passes; true when it held.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(20),
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

// A free TCP port on 127.0.0.1 at the time of asking.
int FreePort();

// The process is gone, or a zombie its new parent (an init that does not reap) still holds.
bool ProcessGone(pid_t pid);

// A child process started with its output in files; killed by its pid when still running at destruction.
// In a cross-built test run, a program built for the target starts through the emulator.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv = {};           // argv[0] is the program path
    std::string cwd = {};                         // empty: inherit
    std::map<std::string, std::string> env = {};  // added to or replacing the inherited environment
    std::vector<std::string> unsetEnv = {};
    std::string stdoutPath = {}, stderrPath = {};  // empty: /dev/null
  };
  explicit Process(const Options& opt);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the exit within the bound (scaled); the exit status, 128+signal for a signal, -1 on time-out.
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(20));
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The build directory's path of a built program (the directory of the test binary's parent tree).
std::string BuildPath(const std::string& rel);
// A path in the source tree (scripts and tools that are not built).
std::string SourcePath(const std::string& rel);

}  // namespace testsupport

namespace testsupport {

// The program's directory tree in a temporary directory, with the application logger writing
// every level to its log file there. One per test; the logger is closed again at the end.
class AppTree {
 public:
  explicit AppTree(const std::string& level = "info");
  ~AppTree();
  AppTree(const AppTree&) = delete;
  AppTree& operator=(const AppTree&) = delete;
  const std::string& base() const { return dir_.path(); }
  const baseapp::AppDirs& dirs() const { return dirs_; }
  std::string Log() const;
  // Lines of the log file that contain needle.
  size_t CountLog(const std::string& needle) const;

 private:
  TempDir dir_;
  baseapp::AppDirs dirs_;
};

}  // namespace testsupport
