// A point in time shared between tasks.
#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace utils {

// Holds the zero time (the clock's epoch) until first set; readers never block each other.
class SafeTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  void Set(TimePoint t) {
    std::unique_lock lock(mu_);
    t_ = t;
  }
  TimePoint Get() const {
    std::shared_lock lock(mu_);
    return t_;
  }

 private:
  mutable std::shared_mutex mu_;
  TimePoint t_{};
};

}  // namespace utils
