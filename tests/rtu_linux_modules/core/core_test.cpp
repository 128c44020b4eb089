#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/text.h"

using namespace std::chrono_literals;
using core::Error;

TEST(Error, WrapKeepsIdentityAndText) {
  const Error sentinel = Error::New("failed to open");
  Error wrapped = core::Wrapf(core::Wrapf(sentinel, "reopen: {}", sentinel), "upgrade: {}",
                              core::Wrapf(sentinel, "reopen: {}", sentinel));
  EXPECT_EQ(wrapped.Message(), "upgrade: reopen: failed to open");
  EXPECT_TRUE(core::Is(wrapped, sentinel));
  EXPECT_FALSE(core::Is(wrapped, Error::New("failed to open")));  // same text, other identity
  EXPECT_EQ(Error().Message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  Error sys = core::Wrapf(Error::Sys("open /x", ENOENT), "load: {}", Error::Sys("open /x", ENOENT));
  EXPECT_TRUE(core::IsNotExist(sys));
}

TEST(Result, HoldsValueOrError) {
  core::Result<int> ok = 5;
  core::Result<int> bad = Error::New("boom");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancelParent] = core::WithCancel(core::Background());
  auto [child, cancelChild] = core::WithCancel(parent);
  auto [sibling, cancelSibling] = core::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());
  cancelParent();
  EXPECT_TRUE(sibling->Done());
  EXPECT_TRUE(core::Is(sibling->Err(), core::ErrCanceled));
  EXPECT_EQ(sibling->Err().Message(), "context canceled");
}

TEST(Context, DeadlineEndsWaitsAndChildren) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 50ms);
  auto [child, cancelChild] = core::WithCancel(ctx);
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(core::Is(child->Err(), core::ErrDeadlineExceeded));
  auto [late, cancelLate] = core::WithTimeout(child, 1h);  // derived from a done context
  EXPECT_TRUE(late->Done());
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::atomic<int> ran{0}, stopped{0};
  auto h1 = ctx->AfterFunc([&] { ran++; });
  {
    auto h2 = ctx->AfterFunc([&] { stopped++; });
  }  // handle gone: callback removed
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  auto h3 = ctx->AfterFunc([&] { ran++; });  // already done: runs at once
  EXPECT_EQ(ran, 2);
}

TEST(Chan, BoundedAndReceiveEndsWithContext) {
  core::Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  t.join();

  std::thread s([&] {
    std::this_thread::sleep_for(20ms);
    ch.TrySend(9);
  });
  EXPECT_EQ(ch.Receive(core::Background()), 9);
  s.join();
}

// A bounded receive gives up on an empty channel, and takes a value sent meanwhile at once.
TEST(Chan, ReceiveForIsBounded) {
  core::Chan<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(core::Background(), 20ms), std::nullopt);
  std::thread s([&] {
    std::this_thread::sleep_for(20ms);
    ch.TrySend(7);
  });
  EXPECT_EQ(ch.ReceiveFor(core::Background(), 1h), 7);
  s.join();
  // A closed channel answers at once and says it is done, so that a bounded receiver stops.
  EXPECT_FALSE(ch.Drained());
  ch.Close();
  EXPECT_EQ(ch.ReceiveFor(core::Background(), 1h), std::nullopt);
  EXPECT_TRUE(ch.Drained());
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ping", "\"ping\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\n\ttab\r", "\"line\\n\\ttab\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"升级", "\"升级\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.in;
  EXPECT_EQ(core::QuoteList({"start", "stop"}), "[\"start\" \"stop\"]");
}

TEST(Text, CutForLogKeepsShortPayloadsAndWholeCharacters) {
  constexpr size_t max = core::kLogPayloadMax;
  const std::string exact(max, 'a');
  const std::string over = exact + "b";
  // "升" is three bytes: placed to straddle the limit, it must go whole.
  const std::string straddling = std::string(max - 1, 'a') + "升级";
  const std::string fitting = std::string(max - 3, 'a') + "升级";
  const std::string invalid = std::string(max - 1, 'a') + "\xff\xfe";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {R"({"shell":"ls"})", R"({"shell":"ls"})"},
      {exact, exact},
      {over, exact + "...(共" + std::to_string(max + 1) + "字节)"},
      {straddling, std::string(max - 1, 'a') + "...(共" + std::to_string(max + 5) + "字节)"},
      {fitting, std::string(max - 3, 'a') + "升...(共" + std::to_string(max + 3) + "字节)"},
      {invalid, std::string(max - 1, 'a') + "\xff...(共" + std::to_string(max + 1) + "字节)"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::CutForLog(c.in), c.want) << c.in.size();
}

TEST(Text, DurationNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {250ms, "250ms"},      {3s, "3s"},          {83500ms, "1m23.5s"},
      {1500ns, "1.5µs"},    {7ns, "7ns"},          {2h + 3s, "2h0m3s"}, {-1500ms, "-1.5s"},
      {100ms + 1us, "100.001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::FormatDuration(c.d), c.want);
}
