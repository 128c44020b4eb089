#include "rtu_linux_modules/core/context.h"

#include <vector>

namespace core {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& o) noexcept {
  if (this != &o) {
    Stop();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void AfterFuncHandle::Stop() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->removeCallback(id_);
  id_ = 0;
  ctx_.reset();
}

// One thread for all deadlines: cancels each context when its time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer t;
    return t;
  }
  void Add(Clock::time_point at, const ContextPtr& ctx) {
    std::lock_guard lk(mu_);
    queue_.emplace(at, ctx);
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : th_([this] { loop(); }) {}
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    th_.join();
  }
  void loop() {
    std::unique_lock lk(mu_);
    while (!quit_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = it->second;
      queue_.erase(it);
      lk.unlock();
      if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_;
  bool quit_ = false;
  std::thread th_;
};

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return static_cast<bool>(err_); });
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return static_cast<bool>(err_); });
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = nextID_++;
      callbacks_.emplace(id, std::move(fn));
      return AfterFuncHandle(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::removeCallback(uint64_t id) {
  std::unique_lock lk(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Already taken by cancel(): wait until it has run, unless we are inside it.
  cv_.wait(lk, [&] { return runningID_ != id || runningOn_ == std::this_thread::get_id(); });
}

void Context::cancel(const Error& why) {
  std::unique_lock lk(mu_);
  if (err_) return;
  err_ = why;
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) {
    runningID_ = id;
    runningOn_ = std::this_thread::get_id();
    lk.unlock();
    fn();
    lk.lock();
    runningID_ = 0;
    cv_.notify_all();
  }
  lk.unlock();
  parentLink_.Stop();
}

std::pair<ContextPtr, CancelFunc> Context::derive(const ContextPtr& parent, std::optional<Clock::time_point> dl) {
  auto ctx = std::make_shared<Context>();
  if (parent && parent->deadline_ && (!dl || *parent->deadline_ < *dl)) dl = parent->deadline_;
  ctx->deadline_ = dl;
  if (parent) {
    std::weak_ptr<Context> weak = ctx;
    std::weak_ptr<Context> weakParent = parent;
    auto link = parent->AfterFunc([weak, weakParent] {
      auto c = weak.lock();
      auto p = weakParent.lock();
      if (c && p) c->cancel(p->Err());
    });
    std::lock_guard lk(ctx->mu_);
    if (!ctx->err_) ctx->parentLink_ = std::move(link);
  }
  if (dl) {
    if (Clock::now() >= *dl) {
      ctx->cancel(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Instance().Add(*dl, ctx);
    }
  }
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled);
          }};
}

ContextPtr Background() {
  static const ContextPtr bg = std::make_shared<Context>();
  return bg;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) { return Context::derive(parent, std::nullopt); }

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return Context::derive(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool SleepFor(const ContextPtr& ctx, Clock::duration d) { return !ctx->WaitFor(d); }

}  // namespace core
