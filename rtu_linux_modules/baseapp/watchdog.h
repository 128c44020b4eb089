// The service manager's watchdog (WATCHDOG=1 on $NOTIFY_SOCKET), fed only while the threads that
// do the program's work show progress: a hung program is then restarted, not left running.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/result.h"

namespace baseapp {

// One watched thread's sign of life. The thread beats on every turn of its loop, the idle turns
// included, so its waits must end at least every kIdleBeat.
class Heartbeat {
 public:
  static constexpr std::chrono::seconds kIdleBeat{1};

  explicit Heartbeat(std::string name) : name_(std::move(name)) {}
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // On the watched thread.
  void Beat() noexcept {
    beats_.fetch_add(1, std::memory_order_relaxed);
    if (tid_.load(std::memory_order_relaxed) == 0) tid_.store(::gettid(), std::memory_order_relaxed);
  }
  // Watched from Start to Stop only: a thread that is not meant to run (the board's link closed
  // for an upgrade, say) is not stuck.
  void Start() noexcept {
    tid_.store(0, std::memory_order_relaxed);
    beats_.fetch_add(1, std::memory_order_relaxed);
    watched_.store(true, std::memory_order_release);
  }
  void Stop() noexcept { watched_.store(false, std::memory_order_release); }

  const std::string& Name() const { return name_; }
  bool Watched() const { return watched_.load(std::memory_order_acquire); }
  uint32_t Beats() const { return beats_.load(std::memory_order_relaxed); }
  pid_t Tid() const { return tid_.load(std::memory_order_relaxed); }  // 0 until the thread beat

 private:
  const std::string name_;
  std::atomic<uint32_t> beats_{0};
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> watched_{false};
};

// The period the service manager asked of this process: WATCHDOG_USEC, when WATCHDOG_PID is unset
// or names this process. None outside a service manager or for a value that is not a positive number.
std::optional<std::chrono::microseconds> WatchdogPeriod();

// A minimum stall given as text: whole milliseconds, more than Heartbeat::kIdleBeat (an idle
// thread would count as stuck) and at most an hour.
core::Result<std::chrono::milliseconds> ParseMinStall(std::string_view text);

// Every half period, sends WATCHDOG=1 when every watched heartbeat moved within the period (never
// less than the minimum stall, which idle threads' one-second beats need); a stuck thread
// withholds it and is logged once per stall. Ends with ctx (the program's stop) or its destruction.
class Watchdog {
 public:
  static constexpr std::chrono::milliseconds kMinStall{3000};

  // tag heads its log lines; the heartbeats outlive the watchdog.
  Watchdog(std::string tag, std::chrono::microseconds period, std::vector<const Heartbeat*> hearts,
           const core::ContextPtr& ctx, std::chrono::milliseconds minStall = kMinStall);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct Seen {
    uint32_t beats = 0;
    pid_t tid = 0;
    std::chrono::steady_clock::time_point moved;
    bool stalled = false;
  };

  void run();
  // True when the heartbeat moved within the stall time; logs the changes of its state.
  bool alive(const Heartbeat& heart, Seen& seen, std::chrono::steady_clock::time_point now);
  void feed();

  const std::string tag_;
  const std::chrono::microseconds period_;
  const std::chrono::steady_clock::duration stall_;
  const std::vector<const Heartbeat*> hearts_;
  std::vector<Seen> seen_;
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  bool feedFailed_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace baseapp
