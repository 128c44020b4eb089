#include "rtu_linux_modules/core/tasks.h"

#include <exception>
#include <system_error>

namespace core {

void TaskGroup::reapLocked(TaskList& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load()) {
      out.splice(out.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
}

void TaskGroup::join(TaskList& tasks) {
  for (auto& t : tasks) {
    if (t->thread.get_id() == std::this_thread::get_id()) {
      // The group's owner let go on one of the group's own threads, which ends right after this;
      // the task's state stays alive with the thread.
      t->thread.detach();
    } else if (t->thread.joinable()) {
      t->thread.join();
    }
  }
}

Error TaskGroup::Go(std::function<void()> fn) {
  TaskList finished;
  auto task = std::make_shared<Task>();
  {
    std::lock_guard lk(mu_);
    reapLocked(finished);
    try {
      task->thread = std::thread([task, onFailure = onFailure_, fn = std::move(fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          if (onFailure) onFailure(e.what());
        } catch (...) {
          if (onFailure) onFailure("unknown exception");
        }
        task->done.store(true);
      });
    } catch (const std::system_error& e) {
      return Error::New(e.what());
    }
    tasks_.push_back(std::move(task));
  }
  join(finished);
  return {};
}

void TaskGroup::Wait() {
  while (true) {
    TaskList all;
    {
      std::lock_guard lk(mu_);
      all.splice(all.end(), tasks_);
    }
    if (all.empty()) return;
    join(all);
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->done.load() ? 0 : 1;
  return n;
}

}  // namespace core
