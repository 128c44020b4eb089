#include "rtu_linux_modules/utils/singletask/singletask.h"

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

OnceTask::OnceTask(Func fn)
    : fn_(std::move(fn)),
      tasks_([](std::string_view what) { applog::Error("[OnceTask] task ended by an exception: {}", what); }) {}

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
  if (auto err = tasks_.Go([self = shared_from_this()] { self->runAdmitted(); })) {
    running_.store(false);
    applog::Error("[OnceTask] cannot start a task: {}", err);
  }
}

}  // namespace singletask
