// Bounded channel between tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "rtu_linux_modules/core/context.h"

namespace core {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the channel is full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }

  // Puts v without waiting, dropping the oldest value to make room; that value goes to dropped.
  // False when the channel is closed (or has no room at all).
  bool SendNewest(T v, std::optional<T>& dropped) {
    std::lock_guard lk(mu_);
    if (closed_ || cap_ == 0) return false;
    if (q_.size() >= cap_) {
      dropped.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when ctx ends first or the channel is closed.
  bool Send(const ContextPtr& ctx, T v) {
    auto wake = ctx->AfterFunc([this] { notifyAll(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx->Done(); });
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  // Waits for a value; nothing when ctx ends first or the channel is closed and drained.
  std::optional<T> Receive(const ContextPtr& ctx) {
    auto wake = ctx->AfterFunc([this] { notifyAll(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx->Done(); });
    if (ctx->Done() && q_.empty()) return std::nullopt;
    return popLocked();
  }

  // Receive that waits at most d: nothing as well when the time passes first, so that a receiver
  // can show it is alive while the channel stays empty.
  std::optional<T> ReceiveFor(const ContextPtr& ctx, Clock::duration d) {
    auto wake = ctx->AfterFunc([this] { notifyAll(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_ || ctx->Done(); });
    return popLocked();
  }

  // Closed and emptied: no receive gives anything any more.
  bool Drained() const {
    std::lock_guard lk(mu_);
    return closed_ && q_.empty();
  }

  // Receivers drain what is queued, then get nothing; senders fail.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void notifyAll() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace core
