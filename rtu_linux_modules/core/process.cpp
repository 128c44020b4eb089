#include "rtu_linux_modules/core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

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

// Marks every descriptor from lowest up close-on-exec, with system calls that neither allocate nor
// close; the exec closes them. Under qemu-user, where the child is a real fork of a many-threaded
// process, the emulator's close also takes a lock of its own (its descriptor table's), which another
// thread may have held at the fork; flags are the kernel's alone.
void closeOnExecFrom(int lowest) {
  if (::syscall(SYS_close_range, lowest, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(dirent64) char buf[2048];
  for (ssize_t n; (n = ::getdents64(dir, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      int fd = 0;
      const char* c = e->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (*c == '\0' && c != e->d_name && fd >= lowest) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::close(dir);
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
[[noreturn]] void childExec(char* const* argv, int errFd, bool ownGroup) {
  // The report pipe moves to descriptor 3, below those the exec closes.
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
  if (ownGroup && ::setpgid(0, 0) != 0) childFailed(errFd);
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) childFailed(errFd);
  closeOnExecFrom(4);
  ::execvp(argv[0], argv);
  childFailed(errFd);
}

// vfork rather than fork: a fork copies the page tables of this large, many-threaded process and
// leaves every page it writes afterwards to a copy-on-write fault (with a TLB shootdown on each
// CPU running one of our threads). The calling thread waits until the child has exec'ed or ended.
pid_t spawnChild(char* const* argv, int errFd, bool ownGroup) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) childExec(argv, errFd, ownGroup);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

Result<pid_t> startProcess(const std::vector<std::string>& args, bool ownGroup) {
  if (args.empty()) return Error::New("exec: no command");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return LastSysError("fork/exec " + args[0] + ": pipe");
  Fd readEnd(report[0]), writeEnd(report[1]);
  const pid_t pid = spawnChild(argv.data(), writeEnd.get(), ownGroup);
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

Error reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return LastSysError("wait");
  }
  return ExitStatusError(status);
}

constexpr auto kKillGrace = std::chrono::seconds(2);

// Ends a child's process group when ctx ends: SIGTERM at once, SIGKILL after kKillGrace. The
// signals come from the context's and the deadline timer's threads, so the waiting thread may
// block in waitid meanwhile. The group's first process stays unreaped until Finish, so its id
// cannot name another group before then.
class groupEnder {
 public:
  groupEnder(const ContextPtr& ctx, pid_t pgid) : pgid_(pgid) {
    if (ctx) onStop_ = ctx->AfterFunc([this] { terminate(); });
  }
  groupEnder(const groupEnder&) = delete;
  groupEnder& operator=(const groupEnder&) = delete;
  ~groupEnder() { Finish(); }

  // Once the first process has ended: no signal follows any more, and what is left of a group the
  // stop reached gets SIGKILL.
  void Finish() {
    onStop_.Stop();  // waits for a terminate() running now: grace_ is settled afterwards
    onGrace_.Stop();
    if (stopped_) ::kill(-pgid_, SIGKILL);
    stopped_ = false;
  }

 private:
  void terminate() {
    stopped_ = true;
    ::kill(-pgid_, SIGTERM);
    std::tie(grace_, std::ignore) = WithTimeout(Background(), kKillGrace);
    onGrace_ = grace_->AfterFunc([pgid = pgid_] { ::kill(-pgid, SIGKILL); });
  }

  const pid_t pgid_;
  bool stopped_ = false;
  ContextPtr grace_;
  AfterFuncHandle onGrace_;
  AfterFuncHandle onStop_;  // last: gone first, before what terminate() touches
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

Result<pid_t> StartProcess(const std::vector<std::string>& args) { return startProcess(args, false); }

Error RunProcess(const std::vector<std::string>& args) {
  auto pid = StartProcess(args);
  if (!pid) return pid.error();
  return reap(*pid);
}

Error RunProcessGroup(const ContextPtr& ctx, const std::vector<std::string>& args) {
  auto pid = startProcess(args, true);
  if (!pid) return pid.error();
  groupEnder ender(ctx, *pid);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ender.Finish();
  return reap(*pid);
}

}  // namespace core
