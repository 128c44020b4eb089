// A guard that lets one piece of work run at most once at a time; triggers that arrive
// while it runs are dropped, not queued.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "rtu_linux_modules/core/tasks.h"

namespace singletask {

class OnceTask : public std::enable_shared_from_this<OnceTask> {
 public:
  using Func = std::function<void()>;

  OnceTask(const OnceTask&) = delete;
  OnceTask& operator=(const OnceTask&) = delete;

  // Starts the work unless it runs already. With async the work runs on a task of its own, which
  // keeps the guard alive, and Run returns at once; otherwise it runs here and an exception of
  // the work reaches the caller.
  void Run(bool async);
  bool IsRunning() const { return running_.load(); }
  // Waits for the asynchronous runs started so far.
  void Wait() { tasks_.Wait(); }

 private:
  friend std::shared_ptr<OnceTask> NewOnceTask(Func fn);
  explicit OnceTask(Func fn);

  void runAdmitted();

  std::atomic<bool> running_{false};
  const Func fn_;
  core::TaskGroup tasks_;  // last: its end joins what still runs before the rest goes
};

std::shared_ptr<OnceTask> NewOnceTask(OnceTask::Func fn);

}  // namespace singletask
