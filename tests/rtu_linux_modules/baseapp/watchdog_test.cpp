#include "rtu_linux_modules/baseapp/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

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

// A thread that stops being watched (its link closed for an upgrade) does not hold the watchdog up;
// one that is watched and never beats does, once, with its name in the log.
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
  std::thread beating([&, ctx = ctx] {
    while (!ctx->WaitFor(50ms)) busy.Beat();
  });
  {
    baseapp::Watchdog dog("T", 1s, {&busy, &parked}, ctx);
    // Past the time a stall takes, the parked thread still holds nothing up.
    const auto until = std::chrono::steady_clock::now() + baseapp::Watchdog::kMinStall + 1s;
    while (std::chrono::steady_clock::now() < until) ASSERT_EQ(receive(), "WATCHDOG=1");

    parked.Start();  // and never beats
    const std::string stalled = "[T] watchdog withheld: the parked thread (thread not started) has made no progress for";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return tree.CountLog(stalled) == 1; })) << tree.Log();
    manager.drain();
    EXPECT_EQ(receive(1s), "(nothing)");
    EXPECT_EQ(tree.CountLog("watchdog withheld"), 1u);  // once per stall
    EXPECT_EQ(tree.CountLog("busy thread"), 1u) << tree.Log();  // named in the start line only
  }
  cancel();
  beating.join();
}

}  // namespace
