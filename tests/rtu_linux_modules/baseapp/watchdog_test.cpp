#include "rtu_linux_modules/baseapp/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "rtu_linux_modules/core/text.h"
#include "tests/support/notify_socket.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

// Environment variables for one test, the previous values back afterwards.
class Env {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(WatchdogPeriod, OnlyAPositiveNumberMeantForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},  // outside a service manager
      {"30000000", nullptr, 30s},
      {"30000000", self.c_str(), 30s},
      {"30000000", "", 30s},
      {"30000000", other.c_str(), std::nullopt},  // inherited from the parent it was meant for
      {"30000000", "x", std::nullopt},
      {"0", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"15s", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " / " + (c.pid ? c.pid : "(unset)"));
    Env env;
    env.set("WATCHDOG_USEC", c.usec);
    env.set("WATCHDOG_PID", c.pid);
    EXPECT_EQ(baseapp::WatchdogPeriod(), c.want);
  }
}

TEST(WatchdogMinStall, WholeMillisecondsAboveTheIdleBeat) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"1500", 1500ms}, {"1001", 1001ms}, {"3600000", 1h},
      {"1000", std::nullopt},  // an idle thread beats only once a second
      {"3600001", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt}, {"-1500", std::nullopt},
      {"1.5s", std::nullopt}, {"1500 ", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = baseapp::ParseMinStall(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "minimum stall " + core::Quote(c.text) +
                                           ": want whole milliseconds above 1000 and at most 3600000");
    }
  }
}

// A thread that stops being watched (its link closed for an upgrade) does not hold the watchdog up,
// nor does one that beats less often than the period but within the minimum stall; one that is
// watched and never beats does, once, with its name in the log.
TEST(Watchdog, FedWhileEveryWatchedHeartbeatMoves) {
  testsupport::AppTree tree;
  testsupport::NotifySocket manager;
  auto receive = [&](std::chrono::milliseconds bound = 20s) { return manager.receive(bound); };
  Env env;
  env.set("NOTIFY_SOCKET", manager.address().c_str());

  baseapp::Heartbeat busy("busy thread"), parked("parked thread");
  busy.Start();
  parked.Start();
  parked.Stop();
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Short, so that a stall shows soon; the busy thread's beats, slower than the period, leave a
  // loaded host ample room within the minimum stall.
  constexpr auto kPeriod = 200ms, kMinStall = 800ms, kBeat = 300ms;
  std::thread beating([&, ctx = ctx] {
    while (!ctx->WaitFor(kBeat)) busy.Beat();
  });
  {
    baseapp::Watchdog dog("T", kPeriod, {&busy, &parked}, ctx, kMinStall);
    // Past the time a stall takes, the parked thread still holds nothing up.
    const auto until = std::chrono::steady_clock::now() + kMinStall + kPeriod;
    while (std::chrono::steady_clock::now() < until) ASSERT_EQ(receive(), "WATCHDOG=1");
    EXPECT_EQ(tree.CountLog("watchdog withheld"), 0u) << tree.Log();

    parked.Start();  // and never beats
    const std::string stalled = "[T] watchdog withheld: the parked thread (thread not started) has made no progress for";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return tree.CountLog(stalled) == 1; })) << tree.Log();
    manager.drain();
    EXPECT_EQ(receive(kPeriod), "(nothing)");  // two feeds' time
    EXPECT_EQ(tree.CountLog("watchdog withheld"), 1u);  // once per stall
    EXPECT_EQ(tree.CountLog("busy thread"), 1u) << tree.Log();  // named in the start line only
  }
  cancel();
  beating.join();
}

}  // namespace
