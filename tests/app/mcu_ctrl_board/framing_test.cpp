// The board link's framing on a real pty pair, with recording handlers in place of the board module.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/mcu_ctrl_board/framing/mcu_ctrl_board.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Delivered {
  std::string kind, text;
  Clock::time_point at;
};

std::mutex g_mu;
std::vector<Delivered> g_delivered;
std::vector<std::string> g_log;
std::string g_reply;  // what the JSON handler answers

std::vector<Delivered> delivered() {
  std::lock_guard lk(g_mu);
  return g_delivered;
}

size_t countLog(const std::string& needle) {
  std::lock_guard lk(g_mu);
  size_t n = 0;
  for (const auto& l : g_log) n += l.find(needle) != std::string::npos;
  return n;
}

char* dup(const std::string& s) { return s.empty() ? nullptr : ::strdup(s.c_str()); }

char* onJson(void*, const char* text) {
  std::lock_guard lk(g_mu);
  g_delivered.push_back({"json", text, Clock::now()});
  return dup(g_reply);
}

char* onText(void*, const char* text) {
  std::lock_guard lk(g_mu);
  g_delivered.push_back({"text", text, Clock::now()});
  return nullptr;
}

const mcu_handlers_t kHandlers{onJson, onText, nullptr};

}  // namespace

extern "C" void LogFromLib(const char* level, const char*, int32_t, const char* msg) {
  std::lock_guard lk(g_mu);
  g_log.push_back(std::string(level) + ": " + msg);
}

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lk(g_mu);
      g_delivered.clear();
      g_log.clear();
      g_reply.clear();
    }
    int slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master_, &slave, name, nullptr, nullptr), 0);
    ::close(slave);  // the framing opens the device by its path
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ::setenv("ZELVO_MCU_DEVICE", name, 1);
    ASSERT_EQ(MCU_ComInit(&kHandlers), 0);
  }
  void TearDown() override {
    MCU_ComExit();
    ::close(master_);
  }
  Clock::time_point send(const std::string& bytes, std::chrono::milliseconds gap = 0ms) {
    for (char c : bytes) {
      EXPECT_EQ(::write(master_, &c, 1), 1);
      if (gap > 0ms) std::this_thread::sleep_for(gap);
    }
    return Clock::now();
  }
  std::string readLine(size_t n) {
    std::string out;
    testsupport::WaitUntil([&] {
      char buf[256];
      ssize_t r = ::read(master_, buf, sizeof buf);
      if (r > 0) out.append(buf, static_cast<size_t>(r));
      return out.size() >= n;
    });
    return out;
  }
  int master_ = -1;
};

TEST_F(Framing, SlowJsonIsOneMessageAndAStallDropsIt) {
  send(R"({"cmd":"update"})", 50ms);
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  EXPECT_EQ(delivered()[0].text, R"({"cmd":"update"})");

  send(R"({"cmd":)");
  std::this_thread::sleep_for(150ms);
  send(R"("update"})");
  ASSERT_TRUE(testsupport::WaitUntil(
      [] { return countLog("timeout occurred while receiving a json message(7 bytes): {\"cmd\":!") == 1; }));
  // The rest after the gap is not JSON on its own: it becomes TEXT, no second JSON message.
  std::this_thread::sleep_for(300ms);
  auto all = delivered();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& d) { return d.kind == "json"; }), 1);
}

TEST_F(Framing, TextEndsAfterSilenceAndBeforeJson) {
  send("butt");
  std::this_thread::sleep_for(80ms);
  auto last = send("on");
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  auto d = delivered()[0];
  EXPECT_EQ(d.kind, "text");
  EXPECT_EQ(d.text, "button");
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(d.at - last);
  EXPECT_GE(after, 100ms);
  EXPECT_LT(after, 1000ms);  // the exact figure is the benchmark's business
  std::printf("TEXT delivered %lld ms after its last byte\n", static_cast<long long>(after.count()));

  send(R"(save{"cmd":"update"})");
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 3; }));
  EXPECT_EQ(delivered()[1].text, "save");
  EXPECT_EQ(delivered()[2].text, R"({"cmd":"update"})");
}

TEST_F(Framing, LineEndsAreDiscardedWithoutRestartingTheTextTimer) {
  auto last = send("workdone");
  send("\r\n");
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  EXPECT_EQ(delivered()[0].text, "workdone");
  EXPECT_EQ(countLog("discarding invalid byte: 0x0D!"), 1u);
  EXPECT_EQ(countLog("discarding invalid byte: 0x0A!"), 1u);
  EXPECT_LT(delivered()[0].at - last, 1000ms);
}

TEST_F(Framing, OversizedTextIsDroppedWhole) {
  send(std::string(1030, 'a'));
  ASSERT_TRUE(testsupport::WaitUntil([] { return countLog("discarded an oversized text info(1023 bytes)!!") == 1; }));
  EXPECT_EQ(countLog("TEXT cache overflow, discard byte: 0x61!"), 7u);
  EXPECT_TRUE(delivered().empty());
  send("save");  // the cache starts clean
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  EXPECT_EQ(delivered()[0].text, "save");
}

TEST_F(Framing, RepliesGoBackOnTheLineAndArraysAreFramed) {
  send("[1,2]");
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  EXPECT_EQ(delivered()[0].text, "[1,2]");

  {
    std::lock_guard lk(g_mu);
    g_reply = R"({"error":"channel is full"})";
  }
  send(R"({"cmd":"takephoto"})");
  EXPECT_EQ(readLine(27), R"({"error":"channel is full"})");
  EXPECT_EQ(countLog("sent a reply(27 bytes): {\"error\":\"channel is full\"}"), 1u);

  EXPECT_EQ(MCU_SendRaw("{\"cmd\":\"update\"}", 16), 16);
  EXPECT_EQ(readLine(16), "{\"cmd\":\"update\"}");
  EXPECT_EQ(MCU_SendRaw(nullptr, 3), -1);
}

TEST_F(Framing, SyntaxErrorDropsTheMessageAndTheNextOneFrames) {
  send(R"({"a":01})");
  ASSERT_TRUE(testsupport::WaitUntil([] { return countLog("JSON stream parsing failed") == 1; }));
  send(R"({"a":1})");
  ASSERT_TRUE(testsupport::WaitUntil(
      [] { return !delivered().empty() && delivered().back().text == R"({"a":1})"; }));
}

TEST_F(Framing, UpgradeReplyEndsReceivingAndExitCloses) {
  {
    std::lock_guard lk(g_mu);
    g_reply = MCU_START_UPGRADE_REPLY;
  }
  send(R"({"cmd":"warn","ext":"system will update"})");
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  send("button");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(delivered().size(), 1u);  // nobody reads the line any more
  char buf[64];
  EXPECT_LT(::read(master_, buf, sizeof buf), 1);  // and nothing was sent
  EXPECT_EQ(MCU_ComExit(), 0);
  EXPECT_EQ(MCU_SendRaw("x", 1), -1);
  EXPECT_EQ(MCU_ComExit(), 0);  // closing twice is harmless
}

TEST(FramingOpen, MissingDeviceFailsWithOneLine) {
  ::setenv("ZELVO_MCU_DEVICE", "/nonexistent/tty", 1);
  EXPECT_EQ(MCU_ComInit(&kHandlers), -1);
  EXPECT_EQ(countLog("error: [MCUCtrlBoard] failed to open the \"/nonexistent/tty:115200(none parity)\" device!!"), 1u);
  EXPECT_EQ(MCU_SendRaw("x", 1), -1);
}

TEST_F(Framing, BackToBackReportsAreFramedWithoutLossOrMerging) {
  std::string stream;
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(R"({"cmd":"data","ext":{"dtype":"3","rcnt":)" + std::to_string(i) +
                   R"(,"stamp":"20261215120000","note":"a \"quoted\" [brace] {x}"}})");
    stream += sent.back();
  }
  send(stream);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return delivered().size() >= sent.size(); }));
  auto got = delivered();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].text, sent[i]);
}
