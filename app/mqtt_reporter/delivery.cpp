#include "app/mqtt_reporter/delivery.h"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/text.h"

namespace mqtt_reporter {

struct Delivery::State {
  Limits limits;
  Handler handle;
  Handler refuse;
  Unanswered unanswered;
  core::TaskGroup::FailureHandler onFailure;

  std::mutex mu;
  bool closed = false;
  size_t dropped = 0;           // messages not handled because of the stop
  std::deque<Message> waiting;  // accepted, not started
  size_t handling = 0;          // accepted and started
  size_t workers = 0;           // tasks running handle
  std::deque<Message> refused;  // waiting for refuse
  size_t unansweredCount = 0;   // refused beyond limits.refusing, not yet reported
  size_t refusers = 0;          // tasks running refuse: none or one
};

Delivery::Delivery(Limits limits, Handler handle, Handler refuse, Unanswered unanswered,
                   core::TaskGroup::FailureHandler onFailure)
    : st_(std::make_shared<State>()) {
  st_->onFailure = std::move(onFailure);
  st_->limits = limits;
  st_->handle = std::move(handle);
  st_->refuse = std::move(refuse);
  st_->unanswered = std::move(unanswered);
}

Delivery::~Delivery() {
  Stop();
  Wait();
}

core::Error Delivery::Push(Message msg) {
  std::lock_guard lk(st_->mu);
  State& st = *st_;
  if (st.closed) {
    ++st.dropped;
    return {};
  }
  if (st.waiting.size() + st.handling >= st.limits.running + st.limits.queued) {
    // A flood of large messages costs neither memory nor time beyond the bounds.
    if (st.refused.size() >= st.limits.refusing) {
      ++st.unansweredCount;
    } else {
      msg.Payload = core::CutForLog(msg.Payload);
      st.refused.push_back(std::move(msg));
    }
    return st.refusers > 0 ? core::Error{} : startLocked(true);
  }
  st.waiting.push_back(std::move(msg));
  // Workers that have not taken a message yet are about to.
  const size_t idle = st.workers - st.handling;
  if (idle < st.waiting.size() && st.workers < st.limits.running) return startLocked(false);
  return {};
}

core::Error Delivery::startLocked(bool refuser) {
  // Counted before the task runs, so that the next Push sees it.
  size_t& count = refuser ? st_->refusers : st_->workers;
  ++count;
  auto err = tasks_.Go([st = st_, refuser] { work(*st, refuser); });
  // The message waits for the next Push to start a task, or for Close.
  if (err) --count;
  return err;
}

void Delivery::work(State& st, bool refuser) {
  auto& queue = refuser ? st.refused : st.waiting;
  // A handler that unwinds ends its message, never the bookkeeping around it.
  auto guarded = [&st](const auto& call) {
    try {
      call();
    } catch (const std::exception& e) {
      if (st.onFailure) st.onFailure(e.what());
    } catch (...) {
      if (st.onFailure) st.onFailure("unknown exception");
    }
  };
  std::unique_lock lk(st.mu);
  while (!st.closed && (!queue.empty() || (refuser && st.unansweredCount > 0))) {
    if (refuser && st.unansweredCount > 0) {
      const size_t n = std::exchange(st.unansweredCount, 0);
      lk.unlock();
      if (st.unanswered) guarded([&] { st.unanswered(n); });
      lk.lock();
      continue;
    }
    Message msg = std::move(queue.front());
    queue.pop_front();
    if (!refuser) ++st.handling;
    lk.unlock();
    guarded([&] { (refuser ? st.refuse : st.handle)(msg); });
    lk.lock();
    if (!refuser) --st.handling;
  }
  --(refuser ? st.refusers : st.workers);
}

void Delivery::Stop() {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return;
  st_->closed = true;
  st_->dropped += st_->waiting.size() + st_->refused.size() + std::exchange(st_->unansweredCount, 0);
  st_->waiting.clear();
  st_->refused.clear();
}

size_t Delivery::Wait() {
  tasks_.Wait();
  std::lock_guard lk(st_->mu);
  return std::exchange(st_->dropped, 0);
}

}  // namespace mqtt_reporter
