#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtu_linux_modules/dozud/subjects/serial/serial.h"
#include "rtu_linux_modules/dozud/swmem.h"
#include "rtu_linux_modules/dozud/swthrd.h"
#include "rtu_linux_modules/dozud/xutils.h"
#include "tests/support/lib_log_capture.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// A pseudo terminal: the driver opens the slave by its path, the test plays the other side on the
// master. The test keeps its own slave descriptor so that the master stays usable.
struct Pty {
  Pty() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = name;
  }
  ~Pty() {
    if (master >= 0) close(master);
    close(slave);
  }
  void Write(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to pty master");
      done += static_cast<size_t>(n);
    }
  }
  // Reads from the master until n bytes came or the bound passed.
  std::string Read(size_t n, std::chrono::milliseconds bound = 10s) const {
    std::string out;
    const auto end = Clock::now() + bound;
    while (out.size() < n && Clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t got = read(master, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Bytes waiting in the device for whoever reads the slave.
  int Waiting() const {
    int n = -1;
    ioctl(slave, FIONREAD, &n);
    return n;
  }
  termios Settings() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  int master = -1;
  int slave = -1;
  std::string path;
};

// The owner of a port: what its callbacks saw, and hooks to act on the receive thread.
struct Owner {
  std::mutex mu;
  std::string bytes;             // the newest byte at every data callback, in order
  std::vector<int32_t> counts;   // the receive count at every data callback
  std::atomic<int> dataCalls{0};
  std::atomic<int> idleCalls{0};
  // The line as the driver's pace sees it: the tick of the last byte, and whether an idle call has
  // come a second or more after it (the thread then waits at the slow pace until the next byte).
  std::atomic<uint32_t> lastByteTick{0};
  std::atomic<bool> quiet{false};
  std::function<int32_t(SerialPort*)> onData;  // runs on the receive thread after the bookkeeping
  std::function<int32_t(SerialPort*)> onIdle;

  std::string Bytes() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

int32_t dataCallback(SerialPort* port, intptr_t user) {
  auto* o = reinterpret_cast<Owner*>(user);
  {
    std::lock_guard lock(o->mu);
    const int32_t n = serial_get_recv_buffer_bytes(port);
    o->counts.push_back(n);
    o->bytes.push_back(serial_get_recv_buffer(port)[n - 1]);
  }
  uint32_t now = 0;
  xgettickcount(&now);
  o->lastByteTick = now;
  o->quiet = false;
  ++o->dataCalls;
  return o->onData ? o->onData(port) : 1;
}

int32_t idleCallback(SerialPort* port, intptr_t user) {
  auto* o = reinterpret_cast<Owner*>(user);
  uint32_t now = 0;
  xgettickcount(&now);
  // The driver took its tick of the byte before ours and looks at the time after this call.
  if (now - o->lastByteTick >= 1000) o->quiet = true;
  ++o->idleCalls;
  return o->onIdle ? o->onIdle(port) : 1;
}

// Lets the line fall quiet after one byte: once the idle call a second after it has come, the
// thread waits at the slow pace.
bool makeQuiet(const Pty& pty, Owner& owner) {
  const int bytes = owner.dataCalls;
  pty.Write("q");
  return WaitUntil([&] { return owner.dataCalls > bytes; }) && WaitUntil([&] { return owner.quiet.load(); }, 10s);
}

struct PortCloser {
  void operator()(SerialPort* p) const { serial_close(p, 3000); }
};
using PortPtr = std::unique_ptr<SerialPort, PortCloser>;

PortPtr openWith(const Pty& pty, Owner& owner, const char* parity = "none") {
  return PortPtr(serial_open(pty.path.c_str(), 115200, parity, dataCallback, idleCallback,
                             reinterpret_cast<intptr_t>(&owner)));
}

std::string allByteValues(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i % 256));
  return s;
}

}  // namespace

TEST(Serial, OpensRawAndHandsOverEveryByteInOrder) {
  Pty pty;
  Owner owner;
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(serial_recvThrd_isAlive(port.get()), 1);

  const termios t = pty.Settings();
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 1);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

  // Every byte value, control characters included, passes untouched.
  const std::string sent = allByteValues(1000);
  pty.Write(sent);
  ASSERT_TRUE(WaitUntil([&] { return owner.dataCalls == 1000; }));
  EXPECT_EQ(owner.Bytes(), sent);
  std::lock_guard lock(owner.mu);
  for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(owner.counts[i], i + 1);
}

TEST(Serial, WritesReachTheOtherSide) {
  Pty pty;
  Owner owner;
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  const std::string msg("{\"cmd\":\"x\"}\r\n\x00\xff", 15);
  EXPECT_EQ(serial_send_data(port.get(), msg.data(), static_cast<int32_t>(msg.size())), 15);
  EXPECT_EQ(pty.Read(15), msg);
  EXPECT_EQ(serial_send_data(port.get(), msg.data(), 0), 0);
  EXPECT_EQ(serial_send_data(port.get(), nullptr, 3), -1);
  EXPECT_EQ(serial_send_data(port.get(), msg.data(), -1), -1);
  EXPECT_EQ(serial_send_data(nullptr, msg.data(), 3), -1);
}

TEST(Serial, ParityNameAndPrefix) {
  struct Case {
    const char* given;
    const char* name;
    bool enabled, odd;
  } cases[] = {
      {"odd", "odd", true, true},  {"EVEN", "even", true, false}, {"Odd", "odd", true, true},
      {"none", "no", false, false}, {"", "no", false, false},     {"mark", "no", false, false},
      {nullptr, "no", false, false},
  };
  for (const Case& k : cases) {
    Pty pty;
    Owner owner;
    PortPtr port = openWith(pty, owner, k.given);
    ASSERT_NE(port, nullptr) << k.name;
    EXPECT_EQ(std::string(serial_get_log_prefix(port.get())), "[" + pty.path + ":115200(" + k.name + " parity)]");
    const termios t = pty.Settings();
    // A pseudo terminal drops PARENB from its settings itself; PARODD and INPCK stay visible.
    EXPECT_EQ(static_cast<bool>(t.c_cflag & PARODD), k.odd) << k.name;
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(k.enabled ? INPCK : IGNPAR)) << k.name;
  }
}

TEST(Serial, UnsupportedRateOrMissingDeviceFailsLeavingNothingBehind) {
  Pty pty;
  const termios before = pty.Settings();
  Owner owner;
  for (int32_t baud : {9601, -1, 460800}) {
    errno = 0;
    EXPECT_EQ(serial_open(pty.path.c_str(), baud, "none", dataCallback, idleCallback, 0), nullptr) << baud;
    EXPECT_EQ(errno, EINVAL);
  }
  const termios after = pty.Settings();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  PortPtr port = openWith(pty, owner);  // not left locked
  EXPECT_NE(port, nullptr);

  // errno tells the caller why, in words an operator can act on.
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "plain", "not a tty");
  struct Case {
    std::string path;
    int err;
    std::string reason;
  } cases[] = {
      {dir / "ttyMissing", ENOENT, "No such file or directory"},
      {dir / "plain", ENOTTY, "not a terminal (tty) device"},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(serial_open(c.path.c_str(), 115200, "none", nullptr, nullptr, 0), nullptr) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    EXPECT_EQ(serial_open_strerror(c.err), c.reason);
  }
  EXPECT_EQ(serial_open(nullptr, 115200, "none", nullptr, nullptr, 0), nullptr);
}

TEST(Serial, SecondOpenIsRefusedWhileTheFirstHoldsTheDevice) {
  Pty pty;
  Owner owner;
  PortPtr first = openWith(pty, owner);
  ASSERT_NE(first, nullptr);
  errno = 0;
  EXPECT_EQ(serial_open(pty.path.c_str(), 115200, "none", nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(std::string(serial_open_strerror(EWOULDBLOCK)), "in use: another process holds its lock");
  first.reset();
  PortPtr again = openWith(pty, owner);
  EXPECT_NE(again, nullptr);
}

// A child between its fork and its exec holds a copy of every descriptor, and with it the lock of a
// port closed meanwhile: the next open waits for it.
TEST(Serial, AnOpenWaitsForAHolderThatLetsGoSoon) {
  Pty pty;
  int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::usleep(100 * 1000);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(fd);
  Owner owner;
  PortPtr port = openWith(pty, owner);
  EXPECT_NE(port, nullptr) << std::strerror(errno);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(Serial, CloseRestoresTheDeviceSettings) {
  Pty pty;
  termios custom = pty.Settings();
  cfsetospeed(&custom, B9600);
  cfsetispeed(&custom, B9600);
  custom.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &custom), 0);
  const termios before = pty.Settings();
  Owner owner;
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(pty.Settings().c_lflag, 0u);
  port.reset();
  const termios after = pty.Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
}

// The bytes an overflow line reports dropped: one for the line of a single byte, else its count.
int32_t droppedIn(const std::string& msg) {
  const auto at = msg.find(" (");
  return at == std::string::npos ? 1 : std::stoi(msg.substr(at + 2));
}

std::string overflowLine(const Pty& pty, unsigned firstByte) {
  char line[256];
  std::snprintf(line, sizeof line, "\"%s\" serial port receiving buffer overflow, the earliest one byte(%02x) will discard!",
                pty.path.c_str(), firstByte);
  return line;
}

// An owner that never clears: after `total` bytes it keeps a copy of the buffer and its count.
struct Hoarder {
  explicit Hoarder(int32_t total) : total(total) {
    owner.onData = [this](SerialPort* p) {
      if (owner.dataCalls == this->total) {
        count = serial_get_recv_buffer_bytes(p);
        snapshot.assign(serial_get_recv_buffer(p), SERIAL_RECV_BUFFER_MAX + 1);
        snapped = true;
      }
      return 1;
    };
  }
  int32_t total;
  Owner owner;
  std::string snapshot;
  int32_t count = 0;
  std::atomic<bool> snapped{false};
};

TEST(Serial, FullBufferKeepsTheNewestBytesInOneOverflowLinePerRun) {
  constexpr int32_t kMax = SERIAL_RECV_BUFFER_MAX;
  // A few bytes over, and a megabyte over: the buffer keeps the newest bytes either way, and the
  // bytes it drops are reported in one line per run (a pause of a second on a busy pty may cut a
  // run in two, so a few lines are allowed), the first of them starting with the oldest byte.
  for (const int32_t extra : {10, 1 << 20}) {
    SCOPED_TRACE(extra);
    Pty pty;
    Hoarder h(kMax + extra);
    testsupport::LogCapture cap;
    PortPtr port = openWith(pty, h.owner);
    ASSERT_NE(port, nullptr);
    std::string sent;
    for (int32_t i = 0; i < kMax + extra; ++i) sent.push_back(static_cast<char>(i % 251));
    std::thread writer([&] { pty.Write(sent); });
    const bool done = WaitUntil([&] { return h.snapped.load(); }, 120s);
    writer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(h.count, kMax);
    EXPECT_TRUE(h.snapshot.substr(0, kMax) == sent.substr(static_cast<size_t>(extra)));
    EXPECT_EQ(h.snapshot[kMax], '\0');
    std::vector<testsupport::LogLine> warns;
    const auto dropped = [&] {
      warns = cap.Matching("serial port receiving buffer overflow");
      int32_t n = 0;
      for (const auto& w : warns) n += droppedIn(w.msg);
      return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return dropped() == extra; }, 30s)) << dropped();
    EXPECT_LE(warns.size(), 4u);
    EXPECT_EQ(warns[0].msg.rfind(overflowLine(pty, 0), 0), 0u) << warns[0].msg;
    EXPECT_EQ(warns[0].level, "warn");
    EXPECT_EQ(warns[0].file, "serial.cpp");
    if (warns.size() == 1) {
      const std::string head = extra > 16 ? "the first 16: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
                                          : "the first 10: 00 01 02 03 04 05 06 07 08 09";
      EXPECT_EQ(warns[0].msg, overflowLine(pty, 0) + " (" + std::to_string(extra) + " bytes dropped in all, " + head + ")");
    }
  }
}

TEST(Serial, OneDroppedByteLogsTheSingleByteLineWhenTheOwnerClears) {
  Pty pty;
  Owner owner;
  constexpr int32_t kMax = SERIAL_RECV_BUFFER_MAX;
  std::atomic<bool> cleared{false};
  owner.onData = [&](SerialPort* p) {
    if (owner.dataCalls == kMax + 1) {
      serial_clear_recv_buffer(p);  // ends the run of one
      cleared = true;
    }
    return 1;
  };
  testsupport::LogCapture cap;
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  std::string sent(kMax, 'x');
  sent.insert(sent.begin(), '\x7f');
  std::thread writer([&] { pty.Write(sent); });
  const bool done = WaitUntil([&] { return cleared.load(); }, 60s);
  writer.join();
  ASSERT_TRUE(done);
  const auto warns = cap.Matching("serial port receiving buffer overflow");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg, overflowLine(pty, 0x7f));
}

TEST(Serial, BufferAccessorsOnTheReceiveThread) {
  Pty pty;
  Owner owner;
  std::vector<std::pair<int32_t, std::string>> seen;  // count and first bytes after each step
  std::atomic<bool> done{false};
  owner.onData = [&](SerialPort* p) {
    if (serial_get_recv_buffer_bytes(p) < 10) return 1;
    auto look = [&] {
      const int32_t n = serial_get_recv_buffer_bytes(p);
      seen.emplace_back(n, std::string(serial_get_recv_buffer(p), 10));
    };
    serial_clear_recv_buffer_head(p, 0);
    look();
    serial_clear_recv_buffer_head(p, -4);
    look();
    serial_clear_recv_buffer_head(p, 4);
    look();
    serial_clear_recv_buffer_head(p, 6);  // all that is left
    look();
    done = true;
    return 1;
  };
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  pty.Write("0123456789");
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(10, std::string("0123456789")));
  EXPECT_EQ(seen[1], std::make_pair(10, std::string("0123456789")));
  EXPECT_EQ(seen[2], std::make_pair(6, std::string("4567896789")));  // the tail behind the count stays
  EXPECT_EQ(seen[3], std::make_pair(0, std::string(10, '\0')));
}

TEST(Serial, ClearEmptiesTheWholeBuffer) {
  Pty pty;
  Owner owner;
  std::atomic<bool> checked{false};
  std::atomic<bool> zeroed{false};
  owner.onData = [&](SerialPort* p) {
    if (serial_get_recv_buffer_bytes(p) == 5) {
      serial_clear_recv_buffer_head(p, 2);  // leaves stale bytes behind the count
      serial_clear_recv_buffer(p);
      const char* buf = serial_get_recv_buffer(p);
      bool allZero = serial_get_recv_buffer_bytes(p) == 0;
      for (int32_t i = 0; i <= SERIAL_RECV_BUFFER_MAX; ++i) allZero = allZero && buf[i] == 0;
      zeroed = allZero;
      checked = true;
    }
    return 1;
  };
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  pty.Write("abcde");
  ASSERT_TRUE(WaitUntil([&] { return checked.load(); }));
  EXPECT_TRUE(zeroed);
  // Receiving goes on from the start of the buffer.
  pty.Write("f");
  ASSERT_TRUE(WaitUntil([&] { return owner.dataCalls == 6; }));
  std::lock_guard lock(owner.mu);
  EXPECT_EQ(owner.counts.back(), 1);
}

TEST(Serial, DumpsTheBufferInHex) {
  Pty pty;
  Owner owner;
  std::atomic<bool> dumped{false};
  owner.onData = [&](SerialPort* p) {
    if (serial_get_recv_buffer_bytes(p) == 3) {
      serial_printf_recv_buffer(p, 1);
      serial_clear_recv_buffer(p);
      serial_printf_recv_buffer(p, 3);
      dumped = true;
    }
    return 1;
  };
  testsupport::LogCapture cap;
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  pty.Write(std::string("A\x01\xfe", 3));
  ASSERT_TRUE(WaitUntil([&] { return dumped.load(); }));
  const auto lines = cap.Matching("the received buffer has");
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = serial_get_log_prefix(port.get());
  EXPECT_EQ(lines[0].msg, prefix + " the received buffer has 3 bytes (hex):\n4101fe");
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].line, -1);
  EXPECT_EQ(lines[1].msg, prefix + " the received buffer has 0 bytes (hex).");
  EXPECT_EQ(lines[1].level, "warn");
}

TEST(Serial, NegativeDataResultEndsTheThreadButNotThePort) {
  Pty pty;
  Owner owner;
  owner.onData = [&](SerialPort*) { return owner.dataCalls == 3 ? -1 : 1; };
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  pty.Write("abcdef");
  // Not alive once the body has returned -1: no callback can follow.
  ASSERT_TRUE(WaitUntil([&] { return serial_recvThrd_isAlive(port.get()) == 0; }));
  EXPECT_EQ(owner.dataCalls, 3);
  EXPECT_EQ(serial_send_data(port.get(), "ok", 2), 2);
  EXPECT_EQ(pty.Read(2), "ok");
}

TEST(Serial, IdleCallbackRunsWhileQuietAndCanEndTheThread) {
  Pty pty;
  Owner owner;
  owner.onIdle = [&](SerialPort*) { return owner.idleCalls >= 3 ? -1 : 1; };
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return serial_recvThrd_isAlive(port.get()) == 0; }));
  EXPECT_EQ(owner.idleCalls, 3);
}

// An owner that times a message out 100 ms after its last byte, as the framing does.
TEST(Serial, IdleCallbackSeesTheGapAfterTheLastByteSoon) {
  Pty pty;
  Owner owner;
  std::atomic<uint32_t> brace{0};
  std::atomic<int64_t> noticedAfter{-1};
  owner.onData = [&](SerialPort* p) {
    if (serial_get_recv_buffer(p)[serial_get_recv_buffer_bytes(p) - 1] == '{') brace = owner.lastByteTick.load();
    return 1;
  };
  owner.onIdle = [&](SerialPort*) {
    uint32_t now;
    xgettickcount(&now);
    const uint32_t since = now - brace;
    if (brace != 0 && noticedAfter < 0 && since > 100) noticedAfter = since;
    return 1;
  };
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(makeQuiet(pty, owner));
  pty.Write("{");
  ASSERT_TRUE(WaitUntil([&] { return noticedAfter >= 0; }));
  // Well before the slow pace of a quiet line (a second) would have let it notice.
  EXPECT_LT(noticedAfter, 600);
}

TEST(Serial, QuietLineStopsTheFastIdlePace) {
  Pty pty;
  Owner owner;
  std::mutex mu;
  std::vector<Clock::time_point> calls;
  owner.onIdle = [&](SerialPort*) {
    std::lock_guard lock(mu);
    calls.push_back(Clock::now());
    return 1;  // asks for the millisecond pace
  };
  auto callCount = [&] {
    std::lock_guard lock(mu);
    return calls.size();
  };
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(makeQuiet(pty, owner));
  const size_t quiet = callCount();
  // The next call comes a second later, not a millisecond.
  ASSERT_TRUE(WaitUntil([&] { return callCount() > quiet; }, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_GE(calls[quiet] - calls[quiet - 1], 900ms);
  }
  // A byte still arrives at once, and the fast pace resumes after it.
  pty.Write("x");
  ASSERT_TRUE(WaitUntil([&] { return owner.dataCalls == 2; }, 5s));
  const int afterByte = owner.idleCalls;
  EXPECT_TRUE(WaitUntil([&] { return owner.idleCalls - afterByte > 50; }, 5s));
}

TEST(Serial, PauseHoldsBytesUntilResume) {
  Pty pty;
  Owner owner;
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  serial_recvThrd_pause(port.get());
  pty.Write("held");
  // The bytes are there to be read: a thread that went on polling the device would take them.
  ASSERT_TRUE(WaitUntil([&] { return pty.Waiting() == 4 || owner.dataCalls > 0; }));
  EXPECT_EQ(owner.dataCalls, 0);
  EXPECT_EQ(serial_recvThrd_isAlive(port.get()), 1);
  serial_recvThrd_resume(port.get());
  ASSERT_TRUE(WaitUntil([&] { return owner.dataCalls == 4; }));
  EXPECT_EQ(owner.Bytes(), "held");
}

TEST(Serial, CloseOfAQuietPortIsPrompt) {
  Pty pty;
  Owner owner;
  SerialPort* port = openWith(pty, owner).release();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(makeQuiet(pty, owner));  // blocking in its slow quiet wait
  testsupport::LogCapture cap;
  const auto start = Clock::now();
  serial_close(port, 3000);
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(Serial, CloseCancelsACallbackThatDoesNotReturn) {
  Pty pty;
  Owner owner;
  std::atomic<bool> stuck{false};
  owner.onData = [&](SerialPort*) {
    stuck = true;
    sw_thrd_delay(10000);
    return 1;
  };
  SerialPort* port = openWith(pty, owner).release();
  ASSERT_NE(port, nullptr);
  pty.Write("x");
  ASSERT_TRUE(WaitUntil([&] { return stuck.load(); }));
  const auto start = Clock::now();
  serial_close(port, 100);
  EXPECT_LT(Clock::now() - start, 5s);
  // The device is free again.
  PortPtr again = openWith(pty, owner);
  EXPECT_NE(again, nullptr);
}

TEST(Serial, HangUpEndsTheThreadWithAnErrorLine) {
  Pty pty;
  Owner owner;
  testsupport::LogCapture cap;
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  close(pty.master);
  pty.master = -1;
  ASSERT_TRUE(WaitUntil([&] { return serial_recvThrd_isAlive(port.get()) == 0; }));
  const auto lines = cap.Matching("serial port receiving thread abort!!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_NE(lines[0].msg.find("\"" + pty.path + "\""), std::string::npos);
}

TEST(Serial, PortComesFromTheInstalledHeap) {
  Pty pty;
  constexpr int32_t kRegion = 1024 * 1024;
  auto region = std::make_unique<uint8_t[]>(kRegion);
  ASSERT_EQ(sw_heap_init(region.get(), kRegion, 16), 1);
  std::vector<std::string> files;
  auto collect = [](const char* file, int32_t, void*, int32_t, void* user) -> int32_t {
    static_cast<std::vector<std::string>*>(user)->push_back(file);
    return 0;
  };
  SerialPort* port = serial_open(pty.path.c_str(), 115200, "none", nullptr, nullptr, 0);
  ASSERT_NE(port, nullptr);
  sw_heap_check(collect, &files);
  EXPECT_EQ(std::count(files.begin(), files.end(), "serial.cpp"), 2);  // the port and its dump buffer
  EXPECT_EQ(std::count(files.begin(), files.end(), "swthrd.c"), 1);
  serial_close(port, 3000);
  files.clear();
  sw_heap_check(collect, &files);
  EXPECT_TRUE(files.empty());
  sw_heap_exit();
}

TEST(Serial, NullPortIsHarmless) {
  EXPECT_EQ(serial_get_recv_buffer(nullptr), nullptr);
  EXPECT_EQ(serial_get_recv_buffer_bytes(nullptr), -1);
  EXPECT_EQ(serial_get_log_prefix(nullptr), nullptr);
  EXPECT_EQ(serial_recvThrd_isAlive(nullptr), 0);
  serial_clear_recv_buffer(nullptr);
  serial_clear_recv_buffer_head(nullptr, 3);
  serial_printf_recv_buffer(nullptr, 2);
  serial_recvThrd_pause(nullptr);
  serial_recvThrd_resume(nullptr);
  serial_close(nullptr, 0);
}

// The other side stops reading: a write that cannot go on fails within its bound instead of
// blocking, and the port goes on receiving and sending once the line moves again.
TEST(Serial, WriteToAStuckReaderFailsWithinItsBound) {
  Pty pty;
  Owner owner;
  testsupport::LogCapture cap;
  PortPtr port = openWith(pty, owner);
  ASSERT_NE(port, nullptr);
  const std::string big(1 << 20, 'x');  // far more than the line holds
  std::atomic<bool> done{false};
  int32_t ret = 0;
  int err = 0;
  std::thread sender([&] {
    ret = serial_send_data(port.get(), big.data(), static_cast<int32_t>(big.size()));
    err = errno;
    done = true;
  });
  const bool bounded = WaitUntil([&] { return done.load(); }, 10s);
  // Unblocks a sender that did not keep its bound, so that the test ends either way.
  while (!done) pty.Read(big.size(), 100ms);
  sender.join();
  ASSERT_TRUE(bounded) << "the write blocked on a reader that stopped";
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(err, ETIMEDOUT);
  const auto lines = cap.Matching("serial port send failed!!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].msg.find("errno=" + std::to_string(ETIMEDOUT)), std::string::npos) << lines[0].msg;

  // The reader takes up again: what is left in the line drains, and the port works both ways.
  while (!pty.Read(1 << 16, 200ms).empty()) {
  }
  EXPECT_EQ(serial_send_data(port.get(), "ok", 2), 2);
  EXPECT_EQ(pty.Read(2), "ok");
  pty.Write("in");
  ASSERT_TRUE(WaitUntil([&] { return owner.dataCalls == 2; }));
  EXPECT_EQ(owner.Bytes(), "in");
}
