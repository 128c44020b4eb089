// Cancellation tree with optional deadline, after Go's context package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "rtu_linux_modules/core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded"; Err() gives one of these.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// Removes an AfterFunc callback when stopped or destroyed; waits if the callback is running
// on another thread, so whatever it touches may be destroyed afterwards.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  AfterFuncHandle(AfterFuncHandle&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
  AfterFuncHandle& operator=(AfterFuncHandle&& o) noexcept;
  AfterFuncHandle(const AfterFuncHandle&) = delete;
  AfterFuncHandle& operator=(const AfterFuncHandle&) = delete;
  ~AfterFuncHandle() { Stop(); }
  void Stop();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // No error while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Block until done, or until the time passes; true when done.
  void Wait() const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context is done; at once on this thread when it already is.
  [[nodiscard]] AfterFuncHandle AfterFunc(std::function<void()> fn);

 private:
  friend class AfterFuncHandle;
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point);
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend class DeadlineTimer;

  void cancel(const Error& why);
  void removeCallback(uint64_t id);
  static std::pair<ContextPtr, CancelFunc> derive(const ContextPtr& parent, std::optional<Clock::time_point> dl);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextID_ = 1;
  uint64_t runningID_ = 0;
  std::thread::id runningOn_;
  AfterFuncHandle parentLink_;
};

// A context that is never cancelled.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

// Sleeps for d unless ctx is done first; false when ctx ended the sleep.
bool SleepFor(const ContextPtr& ctx, Clock::duration d);

}  // namespace core
