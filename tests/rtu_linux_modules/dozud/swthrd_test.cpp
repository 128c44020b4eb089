#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "rtu_linux_modules/dozud/swthrd.h"
#include "tests/support/lib_log_capture.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using testsupport::WaitUntil;

namespace {

constexpr int32_t kStack = 256 * 1024;

// Every other thread of the process sleeps: a thread just created has then reached its first wait
// (creation lets it try for 10 ms only, which a loaded or emulated host can overrun).
bool othersAsleep() {
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    const std::string stat = testsupport::ReadFile(task.path() / "stat");
    const auto end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
  }
  return true;
}

// The process's system threads; a thread that has ended is gone from the list at once.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether the system gives round-robin scheduling at prio to a thread of this process, asked on
// a thread of the test's own.
bool systemGrantsRoundRobin(int prio) {
  bool granted = false;
  std::thread probe([&] {
    sched_param sp{};
    sp.sched_priority = prio;
    granted = pthread_setschedparam(pthread_self(), SCHED_RR, &sp) == 0;
  });
  probe.join();
  return granted;
}

// What a body saw; shared between the test and the thread.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> aliveAtLastCall{-1};
  std::atomic<int32_t> result{1};
  std::atomic<SwThread*> self{nullptr};
};

int32_t probeBody(void* arg, intptr_t) {
  auto* p = static_cast<Probe*>(arg);
  p->aliveAtLastCall = sw_thrd_isAlive(p->self);
  ++p->calls;
  return p->result;
}

std::string nameOf(SwThread* t) {
  char buf[32];
  return sw_thrd_getName(t, buf);
}

// Destroys on every way out of a test.
struct ThreadGuard {
  SwThread* t;
  ~ThreadGuard() { sw_thrd_destroy(t, 1000); }
};

}  // namespace

TEST(SwThread, NamelessThreadsAreNumberedInOrder) {
  SwThread* a = sw_thrd_create(nullptr, 0, kStack, nullptr, nullptr, 0);
  SwThread* b = sw_thrd_create(nullptr, 0, kStack, nullptr, nullptr, 0);
  ASSERT_TRUE(a && b);
  ThreadGuard ga{a}, gb{b};
  int na = -1, nb = -1;
  ASSERT_EQ(std::sscanf(nameOf(a).c_str(), "nameless%d thread", &na), 1);
  ASSERT_EQ(std::sscanf(nameOf(b).c_str(), "nameless%d thread", &nb), 1);
  EXPECT_EQ(nameOf(a), "nameless" + std::to_string(na) + " thread");
  EXPECT_EQ(nb, na + 1);
}

TEST(SwThread, NameIsCutAt31AndCanBeChanged) {
  const std::string longName(40, 'n');
  SwThread* t = sw_thrd_create(longName.c_str(), 0, kStack, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr);
  ThreadGuard g{t};
  EXPECT_EQ(nameOf(t), longName.substr(0, 31));
  EXPECT_EQ(sw_thrd_setName(t, "rx"), 1);
  EXPECT_EQ(nameOf(t), "rx");
  EXPECT_EQ(sw_thrd_setName(t, nullptr), 0);
  char buf[32];
  EXPECT_EQ(sw_thrd_getName(t, nullptr), nullptr);
  EXPECT_EQ(sw_thrd_getName(nullptr, buf), nullptr);
}

TEST(SwThread, CreatedPausedAndRunsOnlyAfterResume) {
  Probe p;
  SwThread* t = sw_thrd_create("paused", 0, kStack, probeBody, &p, 0);
  ASSERT_NE(t, nullptr);
  ThreadGuard g{t};
  p.self = t;
  EXPECT_EQ(sw_thrd_isAlive(t), 1);
  EXPECT_EQ(sw_thrd_isRunning(t), 0);
  std::this_thread::sleep_for(100ms);  // a body that ran would have counted by now
  EXPECT_EQ(p.calls, 0);
  sw_thrd_resume(t);
  EXPECT_EQ(sw_thrd_isRunning(t), 1);
  EXPECT_TRUE(WaitUntil([&] { return p.calls >= 3; }));
}

TEST(SwThread, NegativeResultEndsTheThreadAfterOnePass) {
  Probe p;
  p.result = -1;
  const size_t before = threadCount();
  SwThread* t = sw_thrd_create("once", 0, kStack, probeBody, &p, 0);
  ASSERT_NE(t, nullptr);
  p.self = t;
  sw_thrd_resume(t);
  EXPECT_TRUE(WaitUntil([&] { return sw_thrd_isAlive(t) == 0; }));
  // The stop flag comes before the thread's end: wait for the system thread itself to be gone, so
  // that no later pass can still come and the destroy below finds the exit already posted.
  ASSERT_TRUE(WaitUntil([&] { return threadCount() <= before; }));
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(p.aliveAtLastCall, 1);
  testsupport::LogCapture cap;
  const auto start = std::chrono::steady_clock::now();
  sw_thrd_destroy(t, 0);  // ended by itself: no wait and no cancellation
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(SwThread, DestroyingAPausedThreadRunsTheBodyOnceMore) {
  Probe p;
  SwThread* t = sw_thrd_create("paused-destroy", 0, kStack, probeBody, &p, 0);
  ASSERT_NE(t, nullptr);
  p.self = t;
  ASSERT_TRUE(WaitUntil(othersAsleep));
  sw_thrd_destroy(t, 2000);
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(p.aliveAtLastCall, 0);  // the body learns that it is being stopped
}

TEST(SwThread, ResumeCutsALongWaitShort) {
  Probe p;
  p.result = 600000;  // ten minutes between passes
  SwThread* t = sw_thrd_create("long-wait", 0, kStack, probeBody, &p, 0);
  ASSERT_NE(t, nullptr);
  ThreadGuard g{t};
  // A resume that comes before the paused wait is kept and would end the long wait as well.
  ASSERT_TRUE(WaitUntil(othersAsleep));
  sw_thrd_resume(t);
  ASSERT_TRUE(WaitUntil([&] { return p.calls == 1; }));
  EXPECT_EQ(sw_thrd_isRunning(t), 1);
  sw_thrd_resume(t);
  EXPECT_TRUE(WaitUntil([&] { return p.calls == 2; }, 10s));
}

TEST(SwThread, PauseStopsPassesUntilResume) {
  Probe p;
  p.result = 1;
  SwThread* t = sw_thrd_create("pausable", 0, kStack, probeBody, &p, 0);
  ASSERT_NE(t, nullptr);
  ThreadGuard g{t};
  sw_thrd_resume(t);
  ASSERT_TRUE(WaitUntil([&] { return p.calls > 5; }));
  sw_thrd_pause(t);
  const int atPause = p.calls;
  EXPECT_EQ(sw_thrd_isRunning(t), 0);
  EXPECT_EQ(sw_thrd_isAlive(t), 1);
  // A pass that had already begun may still count once, however late it runs; passes that went on
  // (one every millisecond or two) would count dozens in this window.
  std::this_thread::sleep_for(200ms);
  const int frozen = p.calls;
  EXPECT_LE(frozen, atPause + 1);
  sw_thrd_resume(t);
  EXPECT_TRUE(WaitUntil([&] { return p.calls > frozen + 5; }));
}

namespace {

std::atomic<bool> unwound{false};
std::atomic<bool> sleeping{false};

struct UnwindFlag {
  ~UnwindFlag() { unwound = true; }
};

int32_t sleepyBody(void*, intptr_t) {
  UnwindFlag flag;
  sleeping = true;
  sw_thrd_delay(10000);
  return 1;
}

}  // namespace

TEST(SwThread, ShortDestroyCancelsASleepingBody) {
  unwound = false;
  sleeping = false;
  SwThread* t = sw_thrd_create("sleepy", 0, kStack, sleepyBody, nullptr, 0);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  ASSERT_TRUE(WaitUntil([&] { return sleeping.load(); }));
  std::this_thread::sleep_for(20ms);  // into the sleep
  testsupport::LogCapture cap;
  const auto start = std::chrono::steady_clock::now();
  sw_thrd_destroy(t, 100);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);        // far from the body's ten seconds
  EXPECT_TRUE(unwound);       // the cancelled body's objects were destroyed
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(SwThread, BodyAndArgumentsCanBeReadAndReplaced) {
  Probe p1, p2;
  SwThread* t = sw_thrd_create("proc", 0, kStack, probeBody, &p1, 7);
  ASSERT_NE(t, nullptr);
  ThreadGuard g{t};
  SwThreadProc body = nullptr;
  void* arg = nullptr;
  intptr_t arg2 = 0;
  sw_thrd_getProc(t, &body, &arg, &arg2);
  EXPECT_EQ(body, &probeBody);
  EXPECT_EQ(arg, &p1);
  EXPECT_EQ(arg2, 7);
  sw_thrd_getProc(t, nullptr, nullptr, nullptr);  // every place optional
  EXPECT_EQ(sw_thrd_setProc(t, probeBody, &p2, 8), 1);
  EXPECT_EQ(sw_thrd_setProc(nullptr, probeBody, &p2, 8), 0);
  sw_thrd_resume(t);
  EXPECT_TRUE(WaitUntil([&] { return p2.calls > 0; }));
  EXPECT_EQ(p1.calls, 0);
}

TEST(SwThread, ThreadWithoutBodyIdlesAndStops) {
  SwThread* t = sw_thrd_create("empty", 0, kStack, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sw_thrd_isBusy(t), 0);
  const auto start = std::chrono::steady_clock::now();
  sw_thrd_destroy(t, 3000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SwThread, BusyWhileTheBodyRuns) {
  std::atomic<bool> release{false};
  auto body = [](void* arg, intptr_t) -> int32_t {
    auto* r = static_cast<std::atomic<bool>*>(arg);
    while (!*r) sw_thrd_delay(1);
    return -1;
  };
  SwThread* t = sw_thrd_create("busy", 0, kStack, body, &release, 0);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  EXPECT_TRUE(WaitUntil([&] { return sw_thrd_isBusy(t) == 1; }));
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return sw_thrd_isBusy(t) == 0 && sw_thrd_isAlive(t) == 0; }));
  sw_thrd_destroy(t, 0);
}

TEST(SwThread, PriorityFollowsWhatTheSystemAccepts) {
  SwThread* t = sw_thrd_create("prio", 0, kStack, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr);
  ThreadGuard g{t};
  EXPECT_EQ(sw_thrd_getPriority(t), 0);  // normal scheduling
  const bool rr10 = systemGrantsRoundRobin(10);
  EXPECT_EQ(sw_thrd_setPriority(t, 10), rr10 ? 1 : 0);
  EXPECT_EQ(sw_thrd_getPriority(t), rr10 ? 10 : 0);
  // A real-time priority is given where the system allows it; where it does not, the thread is
  // still created, with normal scheduling.
  SwThread* rt = sw_thrd_create("rt", 50, kStack, nullptr, nullptr, 0);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(sw_thrd_getPriority(rt), systemGrantsRoundRobin(50) ? 50 : 0);
  sw_thrd_destroy(rt, 1000);
}

TEST(SwThread, RefusedStackSizeFailsTheCreation) {
  Probe p;
  EXPECT_EQ(sw_thrd_create("tiny", 0, 1000, probeBody, &p, 0), nullptr);
  EXPECT_EQ(sw_thrd_create("negative", 0, -1, probeBody, &p, 0), nullptr);
  EXPECT_EQ(p.calls, 0);
}

TEST(SwThread, NullHandlesAreHarmless) {
  sw_thrd_destroy(nullptr, 0);
  sw_thrd_pause(nullptr);
  sw_thrd_resume(nullptr);
  EXPECT_EQ(sw_thrd_isAlive(nullptr), 0);
  EXPECT_EQ(sw_thrd_isRunning(nullptr), 0);
  EXPECT_EQ(sw_thrd_isBusy(nullptr), 0);
  EXPECT_EQ(sw_thrd_setPriority(nullptr, 1), 0);
  EXPECT_EQ(sw_thrd_getPriority(nullptr), -1);
  sw_thrd_getProc(nullptr, nullptr, nullptr, nullptr);
}

TEST(SwThread, DelaySleepsOrEndsOnASignal) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sw_thrd_delay(30), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  struct sigaction sa {}, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    result = sw_thrd_delay(-1);
    done = true;
  });
  // Signal until the wait has seen one: a signal that lands before the wait starts is lost.
  const bool ended = WaitUntil([&] {
    if (!done) pthread_kill(waiter.native_handle(), SIGUSR1);
    return done.load();
  });
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(result, -1);
}

TEST(SwThread, ThrowingBodyEndsOnlyItsThread) {
  auto body = [](void*, intptr_t) -> int32_t { throw std::runtime_error("bad pass"); };
  testsupport::LogCapture cap;
  SwThread* t = sw_thrd_create("thrower", 0, kStack, body, nullptr, 0);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  EXPECT_TRUE(WaitUntil([&] { return sw_thrd_isAlive(t) == 0; }));
  sw_thrd_destroy(t, 0);
  const auto lines = cap.Matching("bad pass");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "thrower body failed: bad pass");
  EXPECT_EQ(lines[0].level, "error");
}
