#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "rtu_linux_modules/ymodem/block.h"
#include "rtu_linux_modules/ymodem/bridge.h"
#include "rtu_linux_modules/ymodem/ymodem.h"
#include "tests/support/lib_log_capture.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using testsupport::TempDir;

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, C = 'C';

// The sender has applied its line settings (the port is open): reads return after a tenth of a second.
bool portOpened(int fd) {
  termios tio{};
  return ::tcgetattr(fd, &tio) == 0 && tio.c_cc[VMIN] == 0 && tio.c_cc[VTIME] == 1;
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The receiving end of a pty whose other end the sender opens by its path.
class Receiver {
 public:
  Receiver() {
    char name[128];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    path_ = name;
  }
  ~Receiver() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }
  bool Opened() const { return portOpened(slave_); }
  bool WaitOpened() {
    return testsupport::WaitUntil([&] { return Opened(); }, 10s, 1ms);
  }
  void Send(std::initializer_list<uint8_t> bytes) { Send(Bytes(bytes)); }
  void Send(const Bytes& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
      else ::poll(nullptr, 0, 1);
    }
  }
  // The next thing the sender wrote: a whole block, or a single byte (EOT, CAN, ...); nothing
  // within bound gives an empty result.
  Bytes Next(std::chrono::milliseconds bound = 10s) {
    const auto deadline = Clock::now() + bound;
    auto first = byte(deadline);
    if (!first) return {};
    Bytes frame{*first};
    size_t size = *first == SOH ? 133 : *first == STX ? 1029 : 1;
    while (frame.size() < size) {
      auto b = byte(deadline + 5s);
      if (!b) break;
      frame.push_back(*b);
    }
    return frame;
  }
  // Everything the sender writes until done is ready.
  Bytes DrainUntil(const std::future<int>& done) {
    Bytes all;
    while (done.wait_for(0ms) != std::future_status::ready) {
      if (auto b = byte(Clock::now() + 20ms)) all.push_back(*b);
    }
    while (auto b = byte(Clock::now() + 20ms)) all.push_back(*b);
    return all;
  }

 private:
  std::optional<uint8_t> byte(Clock::time_point deadline) {
    while (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      uint8_t chunk[4096];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n > 0) {
        buf_.assign(chunk, chunk + n);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, 5);
    }
    return buf_[pos_++];
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
  Bytes buf_;
  size_t pos_ = 0;
};

// A valid block: its number, the complement and the CRC of its data.
void expectBlock(const Bytes& f, uint8_t header, uint8_t number) {
  ASSERT_EQ(f.size(), header == SOH ? 133u : 1029u);
  ASSERT_EQ(f[0], header);
  EXPECT_EQ(f[1], number);
  EXPECT_EQ(f[2], static_cast<uint8_t>(~number));
  const uint16_t crc = ymodem::Crc16(std::span(f).subspan(3, f.size() - 5));
  EXPECT_EQ(f[f.size() - 2], crc >> 8);
  EXPECT_EQ(f[f.size() - 1], crc & 0xFF);
}

std::string blockData(const Bytes& f) { return std::string(f.begin() + 3, f.end() - 2); }

class Sender : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    testsupport::WriteFile(path, content);
    return path;
  }
  // A transfer to rx (the fixture's receiver when none is given).
  std::future<int> start(const std::string& path, const Receiver* rx = nullptr, ymodem::SendOptions opts = {}) {
    return std::async(std::launch::async, [path, device = (rx ? *rx : rx_).path(), opts] {
      return ymodem::Send_file(path, device, opts);
    });
  }
  // Opens the session: waits for the port, sends 'C' and returns block 0.
  Bytes ready() {
    EXPECT_TRUE(rx_.WaitOpened());
    rx_.Send({C});
    return rx_.Next();
  }
  static int result(std::future<int>& f, std::chrono::seconds bound = 60s) {
    return f.wait_for(bound) == std::future_status::ready ? f.get() : -1000;
  }

  TempDir dir_;
  testsupport::LogCapture log_;
  Receiver rx_;
};

TEST_F(Sender, ThreeBlocksPaddedAndRepeatedUnchanged) {
  const std::string content = randomBytes(2500, 1);
  auto done = start(file("fw.rbl", content));

  const Bytes header = ready();
  expectBlock(header, SOH, 0);
  EXPECT_EQ(blockData(header), std::string("fw.rbl\0" "2500", 11) + std::string(117, '\0'));
  rx_.Send({ACK, C});

  std::vector<Bytes> blocks;
  for (uint8_t n = 1; n <= 3; ++n) {
    blocks.push_back(rx_.Next());
    expectBlock(blocks.back(), STX, n);
    rx_.Send({n == 3 ? NAK : ACK});
  }
  EXPECT_EQ(blockData(blocks[0]) + blockData(blocks[1]), content.substr(0, 2048));
  EXPECT_EQ(blockData(blocks[2]), content.substr(2048) + std::string(572, '\x1A'));
  EXPECT_EQ(rx_.Next(), blocks[2]) << "a NAKed block goes again unchanged";
  rx_.Send({ACK});

  EXPECT_EQ(rx_.Next(), Bytes{EOT});
  rx_.Send({NAK});
  EXPECT_EQ(rx_.Next(), Bytes{EOT});
  rx_.Send({ACK, C});
  const Bytes closing = rx_.Next();
  expectBlock(closing, SOH, 0);
  EXPECT_EQ(blockData(closing), std::string(128, '\0'));
  rx_.Send({ACK});
  EXPECT_EQ(result(done), 2500);

  const std::string desc = "[YMODEM] <文件: fw.rbl, 大小: 2500字节>";
  EXPECT_EQ(log_.Matching(desc + " 开始发送...").size(), 1u);
  EXPECT_EQ(log_.Matching(desc + " 已发送第3包数据, 数据包大小: 452字节").size(), 2u);
  EXPECT_EQ(log_.Matching(desc + " 文件发送完成, 实际发送的字节数: 2500字节").size(), 2u);
  EXPECT_EQ(log_.Matching("[YMODEM] <文件: null, 大小: 0字节> 已发送空包文件, 等待传输会话结束").size(), 1u);
}

TEST_F(Sender, LongNameIsCutAndStrayHeaderAnswerEndsWithZero) {
  const std::string name(80, 'n');
  auto done = start(file(name, "x"));
  const Bytes header = ready();
  expectBlock(header, SOH, 0);
  EXPECT_EQ(blockData(header).substr(0, 66), std::string(63, 'n') + std::string("\0" "1\0", 3));
  rx_.Send({'x'});
  EXPECT_EQ(result(done), 0);
  EXPECT_EQ(log_.Matching("[YMODEM] <文件: " + std::string(63, 'n') + ", 大小: 1字节> 接收到错误应答: 0x78").size(), 1u);
}

// Answers to block 0 and how many times it goes before the transfer gives up with 0.
TEST_F(Sender, HeaderAnswers) {
  struct Case {
    const char* what;
    Bytes answers;  // one per sending of block 0
    int sendings;
    const char* logged;  // the error answer, if one is logged
  };
  const Case cases[] = {
      {"NAK as the first answer", {NAK}, 1, "0x15"},
      {"'C' first, then NAKs up to the fifth sending", {C, NAK, NAK, NAK, NAK}, 5, nullptr},
      {"a later 'C'", {C, C}, 2, "0x43"},
      {"ACK without 'C' counts as a failure", {ACK, 'x', ACK, 'y', NAK}, 3, "0x15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver rx;
    testsupport::LogCapture log;
    auto done = start(file("h.bin", "hello"), &rx);
    ASSERT_TRUE(rx.WaitOpened());
    rx.Send({C});
    int sendings = 0;
    for (size_t i = 0; i < c.answers.size();) {
      const Bytes f = rx.Next();
      if (f.empty()) break;
      expectBlock(f, SOH, 0);
      ++sendings;
      rx.Send({c.answers[i++]});
      if (c.answers[i - 1] == ACK) rx.Send({c.answers[i++]});
    }
    EXPECT_EQ(result(done), 0);
    EXPECT_EQ(sendings, c.sendings);
    EXPECT_TRUE(rx.Next(200ms).empty());
    if (c.logged) {
      EXPECT_EQ(log.Matching(std::string("接收到错误应答: ") + c.logged).size(), 1u);
    }
  }
}

// Short enough that waiting one out costs little, long enough for a loaded host to carry an answer.
constexpr auto kShortAnswerTimeout = 300ms;

TEST_F(Sender, SilenceAfterHeaderGivesZeroAfterTheTimeout) {
  auto done = start(file("s.bin", "abc"), nullptr, {.answerTimeout = kShortAnswerTimeout});
  ASSERT_TRUE(rx_.WaitOpened());
  // The sender's wait for an answer to block 0 begins after this 'C'.
  const auto t0 = Clock::now();
  rx_.Send({C});
  expectBlock(rx_.Next(), SOH, 0);
  EXPECT_EQ(result(done), 0);
  EXPECT_GE(Clock::now() - t0, kShortAnswerTimeout);
  EXPECT_EQ(log_.Matching("[YMODEM] <文件: s.bin, 大小: 3字节> 接收到错误应答: 0xFFFFFFFF").size(), 1u);
}

TEST_F(Sender, ReceiverNeverReadyIsCancelledAfterThirtyAnswers) {
  // 25 stray bytes and then five silent waits: thirty answers, however they interleave.
  const auto t0 = Clock::now();
  auto done = start(file("r.bin", "abc"), nullptr, {.answerTimeout = kShortAnswerTimeout});
  ASSERT_TRUE(rx_.WaitOpened());
  rx_.Send(Bytes(25, 'x'));
  EXPECT_EQ(rx_.DrainUntil(done), (Bytes{CAN, CAN})) << "no block, only the cancel";
  EXPECT_EQ(result(done), -6);
  EXPECT_GE(Clock::now() - t0, 5 * kShortAnswerTimeout) << "given up before the fifth silent wait";
}

TEST_F(Sender, ReadyAfterTwentyNineStrayAnswers) {
  auto done = start(file("r.bin", "abc"));
  ASSERT_TRUE(rx_.WaitOpened());
  Bytes answers(29, 'x');
  answers.push_back(C);
  rx_.Send(answers);
  expectBlock(rx_.Next(), SOH, 0);
  rx_.Send({'x'});
  EXPECT_EQ(result(done), 0);
}

TEST_F(Sender, DataPhaseEndings) {
  struct Case {
    const char* what;
    std::vector<Bytes> answers;  // to each thing the sender writes, from block 1 on
    int expect;
    Bytes tail;  // what the sender writes after the last answer, if anything
  };
  const Case cases[] = {
      {"cancel", {{CAN}}, -9, {CAN, CAN}},
      {"five NAKs", {{NAK}, {NAK}, {NAK}, {NAK}, {NAK}}, -8, {}},
      {"EOT never acknowledged", {{ACK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}}, -10, {}},
      {"closing block refused", {{ACK}, {ACK, C}, {'x'}, {'x'}, {'x'}, {'x'}, {'x'}}, -11, {}},
      {"no 'C' after the EOT is a success", {{ACK}, {ACK, 'x'}}, 1024, {}},
      {"closing block acknowledged", {{ACK}, {ACK, C}, {ACK}}, 1024, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver rx;
    auto done = start(file("d.bin", std::string(1024, 'd')), &rx);
    ASSERT_TRUE(rx.WaitOpened());
    rx.Send({C});
    expectBlock(rx.Next(), SOH, 0);
    rx.Send({ACK, C});
    for (const Bytes& answer : c.answers) {
      ASSERT_FALSE(rx.Next().empty());
      rx.Send(answer);
    }
    EXPECT_EQ(rx.DrainUntil(done), c.tail);
    EXPECT_EQ(result(done), c.expect);
  }
}

// The abort hook ends a transfer whose receiver went silent, before the header and in the data,
// with a cancel to the receiver.
TEST_F(Sender, TheAbortHookEndsASilentTransfer) {
  for (const bool inData : {false, true}) {
    SCOPED_TRACE(inData ? "in the data" : "before the header");
    Receiver rx;
    std::atomic<bool> abort{false};
    auto done = std::async(std::launch::async, [&, path = file("a.bin", std::string(3000, 'a'))] {
      return ymodem::Send_file(path, rx.path(), {.aborted = [&] { return abort.load(); }});
    });
    ASSERT_TRUE(rx.WaitOpened());
    if (inData) {
      rx.Send({C});
      expectBlock(rx.Next(), SOH, 0);
      rx.Send({ACK, C});
      expectBlock(rx.Next(), STX, 1);
    }
    abort = true;
    EXPECT_EQ(rx.DrainUntil(done), (Bytes{CAN, CAN}));
    EXPECT_EQ(result(done, 10s), YMODEM_ERR_ABORTED);
  }
}

TEST_F(Sender, RingOverflowCancelsAndEnds) {
  auto done = start(file("o.bin", std::string(3000, 'a')));
  expectBlock(ready(), SOH, 0);
  rx_.Send({ACK, C});
  ASSERT_FALSE(rx_.Next().empty());
  rx_.Send(Bytes(6000, 'x'));  // far more than the ring holds, faster than blocks go out
  const Bytes out = rx_.DrainUntil(done);
  EXPECT_EQ(result(done), -8);
  const Bytes cancel{CAN, CAN};
  EXPECT_NE(std::search(out.begin(), out.end(), cancel.begin(), cancel.end()), out.end());
  EXPECT_EQ(log_.Matching("[" + rx_.path() + ":115200(no parity)]: sorry,ring buffer full, failed to put!!").size(), 1u);
}

TEST_F(Sender, FileAndPortErrors) {
  EXPECT_EQ(ymodem::Send_file(dir_ / "missing.bin", rx_.path()), -1);
  EXPECT_EQ(ymodem::Send_file(file("empty.bin", ""), rx_.path()), -2);
  EXPECT_EQ(ymodem::Send_file(dir_.path(), rx_.path()), -2);
  EXPECT_EQ(ymodem::Send_file("", rx_.path()), -1);
  EXPECT_FALSE(rx_.Opened()) << "the port was never opened";

  EXPECT_EQ(ymodem::Send_file(file("f.bin", "abc"), dir_ / "no-such-tty"), -5);
  EXPECT_EQ(ymodem_send_file(file("g.bin", "abc").c_str(), nullptr), -5);
}

TEST_F(Sender, SecondTransferIsRefusedWhileOneRuns) {
  const std::string path = file("a.bin", "abc");
  auto first = start(path);
  ASSERT_TRUE(rx_.WaitOpened());
  EXPECT_EQ(ymodem::Send_file(path, rx_.path()), -5);
  rx_.Send({C});
  expectBlock(rx_.Next(), SOH, 0);
  rx_.Send({ACK, C});
  expectBlock(rx_.Next(), STX, 1);
  rx_.Send({ACK});
  EXPECT_EQ(rx_.Next(), Bytes{EOT});
  rx_.Send({ACK, C});
  expectBlock(rx_.Next(), SOH, 0);
  rx_.Send({ACK});
  EXPECT_EQ(result(first), 3);
}

// lrzsz's rb behind a socat pty. rb talks through pipes: on a tty it flushes the line as it exits,
// which on a pty can drop its last ACK before socat has carried it.
class WithRb : public ::testing::TestWithParam<size_t> {};

TEST_P(WithRb, FileArrivesByteForByte) {
  TempDir dir;
  const std::string device = dir / "tty", inbox = dir / "inbox";
  ASSERT_EQ(::mkdir(inbox.c_str(), 0755), 0);
  const std::string content = randomBytes(GetParam(), static_cast<uint32_t>(GetParam()));
  const std::string path = dir / "payload.bin";
  testsupport::WriteFile(path, content);

  // rb's exit status goes to a file, since the test ends socat itself once rb is done.
  const std::string script = dir / "rb.sh", status = dir / "rb.status", rbLog = dir / "rb.log";
  testsupport::WriteFile(script,
                         "#!/bin/sh\nrb\necho $? > '" + status + ".part'\nmv '" + status + ".part' '" + status + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  testsupport::Process::Options opt;
  // -t: once rb has ended, socat carries on until the test ends it, so that the sender reads the
  // last answer whatever the load; closing the pty earlier could drop it.
  opt.argv = {"/usr/bin/socat", "-t", "60", "pty,raw,echo=0,link=" + device, "EXEC:" + script + ",pipes"};
  opt.cwd = inbox;
  opt.stderrPath = rbLog;
  testsupport::Process socat(opt);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Exists(device); }));

  testsupport::LogCapture log;
  EXPECT_EQ(ymodem::Send_file(path, device), static_cast<int>(content.size())) << ::testing::PrintToString(log.Matching(""));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Exists(status); })) << testsupport::ReadFile(rbLog);
  EXPECT_EQ(testsupport::ReadFile(status), "0\n") << testsupport::ReadFile(rbLog);
  socat.Signal(SIGTERM);
  EXPECT_NE(socat.Wait(), -1);
  EXPECT_TRUE(testsupport::ReadFile(inbox + "/payload.bin") == content);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WithRb, ::testing::Values(2500, 300 * 1024));

}  // namespace
