#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "rtu_linux_modules/dozud/swmutex.h"
#include "rtu_linux_modules/dozud/swsignal.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct SignalGuard {
  SwSignal* s = sw_signal_create();
  ~SignalGuard() { sw_signal_destroy(s); }
};

struct MutexGuard {
  SwMutex* m = sw_mutex_create();
  ~MutexGuard() { sw_mutex_destroy(m); }
};

}  // namespace

TEST(SwSignal, ZeroWaitIsASingleTry) {
  SignalGuard g;
  ASSERT_NE(g.s, nullptr);
  errno = 0;
  const auto start = Clock::now();
  EXPECT_EQ(sw_signal_wait(g.s, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(SwSignal, TimedWaitRunsOutOnTheMonotonicClock) {
  SignalGuard g;
  errno = 0;
  const auto start = Clock::now();
  EXPECT_EQ(sw_signal_wait(g.s, 50), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(SwSignal, GiveFromAnotherThreadEndsTheWait) {
  SignalGuard g;
  std::thread giver([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sw_signal_give(g.s), 0);
  });
  const auto start = Clock::now();
  EXPECT_EQ(sw_signal_wait(g.s, 20000), 0);
  EXPECT_LT(Clock::now() - start, 10s);  // the post, not the time-out, ended it
  giver.join();
}

TEST(SwSignal, CountsEveryGive) {
  SignalGuard g;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sw_signal_give(g.s), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sw_signal_wait(g.s, 0), 0);
  EXPECT_EQ(sw_signal_wait(g.s, 0), -1);
  ASSERT_EQ(sw_signal_give(g.s), 0);
  EXPECT_EQ(sw_signal_wait(g.s, -1), 0);  // a count is there: no blocking
}

TEST(SwSignal, UnlimitedWaitBlocksUntilGiven) {
  SignalGuard g;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_EQ(sw_signal_wait(g.s, -1), 0);
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke);
  sw_signal_give(g.s);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return woke.load(); }));
  waiter.join();
}

TEST(SwSignal, NullHandleFails) {
  EXPECT_EQ(sw_signal_wait(nullptr, 0), -1);
  EXPECT_EQ(sw_signal_give(nullptr), -1);
  sw_signal_destroy(nullptr);
}

TEST(SwMutex, OwnerRelockTimesOutOrReportsDeadlock) {
  MutexGuard g;
  ASSERT_NE(g.m, nullptr);
  ASSERT_EQ(sw_mutex_lock(g.m, -1), 0);
  errno = 0;
  const auto start = Clock::now();
  EXPECT_EQ(sw_mutex_lock(g.m, 100), -1);  // not recursive: held, by the caller itself
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(sw_mutex_lock(g.m, -1), EDEADLK);
  EXPECT_EQ(sw_mutex_unlock(g.m), 0);
}

TEST(SwMutex, OnlyTheOwnerUnlocks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer reports this deliberate misuse itself";
#endif
  MutexGuard g;
  EXPECT_EQ(sw_mutex_unlock(g.m), EPERM);  // not locked at all
  ASSERT_EQ(sw_mutex_lock(g.m, 0), 0);
  int32_t foreign = 0;
  std::thread other([&] { foreign = sw_mutex_unlock(g.m); });
  other.join();
  EXPECT_EQ(foreign, EPERM);
  EXPECT_EQ(sw_mutex_unlock(g.m), 0);
}

TEST(SwMutex, TimedLockWaitsForAnotherHolder) {
  MutexGuard g;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    sw_mutex_lock(g.m, -1);
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
    sw_mutex_unlock(g.m);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return held.load(); }));
  errno = 0;
  EXPECT_EQ(sw_mutex_lock(g.m, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  const auto start = Clock::now();
  EXPECT_EQ(sw_mutex_lock(g.m, 50), -1);
  EXPECT_GE(Clock::now() - start, 50ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release = true;
  });
  EXPECT_EQ(sw_mutex_lock(g.m, 20000), 0);
  EXPECT_EQ(sw_mutex_unlock(g.m), 0);
  releaser.join();
  holder.join();
}

TEST(SwMutex, NullHandleFails) {
  EXPECT_EQ(sw_mutex_lock(nullptr, 0), -1);
  EXPECT_NE(sw_mutex_lock(nullptr, -1), 0);
  EXPECT_NE(sw_mutex_unlock(nullptr), 0);
  sw_mutex_destroy(nullptr);
}
