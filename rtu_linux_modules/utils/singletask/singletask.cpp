#include "rtu_linux_modules/utils/singletask/singletask.h"

#include <exception>
#include <system_error>
#include <thread>

#include "rtu_linux_modules/baseapp/log.h"

namespace singletask {

namespace {

// Clears the running flag on every way out of the work, unwinding included.
class RunningReset {
 public:
  explicit RunningReset(std::atomic<bool>& flag) : flag_(flag) {}
  ~RunningReset() { flag_.store(false); }
  RunningReset(const RunningReset&) = delete;
  RunningReset& operator=(const RunningReset&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::shared_ptr<OnceTask> NewOnceTask(OnceTask::Func fn) {
  return std::shared_ptr<OnceTask>(new OnceTask(std::move(fn)));
}

void OnceTask::runAdmitted() {
  RunningReset reset(running_);
  fn_();
}

void OnceTask::Run(bool async) {
  if (!fn_) return;
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return;
  if (!async) {
    runAdmitted();
    return;
  }
  try {
    // The task holds the guard, so the guard outlives every run it started.
    std::thread([self = shared_from_this()] {
      try {
        self->runAdmitted();
      } catch (const std::exception& e) {
        applog::Error("[OnceTask] task ended by an exception: {}", e.what());
      } catch (...) {
        applog::Error("[OnceTask] task ended by an unknown exception");
      }
    }).detach();
  } catch (const std::system_error& e) {
    running_.store(false);
    applog::Error("[OnceTask] cannot start a task: {}", e.what());
  }
}

}  // namespace singletask
