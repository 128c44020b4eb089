#include "rtu_linux_modules/core/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

void onSignal(int) {}

// Our children that are still there, found by their parent id.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

// Installs a handler, ignores a signal and blocks another in the calling thread; all put back after.
class SignalState {
 public:
  SignalState() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGUSR1, &sa, &oldUsr1_);
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &sa, &oldUsr2_);
    ::sigaction(SIGPIPE, &sa, &oldPipe_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
  }
  ~SignalState() {
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGUSR1, &oldUsr1_, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2_, nullptr);
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
  }

 private:
  struct sigaction oldUsr1_ {}, oldUsr2_ {}, oldPipe_ {};
  sigset_t oldMask_;
};

}  // namespace

// The stop ends the whole group, a shell that ignores SIGTERM included, and reaps the child.
TEST(RunProcessGroup, TheStopEndsTheGroup) {
  struct Case {
    std::string trap, want;
  };
  const Case cases[] = {
      {"", "signal: terminated"},
      {"trap '' TERM; ", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    const std::string pids = dir / "pids";
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return core::RunProcessGroup(ctx, {"sh", "-c", c.trap + "sleep 600 & echo $$ $! > '" + pids + ".new'; mv '" +
                                                         pids + ".new' '" + pids + "'; wait"});
    });
    ASSERT_TRUE(WaitUntil([&] { return testsupport::Exists(pids); }));
    pid_t shell = 0, child = 0;
    std::istringstream(ReadFile(pids)) >> shell >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::getpgid(child), shell);
    cancel();
    EXPECT_EQ(run.get().Message(), c.want);
    EXPECT_TRUE(testsupport::ProcessGone(shell));
    EXPECT_TRUE(WaitUntil([&] { return testsupport::ProcessGone(child); }));
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(core::RunProcessGroup(nullptr, {"sh", "-c", "exit 5"}).Message(), "exit status 5");
}

// The child must not inherit what the caller set up, nor the all-blocked mask the start runs under,
// and the caller's own mask must come back unchanged.
TEST(StartProcess, ChildGetsAFreshSignalStateAndTheCallerKeepsItsMask) {
  TempDir dir;
  const std::string out = dir / "status";
  SignalState state;
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);

  auto pid = core::StartProcess({"sh", "-c", "exec cat /proc/self/status > '" + out + "'"});
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  int end = 0;
  ASSERT_EQ(::waitpid(*pid, &end, 0), *pid);
  EXPECT_FALSE(core::ExitStatusError(end));
  const std::string status = ReadFile(out);
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;

  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  EXPECT_EQ(sigismember(&after, SIGWINCH), 1);
}

// A failed exec is told apart from a program that ran and failed, whether or not the child shares
// our memory until its exec.
TEST(StartProcess, ExecFailureIsAnErrorAndNoChildIsLeft) {
  TempDir dir;
  const std::string notExecutable = dir / "plain";
  testsupport::WriteFile(notExecutable, "data");
  const std::pair<std::string, std::string> cases[] = {
      {"no-such-program-anywhere", R"(exec: "no-such-program-anywhere": executable file not found in $PATH)"},
      {notExecutable, "exec: \"" + notExecutable + "\": executable file not found in $PATH"},
  };
  for (const auto& [program, want] : cases) {
    auto pid = core::StartProcess({program});
    ASSERT_FALSE(pid.ok()) << program;
    EXPECT_EQ(pid.error().Message(), want);
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the failed children were reaped
  EXPECT_EQ(core::RunProcess({"sh", "-c", "exit 4"}).Message(), "exit status 4");
}

// Children start while other threads open files. Under qemu-user, where the child is a real fork,
// an emulator that maps guest paths takes a lock for each path, which the fork can copy held into
// the child (see the armhf toolchain file); our own stuck children are ended by id then, so that the
// start returns.
TEST(StartProcess, ChildrenStartWhileOtherThreadsOpenFiles) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::vector<std::thread> openers;
  for (int i = 0; i < 2; ++i) {
    openers.emplace_back([&stop, base = dir / std::to_string(i)] {
      for (long n = 0; !stop; ++n) {
        const std::string path = base + "-" + std::to_string(n);  // a new path every time
        if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) ::close(fd);
      }
    });
  }
  auto spawns = std::async(std::launch::async, [] {
    for (int i = 0; i < 30; ++i) {
      if (auto err = core::RunProcess({"true"})) return err;
    }
    return core::Error{};
  });
  const bool ended = spawns.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  if (!ended) {
    for (pid_t stuck : ownChildren()) ::kill(stuck, SIGKILL);
  }
  stop = true;
  for (auto& t : openers) t.join();
  EXPECT_TRUE(ended) << "a child never reached its exec";
  EXPECT_FALSE(spawns.get());
}

// A child reads /dev/null, never what was meant for us.
TEST(StartProcess, ChildReadsNothingOfOurInput) {
  TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "secret\n", 7), 7);
  const int saved = ::dup(0);
  ASSERT_EQ(::dup2(ends[0], 0), 0);
  ::close(ends[0]);
  const std::string out = dir / "read";
  auto err = core::RunProcess({"sh", "-c", "readlink /proc/self/fd/0 > '" + out + "'; cat >> '" + out + "'"});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(out), "/dev/null\n");
  ::dup2(saved, 0);
  ::close(saved);
  ::close(ends[1]);
}
