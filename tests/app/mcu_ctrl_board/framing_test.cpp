// The board link's framing on a real pty pair, with recording handlers in place of the board module.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/mcu_ctrl_board/framing/mcu_ctrl_board.h"
#include "rtu_linux_modules/dozud/subjects/serial/serial.h"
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

const mcu_handlers_t kHandlers{onJson, onText, nullptr, nullptr};

}  // namespace

extern "C" int32_t LogFromLibEnabled(const char*) { return 1; }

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
    prefix_ = std::string("[") + name + ":115200(no parity)]";
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(MCU_ComInit(&kHandlers, name), 0);
  }
  void TearDown() override {
    MCU_ComExit();
    ::close(master_);
  }
  Clock::time_point send(const std::string& bytes, std::chrono::milliseconds gap = 0ms) {
    longestGap_ = Clock::duration::zero();
    Clock::time_point last{};
    for (char c : bytes) {
      EXPECT_EQ(::write(master_, &c, 1), 1);
      const auto now = Clock::now();
      if (last != Clock::time_point{}) longestGap_ = std::max(longestGap_, now - last);
      last = now;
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
  // Writes a burst of any length on the non-blocking master, without pauses: the writer waits in
  // poll while the pty is full.
  void sendBurst(const std::string& bytes) {
    size_t done = 0;
    const auto end = Clock::now() + 60s;
    while (done < bytes.size() && Clock::now() < end) {
      pollfd p{master_, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
    ASSERT_EQ(done, bytes.size());
  }
  int master_ = -1;
  std::string prefix_;  // the port's log prefix
  Clock::duration longestGap_{};  // between two bytes of the last send
};

size_t countLevel(const std::string& level) {
  std::lock_guard lk(g_mu);
  return static_cast<size_t>(std::count_if(g_log.begin(), g_log.end(), [&](const std::string& l) {
    return l.rfind(level + ": ", 0) == 0;
  }));
}

TEST_F(Framing, SlowJsonIsOneMessageAndAStallDropsIt) {
  // The gaps are the host's to keep: a round in which a loaded host stretched one near the time-out
  // proves nothing, and goes again once the line has delivered what it made of it.
  for (int round = 0;; ++round) {
    send(R"({"cmd":"update"})", 50ms);
    ASSERT_TRUE(testsupport::WaitUntil([] { return !delivered().empty(); }));
    if (longestGap_ < 90ms) break;
    ASSERT_LT(round, 5) << "the host never kept a gap below 90 ms";
    std::lock_guard lk(g_mu);
    g_delivered.clear();
    g_log.clear();
  }
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(delivered()[0].text, R"({"cmd":"update"})");

  auto jsonCount = [] {
    auto all = delivered();
    return std::count_if(all.begin(), all.end(), [](auto& d) { return d.kind == "json"; });
  };
  auto stalled = [] { return countLog("timeout occurred while receiving a json message(7 bytes): {\"cmd\":!") == 1; };
  // A round in which the loaded host kept the line from reading until both halves were in goes again.
  auto before = jsonCount();
  for (int round = 0;; ++round) {
    before = jsonCount();
    send(R"({"cmd":)");
    std::this_thread::sleep_for(150ms);
    send(R"("update"})");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return stalled() || jsonCount() > before; }));
    if (stalled()) break;
    ASSERT_LT(round, 5) << "the host never let the line see the stall";
  }
  // The rest after the gap is not JSON on its own: it becomes TEXT, no second JSON message.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(jsonCount(), before);
}

TEST_F(Framing, TextEndsAfterSilenceAndBeforeJson) {
  // A pause of 80 ms inside a TEXT message. A round in which a loaded host stretched it near the
  // time-out proves nothing, and goes again once the line has delivered what it made of it.
  Clock::time_point last;
  for (int round = 0;; ++round) {
    const auto butt = send("butt");
    std::this_thread::sleep_for(80ms);
    const auto on = Clock::now();
    last = send("on");
    ASSERT_TRUE(testsupport::WaitUntil([] { return !delivered().empty() && delivered().back().text.ends_with("on"); }));
    if (on - butt < 90ms) break;
    ASSERT_LT(round, 5) << "the host never kept a pause below 90 ms";
    std::lock_guard lk(g_mu);
    g_delivered.clear();
  }
  ASSERT_EQ(delivered().size(), 1u);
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
  // The two bytes are one run, and one line.
  ASSERT_TRUE(testsupport::WaitUntil(
      [] { return countLog("discarding invalid byte: 0x0D! (2 bytes in all, the first 2: 0D 0A)") == 1; }));
  EXPECT_EQ(countLog("discarding invalid byte"), 1u);
  EXPECT_LT(delivered()[0].at - last, 1000ms);
}

TEST_F(Framing, OversizedTextIsDroppedWhole) {
  send(std::string(1030, 'a'));
  ASSERT_TRUE(testsupport::WaitUntil([] { return countLog("discarded an oversized text info(1023 bytes)!!") == 1; }));
  EXPECT_EQ(countLog("TEXT cache overflow, discard byte: 0x61! (7 bytes in all, the first 7: 61 61 61 61 61 61 61)"), 1u);
  EXPECT_EQ(countLog("TEXT cache overflow"), 1u);
  EXPECT_TRUE(delivered().empty());
  send("save");  // the cache starts clean
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  EXPECT_EQ(delivered()[0].text, "save");
}

// A JSON message that outgrows the port's receive buffer would lose its head there: it is dropped
// whole with one line, and the message after it arrives intact. One that just fits is delivered.
TEST_F(Framing, OversizedJsonIsDroppedWholeAndTheNextOneArrives) {
  auto report = [](size_t size) {
    const std::string head = R"({"cmd":"data","ext":{"pad":")", tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string fits = report(SERIAL_RECV_BUFFER_MAX), next = R"({"cmd":"data","ext":{"rcnt":2}})";
  sendBurst(report(SERIAL_RECV_BUFFER_MAX + 1) + report(200000) + next + fits);
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() >= 2; }, 60s));
  auto got = delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, next);
  EXPECT_EQ(testsupport::SizeAndDigest(got[1].text), testsupport::SizeAndDigest(fits));
  EXPECT_EQ(countLog("warn: [MCUCtrlBoard] " + prefix_ + " discarded an oversized json info(65536 bytes)!!"), 1u);
  EXPECT_EQ(countLog("discarded an oversized json info(200000 bytes)!!"), 1u);
  EXPECT_EQ(countLog("receiving buffer overflow"), 0u);
  EXPECT_EQ(countLevel("warn") + countLevel("error"), 2u);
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
  EXPECT_EQ(MCU_ComInit(&kHandlers, "/nonexistent/tty"), -1);
  EXPECT_EQ(countLog("error: [MCUCtrlBoard] failed to open the \"/nonexistent/tty:115200(none parity)\" device: No such file or "
                     "directory (ZELVO_MCU_DEVICE names the board's device, default /dev/ttymxc2)!!"), 1u);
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

// A single bad byte, in the idle state and inside a text, still logs the line it always did.
TEST_F(Framing, OneInvalidByteLogsTheSingleByteLine) {
  send("ab");
  send(std::string(1, '\x01'));
  send("cd");
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  EXPECT_EQ(delivered()[0].text, "abcd");
  send(std::string(1, '\xff'));
  const std::string first = "warn: [MCUCtrlBoard] " + prefix_ + " discarding invalid byte: 0x01!";
  const std::string second = "warn: [MCUCtrlBoard] " + prefix_ + " discarding invalid byte: 0xFF!";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return countLog(second) == 1; }));
  std::lock_guard lk(g_mu);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), first), 1);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), second), 1);
}

// 100 KB of random bytes between two messages: both messages arrive, and the noise costs a few
// lines, not one per byte.
TEST_F(Framing, LineNoiseIsLoggedInProportionAndMessagesAroundItArrive) {
  send(R"({"cmd":"before"})");
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  std::mt19937 rng(20261215);
  std::string noise(100 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(rng() & 0xff);
  const size_t warnBefore = countLevel("warn") + countLevel("error");
  size_t bytesBefore = 0;
  {
    std::lock_guard lk(g_mu);
    for (const auto& l : g_log) bytesBefore += l.size() + 1;
  }
  sendBurst(noise);
  // The framing is through the noise once a lone bad byte is a run of its own: the silence that
  // ended the run before it also ended whatever message the noise left open.
  const std::string lone = "warn: [MCUCtrlBoard] " + prefix_ + " discarding invalid byte: 0x01!";
  bool through = false;
  for (int i = 0; i < 10 && !through; ++i) {
    const size_t seen = countLevel("warn") + countLevel("error");
    send(std::string(1, '\x01'));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return countLevel("warn") + countLevel("error") > seen; }, 60s));
    std::lock_guard lk(g_mu);
    through = g_log.back() == lone;
  }
  ASSERT_TRUE(through);
  send("save");
  ASSERT_TRUE(testsupport::WaitUntil([] { return !delivered().empty() && delivered().back().text == "save"; }))
      << delivered().size() << " " << delivered().back().kind << " " << delivered().back().text.size() << " ["
      << delivered().back().text.substr(delivered().back().text.size() > 40 ? delivered().back().text.size() - 40 : 0) << "]";
  send(R"({"cmd":"after"})");
  ASSERT_TRUE(testsupport::WaitUntil(
      [] { return !delivered().empty() && delivered().back().text == R"({"cmd":"after"})"; }));
  const size_t noisy = countLevel("warn") + countLevel("error") - warnBefore;
  size_t bytes = 0, lines = 0;
  {
    std::lock_guard lk(g_mu);
    for (const auto& l : g_log) bytes += l.size() + 1;
    lines = g_log.size();
  }
  std::printf("100 KB of noise: %zu warn/error lines, %zu lines and %zu bytes of log in all\n", noisy, lines,
              bytes - bytesBefore);
  // A run ends at every message, and random bytes hold a short valid JSON ("[]", "{}") every ten
  // kilobytes or so: about one line per such message.
  EXPECT_LE(noisy, 12u);
  EXPECT_EQ(delivered().front().text, R"({"cmd":"before"})");
}

// The board stops reading while a write is under way: its reports still arrive, and closing the
// link waits for the write, which fails within its bound, before the port goes away.
TEST_F(Framing, CloseDuringAWriteToAStuckBoardWaitsForItsBoundedEnd) {
  const std::string big(1 << 20, 'x');  // far more than the line holds
  std::atomic<bool> done{false};
  std::atomic<int32_t> ret{0};
  std::thread sender([&] {
    ret = MCU_SendRaw(big.data(), static_cast<int32_t>(big.size()));
    done = true;
  });
  // The write is under way once its first bytes reach the board's side.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  send(R"({"cmd":"data","ext":{"rcnt":1}})");
  ASSERT_TRUE(testsupport::WaitUntil([] { return delivered().size() == 1; }));
  EXPECT_EQ(delivered()[0].text, R"({"cmd":"data","ext":{"rcnt":1}})");

  EXPECT_EQ(MCU_ComExit(), 0);
  const bool bounded = testsupport::WaitUntil([&] { return done.load(); }, 10s);
  // A sender that did not keep its bound is ended by a hang-up of the line, so that the test ends.
  if (!bounded) {
    ::close(master_);
    master_ = -1;
  }
  sender.join();
  ASSERT_TRUE(bounded) << "the write blocked on a board that stopped reading";
  EXPECT_EQ(ret.load(), -2);
  EXPECT_EQ(countLog("failed to send data(1048576 bytes, ret=-1)"), 1u);
  EXPECT_EQ(MCU_SendRaw("x", 1), -1);  // the link is closed
}
