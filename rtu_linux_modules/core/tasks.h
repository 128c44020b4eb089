// The threads a module starts, owned and joined by it: nothing outlives its owner.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "rtu_linux_modules/core/error.h"

namespace core {

class TaskGroup {
 public:
  // Told what ended a task by unwinding; the task is over either way.
  using FailureHandler = std::function<void(std::string_view what)>;

  explicit TaskGroup(FailureHandler onFailure = nullptr) : onFailure_(std::move(onFailure)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn on a thread of its own; an error when no thread can be had. Finished tasks are
  // joined here, so a long-lived group does not pile up threads.
  Error Go(std::function<void()> fn);
  // Joins every task, those started meanwhile included. A task waiting for itself skips itself.
  void Wait();
  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  using TaskList = std::list<std::shared_ptr<Task>>;
  void reapLocked(TaskList& out);
  static void join(TaskList& tasks);

  const FailureHandler onFailure_;
  mutable std::mutex mu_;
  TaskList tasks_;
};

}  // namespace core
