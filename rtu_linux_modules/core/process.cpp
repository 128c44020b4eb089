#include "rtu_linux_modules/core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

#include "rtu_linux_modules/core/text.h"

extern char** environ;

namespace core {

namespace {

// posix_spawn attributes and file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child starts with the signal state of a fresh process, no input and none of our
  // descriptors beyond stdout and stderr: a long-lived player or shell must not keep the serial
  // port or the API socket open.
  int Prepare() {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return e;
    if (int e = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) return e;
    if (int e = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return e;
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Error ExitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  const int sig = WTERMSIG(status);
  const char* descr = ::sigdescr_np(sig);
  std::string text = descr ? ToLower(descr) : fmt::format("signal {}", sig);
  return Errorf("signal: {}{}", text, WCOREDUMP(status) ? " (core dumped)" : "");
}

Result<pid_t> StartProcess(const std::vector<std::string>& args) {
  if (args.empty()) return Error::New("exec: no command");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int e = setup.Prepare()) return Error::Sys("fork/exec " + args[0], e);
  pid_t pid = -1;
  if (int e = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ)) {
    if (e == ENOENT || e == EACCES) {
      return Errorf("exec: {}: executable file not found in $PATH", Quote(args[0]));
    }
    return Error::Sys("fork/exec " + args[0], e);
  }
  return pid;
}

Error RunProcess(const std::vector<std::string>& args) {
  auto pid = StartProcess(args);
  if (!pid) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return LastSysError("wait");
  }
  return ExitStatusError(status);
}

}  // namespace core
