#include "rtu_linux_modules/dozud/subjects/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "rtu_linux_modules/dozud/swalloc.h"
#include "rtu_linux_modules/dozud/swlog.h"
#include "rtu_linux_modules/dozud/swthrd.h"
#include "rtu_linux_modules/dozud/xutils.h"

struct SerialPort {
  int32_t fd = -1;
  char path[128];
  int32_t baud;
  char parity[8];  // "odd", "even" or "no"
  termios saved;   // the device's settings as found, put back at close
  uint8_t savedOk;
  SwThread* thread;
  // The receive buffer is recvStore + recvStart: a full buffer drops its oldest byte by moving the
  // start, and the bytes move back to the front of the store only when its end is reached, once
  // per SERIAL_RECV_BUFFER_MAX bytes received.
  char recvStore[2 * SERIAL_RECV_BUFFER_MAX + 1];
  int32_t recvStart;
  int32_t recvCount;
  // The overflow run under way: bytes dropped since the buffer last had room, and the first of them.
  int32_t droppedCount;
  uint8_t droppedHead[16];
  SerialCallback onData;
  SerialCallback onIdle;
  char prefix[192];
  char* dump;  // text of serial_printf_recv_buffer, allocated once so that a dump never allocates

  intptr_t user;
  int32_t wakeFd = -1;              // wakes a receive thread that blocks in poll
  std::atomic<bool> closing{false};
  // Receive thread only:
  int32_t nextWaitMs;     // how long the next pass may block before the idle callback runs
  int32_t dirtyEnd;       // every byte of the receive store from here on is 0
  uint32_t lastByteTick;  // xgettickcount of the last byte received
  // Bytes read from the device and not yet handed over, so that a burst costs one read, not one
  // per byte. Whatever is left when the owner stops reading is dropped, as the next open of the
  // device flushes its input anyway.
  char staged[256];
  int32_t stagedLen;
  int32_t stagedPos;
};

namespace {

constexpr size_t kDumpSize = 131454;
constexpr int32_t kStackSize = 4194304;
constexpr int32_t kPriority = 50;
// Once the line has been quiet this long, the idle callback runs at most once a second instead of
// at the pace it asks for: the owners' time-outs all count from the last byte, and a quiet line
// then costs one wake-up a second instead of one a millisecond.
constexpr int32_t kQuietMs = 1000;

struct Rate {
  int32_t baud;
  speed_t code;
};
constexpr Rate kRates[] = {
    {0, B0},         {50, B50},       {75, B75},       {110, B110},     {134, B134},
    {150, B150},     {200, B200},     {300, B300},     {600, B600},     {1200, B1200},
    {1800, B1800},   {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

bool speedCode(int32_t baud, speed_t* code) {
  for (const Rate& r : kRates) {
    if (r.baud == baud) {
      *code = r.code;
      return true;
    }
  }
  return false;
}

struct Closer {
  void operator()(SerialPort* p) const { serial_close(p, 0); }
};
using PortPtr = std::unique_ptr<SerialPort, Closer>;

void copyText(char* dst, size_t cap, const char* src) {
  std::strncpy(dst, src, cap - 1);
  dst[cap - 1] = '\0';
}

// Raw 8N1 (or with the named parity), no flow control, reads that wait at most a tenth of a second.
// False with errno set when the rate is not supported or the device refuses the settings.
bool applySettings(SerialPort* port, const char* parity) {
  speed_t speed;
  if (!speedCode(port->baud, &speed)) {
    errno = EINVAL;
    return false;
  }
  termios tio{};
  tio.c_cflag = speed | CS8 | CREAD | CLOCAL;
  if (parity && strcasecmp(parity, "odd") == 0) {
    tio.c_cflag |= PARENB | PARODD;
    tio.c_iflag = INPCK;
    copyText(port->parity, sizeof port->parity, "odd");
  } else if (parity && strcasecmp(parity, "even") == 0) {
    tio.c_cflag |= PARENB;
    tio.c_iflag = INPCK;
    copyText(port->parity, sizeof port->parity, "even");
  } else {
    tio.c_iflag = IGNPAR;
    copyText(port->parity, sizeof port->parity, "no");
  }
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tcflush(port->fd, TCIOFLUSH);
  return tcsetattr(port->fd, TCSANOW, &tio) == 0;
}

// Room in the line for more bytes within the send bound; false with errno set (ETIMEDOUT when the
// other side took nothing for that long).
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int rc = poll(&p, 1, SERIAL_SEND_STALL_MS);
    if (rc > 0) return true;  // room, or an error that the next write reports
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Lets the bytes still queued in the device go out, within the send bound, and drops them only
// after it: a line that takes nothing would otherwise hold the close for the driver's closing wait
// (30 s on a UART).
void drainOutput(SerialPort* port) {
  for (int32_t waited = 0;; waited += 10) {
    int queued = 0;
    if (ioctl(port->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    if (waited >= SERIAL_SEND_STALL_MS) break;
    sw_thrd_delay(10);
  }
  tcflush(port->fd, TCOFLUSH);
}

void kick(SerialPort* port) {
  if (port->wakeFd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(port->wakeFd, &one, sizeof one);
}

void drainWake(SerialPort* port) {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = read(port->wakeFd, &count, sizeof count);
}

bool lineQuiet(const SerialPort* port) {
  uint32_t now = 0;
  xgettickcount(&now);
  return now - port->lastByteTick >= static_cast<uint32_t>(kQuietMs);  // wraps correctly
}

void endOverflowRun(SerialPort* port);

// The quiet line: the idle callback's result is the pause before the line is looked at again.
// The pause is spent in poll, so a byte that arrives meanwhile ends it at once.
int32_t onQuiet(SerialPort* port, intptr_t user) {
  // An overflow run ends when the owner clears the buffer, or after a second of silence (a short
  // pause inside a burst would otherwise cut it into many runs).
  if (lineQuiet(port)) endOverflowRun(port);
  const int32_t next = port->onIdle ? port->onIdle(port, user) : 1;
  if (next <= 0) return next;
  port->nextWaitMs = lineQuiet(port) ? std::max(next, kQuietMs) : next;
  return 0;
}

int32_t abortOnPollError(SerialPort* port, int err) {
  SW_LOG(SW_LOG_ERROR, "select error(%s), \"%s\" serial port receiving thread abort!!", std::strerror(err), port->path);
  return -1;
}

// Logs the overflow run under way, if any, as one line: the line of a single dropped byte, followed
// for a longer run by the number of bytes dropped and the first of them in hex.
void endOverflowRun(SerialPort* port) {
  if (port->droppedCount == 0) return;
  char extra[128] = "";
  if (port->droppedCount > 1) {
    const int32_t shown = std::min<int32_t>(port->droppedCount, sizeof port->droppedHead);
    int len = std::snprintf(extra, sizeof extra, " (%d bytes dropped in all, the first %d:", static_cast<int>(port->droppedCount),
                            static_cast<int>(shown));
    for (int32_t i = 0; i < shown; ++i) len += std::snprintf(extra + len, sizeof extra - len, " %02x", port->droppedHead[i]);
    std::snprintf(extra + len, sizeof extra - len, ")");
  }
  SW_LOG(SW_LOG_WARN, "\"%s\" serial port receiving buffer overflow, the earliest one byte(%02x) will discard!%s",
         port->path, static_cast<unsigned>(port->droppedHead[0]), extra);
  port->droppedCount = 0;
}

// Keeps the newest bytes: the oldest one makes room for the next.
void dropOldest(SerialPort* port) {
  if (port->droppedCount < static_cast<int32_t>(sizeof port->droppedHead)) {
    port->droppedHead[port->droppedCount] = static_cast<uint8_t>(port->recvStore[port->recvStart]);
  }
  if (port->droppedCount < INT32_MAX) ++port->droppedCount;
  ++port->recvStart;
  --port->recvCount;
}

// Appends one byte, keeping a 0 behind the last one.
void append(SerialPort* port, char c) {
  if (port->recvCount >= SERIAL_RECV_BUFFER_MAX) dropOldest(port);
  if (port->recvStart + port->recvCount >= 2 * SERIAL_RECV_BUFFER_MAX) {
    // The end of the store: the bytes go back to its front.
    std::memmove(port->recvStore, port->recvStore + port->recvStart, static_cast<size_t>(port->recvCount));
    std::memset(port->recvStore + port->recvCount, 0, static_cast<size_t>(port->dirtyEnd - port->recvCount));
    port->dirtyEnd = port->recvCount;
    port->recvStart = 0;
  }
  port->recvStore[port->recvStart + port->recvCount++] = c;
  port->dirtyEnd = std::max(port->dirtyEnd, port->recvStart + port->recvCount);
}

// Hands the staged bytes over one at a time, each appended to the receive buffer and followed by
// the data callback; a negative callback result ends it and is returned.
int32_t handOver(SerialPort* port, intptr_t user) {
  while (port->stagedPos < port->stagedLen) {
    append(port, port->staged[port->stagedPos++]);
    if (port->onData) {
      const int32_t next = port->onData(port, user);
      if (next < 0) return next;
    }
  }
  return 0;
}

// The receive thread's body: one poll waits for bytes, the wake-up or the idle callback's time,
// whichever comes first; one read takes what the line has delivered, handed over a byte at a time
// with the data callback after each. A read that empties the device leaves the line quiet for the
// moment, so the idle callback runs at once and its pause is the next poll's time-out: a line
// delivering a burst in small pieces costs one poll and one read per piece. Returns to the thread
// loop only when woken (pause, resume, close) or to end the thread.
int32_t serial_recvThrd_proc(void* arg, intptr_t user) {
  auto* port = static_cast<SerialPort*>(arg);
  int32_t waitMs = std::exchange(port->nextWaitMs, 0);
  for (;;) {
    if (!sw_thrd_isAlive(port->thread) || port->closing) return -1;
    pollfd fds[2] = {{port->fd, POLLIN, 0}, {port->wakeFd, POLLIN, 0}};
    const int rc = poll(fds, 2, waitMs);
    if (rc < 0) {
      if (errno == EINTR) return 1;
      return abortOnPollError(port, errno);
    }
    if (fds[1].revents != 0) {
      // Paused, resumed or closing: let the thread loop look at its flags.
      drainWake(port);
      return 0;
    }
    bool quiet = rc == 0;
    if (!quiet) {
      const short events = fds[0].revents;
      if (events & POLLNVAL) return abortOnPollError(port, EBADF);
      // Readable as select() sees it: data, hang-up or error (the read then tells which).
      if (!(events & (POLLIN | POLLHUP | POLLERR))) return 1;

      errno = 0;
      const ssize_t n = read(port->fd, port->staged, sizeof port->staged);
      if (n > 0) {
        port->stagedLen = static_cast<int32_t>(n);
        port->stagedPos = 0;
        xgettickcount(&port->lastByteTick);
        const int32_t next = handOver(port, user);
        if (next < 0) return next;
        // A full read may have left more behind: look again at once.
        quiet = n < static_cast<ssize_t>(sizeof port->staged);
        if (!quiet) {
          waitMs = 0;
          continue;
        }
      } else if ((n == 0 || (n < 0 && errno == EAGAIN)) && !(events & (POLLHUP | POLLERR))) {
        // Nothing to read after all: a quiet line.
        quiet = true;
      } else {
        // Nothing to read on a line that hung up is the end of it, not quiet (the peer of a
        // pseudo terminal went away).
        if (n < 0 && errno == EINTR) return 1;
        SW_LOG(SW_LOG_ERROR, "read one byte error(ret=%d, errno=%d), \"%s\" serial port receiving thread abort!!",
               static_cast<int>(n), errno, port->path);
        return -1;
      }
    }
    const int32_t next = onQuiet(port, user);
    if (next != 0) return next;
    waitMs = std::exchange(port->nextWaitMs, 0);
  }
}

// Another opener holds the device. A child we start between its fork and its exec also holds our
// descriptors, the lock of one just closed included, for a moment: such a holder is waited for.
constexpr int kLockWaitMs = 1000;

bool lockDevice(int fd) {
  for (int waited = 0;; waited += 10) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || waited >= kLockWaitMs) return false;
    usleep(10 * 1000);
  }
}

}  // namespace

extern "C" SerialPort* serial_open(const char* path, int32_t baud, const char* parity, SerialCallback onData,
                                   SerialCallback onIdle, intptr_t user) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  PortPtr port(dozud::Make<SerialPort>(__FILE_NAME__, __LINE__));
  // Closes what was done so far; errno keeps the failed step's reason for the caller's message.
  auto fail = [&port](int err) -> SerialPort* {
    port.reset();
    errno = err;
    return nullptr;
  };
  if (!port) return fail(ENOMEM);
  copyText(port->path, sizeof port->path, path);
  port->baud = baud;
  // Non-blocking for good: the receive thread reads only what poll found, and a send waits for
  // room in poll, with a bound, so that a line that stopped moving cannot hold its writer.
  port->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port->fd < 0) return fail(errno);
  if (!lockDevice(port->fd)) return fail(errno);
  if (tcgetattr(port->fd, &port->saved) != 0) return fail(errno);
  port->savedOk = 1;
  if (!applySettings(port.get(), parity)) return fail(errno);
  std::snprintf(port->prefix, sizeof port->prefix, "[%s:%d(%s parity)]", port->path, static_cast<int>(baud),
                port->parity);
  port->dump = static_cast<char*>(dozud::Allocate(kDumpSize, __FILE_NAME__, __LINE__));
  if (!port->dump) return fail(ENOMEM);
  port->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->wakeFd < 0) return fail(errno);
  port->onData = onData;
  port->onIdle = onIdle;
  port->user = user;
  xgettickcount(&port->lastByteTick);
  port->thread = sw_thrd_create(port->path, kPriority, kStackSize, serial_recvThrd_proc, port.get(), user);
  if (!port->thread) return fail(EAGAIN);
  sw_thrd_resume(port->thread);
  return port.release();
}

extern "C" const char* serial_open_strerror(int err) {
  switch (err) {
    case EWOULDBLOCK: return "in use: another process holds its lock";
    case ENOTTY: return "not a terminal (tty) device";
    case EINVAL: return "unsupported setting (baud rate or device)";
    default: return std::strerror(err);
  }
}

extern "C" void serial_close(SerialPort* port, int32_t waitMs) {
  if (!port) return;
  port->closing = true;
  kick(port);
  sw_thrd_destroy(port->thread, waitMs);
  port->thread = nullptr;
  endOverflowRun(port);
  dozud::Release(port->dump, __FILE_NAME__, __LINE__);
  port->dump = nullptr;
  if (port->fd >= 0) drainOutput(port);
  if (port->savedOk) tcsetattr(port->fd, TCSANOW, &port->saved);
  if (port->fd >= 0) close(port->fd);  // also drops the lock
  if (port->wakeFd >= 0) close(port->wakeFd);
  dozud::Unmake(port, __FILE_NAME__, __LINE__);
}

extern "C" int32_t serial_send_data(SerialPort* port, const void* data, int32_t length) {
  if (!port || port->fd < 0 || length < 0 || (!data && length > 0)) return -1;
  const auto* bytes = static_cast<const char*>(data);
  int32_t done = 0;
  ssize_t ret = 0;
  while (done < length) {
    ret = write(port->fd, bytes + done, static_cast<size_t>(length - done));
    if (ret > 0) {
      done += static_cast<int32_t>(ret);
      continue;
    }
    if (ret < 0 && errno == EINTR) continue;
    if (ret < 0 && errno != EAGAIN) break;
    if (!waitWritable(port->fd)) {
      ret = -1;
      break;
    }
  }
  if (done == length) return length;
  const int err = errno;
  SW_LOG(SW_LOG_ERROR, "write error(ret=%d, errno=%d, %s), \"%s\" serial port send failed!!", static_cast<int>(ret),
         err, std::strerror(err), port->path);
  errno = err;
  return -1;
}

extern "C" char* serial_get_recv_buffer(SerialPort* port) { return port ? port->recvStore + port->recvStart : nullptr; }

extern "C" int32_t serial_get_recv_buffer_bytes(SerialPort* port) { return port ? port->recvCount : -1; }

extern "C" void serial_clear_recv_buffer(SerialPort* port) {
  if (!port) return;
  endOverflowRun(port);
  // Only the bytes that may be non-zero: the framing clears after almost every byte.
  std::memset(port->recvStore, 0, static_cast<size_t>(port->dirtyEnd));
  port->dirtyEnd = 0;
  port->recvStart = 0;
  port->recvCount = 0;
}

extern "C" void serial_clear_recv_buffer_head(SerialPort* port, int32_t n) {
  if (!port || n <= 0) return;
  if (n >= port->recvCount) {
    serial_clear_recv_buffer(port);
    return;
  }
  endOverflowRun(port);
  char* buf = port->recvStore + port->recvStart;
  std::memmove(buf, buf + n, static_cast<size_t>(port->recvCount - n));
  port->recvCount -= n;
}

extern "C" const char* serial_get_log_prefix(SerialPort* port) { return port ? port->prefix : nullptr; }

extern "C" void serial_printf_recv_buffer(SerialPort* port, int32_t level) {
  if (!port || !port->dump) return;
  char* out = port->dump;
  int len = std::snprintf(out, kDumpSize, "%s the received buffer has %d bytes (hex)", port->prefix,
                          static_cast<int>(port->recvCount));
  if (len < 0) return;
  if (port->recvCount == 0) {
    std::snprintf(out + len, kDumpSize - static_cast<size_t>(len), ".");
  } else {
    static const char kHex[] = "0123456789abcdef";
    out[len++] = ':';
    out[len++] = '\n';
    for (int32_t i = 0; i < port->recvCount; ++i) {
      const auto b = static_cast<uint8_t>(port->recvStore[port->recvStart + i]);
      out[len++] = kHex[b >> 4];
      out[len++] = kHex[b & 0x0f];
    }
    out[len] = '\0';
  }
  sw_log_writeWithLevel(level, __FILE_NAME__, -1, "%s", out);
}

extern "C" int32_t serial_recvThrd_isAlive(SerialPort* port) { return port ? sw_thrd_isAlive(port->thread) : 0; }

extern "C" void serial_recvThrd_pause(SerialPort* port) {
  if (!port) return;
  sw_thrd_pause(port->thread);
  kick(port);  // a pass blocked in poll returns so that the thread sees the pause
}

extern "C" void serial_recvThrd_resume(SerialPort* port) {
  if (!port) return;
  sw_thrd_resume(port->thread);
  kick(port);
}
