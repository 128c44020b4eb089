#include "rtu_linux_modules/utils/singletask/singletask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/support.h"

using testsupport::WaitUntil;

namespace {

// Work that blocks until released, so a run can be held open while the test triggers again.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> opened = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> sawRunning{false};
};

}  // namespace

TEST(OnceTask, TriggersDuringARunAreDroppedNotQueued) {
  Gate g;
  std::shared_ptr<singletask::OnceTask> task;
  task = singletask::NewOnceTask([&] {
    g.sawRunning = task->IsRunning();
    ++g.calls;
    g.opened.wait();
  });
  EXPECT_FALSE(task->IsRunning());
  task->Run(true);
  ASSERT_TRUE(WaitUntil([&] { return g.calls.load() == 1; }));
  EXPECT_TRUE(task->IsRunning());
  task->Run(true);   // returns at once, not remembered
  task->Run(false);  // would block here if it ran the work
  g.release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return !task->IsRunning(); }));
  EXPECT_EQ(g.calls.load(), 1);
  EXPECT_TRUE(g.sawRunning.load());

  task->Run(false);  // idle again: runs in the caller
  EXPECT_EQ(g.calls.load(), 2);
  EXPECT_FALSE(task->IsRunning());
}

TEST(OnceTask, ConcurrentTriggersAdmitOne) {
  Gate g;
  auto task = singletask::NewOnceTask([&] {
    ++g.calls;
    g.opened.wait();
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { task->Run(true); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return g.calls.load() == 1; }));
  g.release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return !task->IsRunning(); }));
  EXPECT_EQ(g.calls.load(), 1);
}

TEST(OnceTask, FailingRunDoesNotBlockLaterRuns) {
  std::atomic<int> calls{0};
  auto task = singletask::NewOnceTask([&] {
    ++calls;
    throw std::runtime_error("boom");
  });
  EXPECT_THROW(task->Run(false), std::runtime_error);
  EXPECT_FALSE(task->IsRunning());
  task->Run(true);  // the task catches it; the guard opens again
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2 && !task->IsRunning(); }));
  EXPECT_THROW(task->Run(false), std::runtime_error);
  EXPECT_EQ(calls.load(), 3);
}

TEST(OnceTask, WithoutWorkDoesNothing) {
  auto task = singletask::NewOnceTask(nullptr);
  task->Run(false);
  task->Run(true);
  EXPECT_FALSE(task->IsRunning());
}

TEST(OnceTask, AsyncRunKeepsTheGuardAlive) {
  Gate g;
  std::weak_ptr<singletask::OnceTask> weak;
  {
    auto task = singletask::NewOnceTask([&] {
      ++g.calls;
      g.opened.wait();
    });
    weak = task;
    task->Run(true);
  }
  ASSERT_TRUE(WaitUntil([&] { return g.calls.load() == 1; }));
  EXPECT_FALSE(weak.expired());
  g.release.set_value();
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}
