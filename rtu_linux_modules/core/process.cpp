#include "rtu_linux_modules/core/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/text.h"

namespace core {

namespace {

// Writes errno to the parent and ends the child.
[[noreturn]] void childFailed(int errFd) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(errFd, &e, sizeof e);
  ::_exit(127);
}

// The child's side between vfork and exec. It shares our memory and runs on the calling thread's
// stack, so it makes only system calls and never returns: no allocation, no locks, no handler of
// ours may run in it. The parent blocks every signal around the vfork; the child puts every handled
// or ignored signal back to its default before unblocking, so that it starts with the signal state of
// a fresh process, and takes no input and none of our descriptors beyond stdout and stderr (a
// long-lived player or shell must not keep the serial port or the API socket open). A step that
// fails, the exec included, writes its errno to errFd, which is close-on-exec: the parent reads
// end-of-file exactly when the exec succeeded. Unlike posix_spawn's report, this also holds where
// vfork is a plain fork (qemu-user).
[[noreturn]] void childExec(char* const* argv, int errFd) {
  // The report pipe moves to descriptor 3 so that one closefrom leaves it alone.
  if (errFd != 3) {
    if (::dup3(errFd, 3, O_CLOEXEC) < 0) childFailed(errFd);
    errFd = 3;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_DFL) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) childFailed(errFd);
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) childFailed(errFd);
  ::closefrom(4);
  ::execvp(argv[0], argv);
  childFailed(errFd);
}

// vfork rather than fork: a fork copies the page tables of this large, many-threaded process and
// leaves every page it writes afterwards to a copy-on-write fault (with a TLB shootdown on each
// CPU running one of our threads). The calling thread waits until the child has exec'ed or ended.
pid_t spawnChild(char* const* argv, int errFd) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) childExec(argv, errFd);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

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

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return LastSysError("fork/exec " + args[0] + ": pipe");
  Fd readEnd(report[0]), writeEnd(report[1]);
  const pid_t pid = spawnChild(argv.data(), writeEnd.get());
  if (pid < 0) return LastSysError("fork/exec " + args[0]);
  writeEnd.Close();
  int execErr = 0;
  ssize_t got;
  while ((got = ::read(readEnd.get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return pid;
  // The child never ran the program: reap it here, nobody else knows of it.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (execErr == ENOENT || execErr == EACCES) return Errorf("exec: {}: executable file not found in $PATH", Quote(args[0]));
  return Error::Sys("fork/exec " + args[0], execErr);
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
