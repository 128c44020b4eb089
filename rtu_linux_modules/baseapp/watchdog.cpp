#include "rtu_linux_modules/baseapp/watchdog.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/notify.h"
#include "rtu_linux_modules/core/text.h"

namespace baseapp {

namespace {

// A whole positive decimal number, as systemd writes it.
std::optional<uint64_t> parsePositive(const char* text) {
  if (!text || !*text) return std::nullopt;
  const std::string_view s(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::chrono::microseconds> WatchdogPeriod() {
  const auto usec = parsePositive(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec > static_cast<uint64_t>(std::chrono::microseconds::max().count())) return std::nullopt;
  // A watchdog meant for another process (a parent that passed its environment on) is not ours.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    const auto p = parsePositive(pid);
    if (!p || *p != static_cast<uint64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
}

core::Result<std::chrono::milliseconds> ParseMinStall(std::string_view text) {
  constexpr std::chrono::milliseconds kMost = std::chrono::hours(1);
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      ms <= static_cast<uint64_t>(std::chrono::milliseconds(Heartbeat::kIdleBeat).count()) ||
      ms > static_cast<uint64_t>(kMost.count())) {
    return core::Errorf("minimum stall {}: want whole milliseconds above {} and at most {}", core::Quote(text),
                        std::chrono::milliseconds(Heartbeat::kIdleBeat).count(), kMost.count());
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

Watchdog::Watchdog(std::string tag, std::chrono::microseconds period, std::vector<const Heartbeat*> hearts,
                   const core::ContextPtr& ctx, std::chrono::milliseconds minStall)
    : tag_(std::move(tag)),
      period_(period),
      stall_(std::max<std::chrono::steady_clock::duration>(period, minStall)),
      hearts_(std::move(hearts)),
      seen_(hearts_.size()) {
  std::tie(ctx_, cancel_) = core::WithCancel(ctx);
  std::string names;
  for (size_t i = 0; i < hearts_.size(); ++i) {
    names += (i == 0 ? "the " : i + 1 == hearts_.size() ? " and the " : ", the ") + hearts_[i]->Name();
  }
  applog::Info("[{}] watchdog on: WATCHDOG=1 every {} while {} make progress, each within {}", tag_,
               core::FormatDuration(period_ / 2), names, core::FormatDuration(stall_));
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  cancel_();
  thread_.join();
}

void Watchdog::run() {
  const auto start = std::chrono::steady_clock::now();
  for (auto& s : seen_) s.moved = start;
  do {
    const auto now = std::chrono::steady_clock::now();
    bool all = true;
    for (size_t i = 0; i < hearts_.size(); ++i) all &= alive(*hearts_[i], seen_[i], now);
    // The stop may have begun during the look.
    if (all && !ctx_->Done()) feed();
  } while (!ctx_->WaitFor(period_ / 2));
}

bool Watchdog::alive(const Heartbeat& heart, Seen& seen, std::chrono::steady_clock::time_point now) {
  if (!heart.Watched()) {
    seen.moved = now;
    seen.tid = 0;
    seen.stalled = false;
    return true;
  }
  const uint32_t beats = heart.Beats();
  if (const pid_t tid = heart.Tid(); tid != 0 && tid != seen.tid) {
    seen.tid = tid;
    applog::Debug("[{}] watchdog watches the {} (thread {})", tag_, heart.Name(), tid);
  }
  if (beats != seen.beats) {
    seen.beats = beats;
    seen.moved = now;
    if (seen.stalled) applog::Info("[{}] watchdog fed again: the {} makes progress", tag_, heart.Name());
    seen.stalled = false;
    return true;
  }
  if (now - seen.moved <= stall_) return true;
  if (!seen.stalled) {
    const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - seen.moved);
    applog::Error("[{}] watchdog withheld: the {} (thread {}) has made no progress for {}", tag_, heart.Name(),
                  seen.tid != 0 ? std::to_string(seen.tid) : "not started", core::FormatDuration(still));
    seen.stalled = true;
  }
  return false;
}

void Watchdog::feed() {
  // A broken socket is logged when it breaks, not every half period.
  auto err = NotifyServiceManager("WATCHDOG=1");
  if (err && !feedFailed_) applog::Warn("[{}] watchdog: {}", tag_, err);
  feedFailed_ = static_cast<bool>(err);
}

}  // namespace baseapp
