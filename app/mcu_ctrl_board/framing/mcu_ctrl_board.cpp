#include "app/mcu_ctrl_board/framing/mcu_ctrl_board.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/dozud/subjects/serial/serial.h"
#include "rtu_linux_modules/dozud/swlog.h"
#include "rtu_linux_modules/dozud/xutils.h"
#include "rtu_linux_modules/utils/jsonstream/jsonstream.h"

namespace {

constexpr const char* kTag = "MCUCtrlBoard";
constexpr int32_t kBaud = 115200;
constexpr const char* kParity = "none";
constexpr uint32_t kTimeoutMs = 100;
constexpr int32_t kCloseWaitMs = 3000;
constexpr int32_t kTextCap = 1024;
constexpr int32_t kQuietPauseMs = 1000;  // nothing under way: only a byte matters

enum RecvMode : int32_t { kIdle = 0, kJson = 1, kText = 2 };

// Bytes thrown away in a row, logged as one line when the run ends: the line of a single byte,
// followed for a longer run by the count and the first bytes in hex.
struct DiscardRun {
  int32_t count;
  uint8_t head[16];
  uint32_t tick;  // when the newest byte of the run arrived
};

void addToRun(DiscardRun& run, uint8_t byte, uint32_t tick) {
  if (run.count < static_cast<int32_t>(sizeof run.head)) run.head[run.count] = byte;
  if (run.count < INT32_MAX) ++run.count;
  run.tick = tick;
}

// " (<n> bytes in all, the first <k>: xx xx ...)" for a run of more than one byte, else "".
void describeRun(const DiscardRun& run, char* out, size_t cap) {
  out[0] = '\0';
  if (run.count <= 1) return;
  const int32_t shown = run.count < static_cast<int32_t>(sizeof run.head) ? run.count : static_cast<int32_t>(sizeof run.head);
  int len = std::snprintf(out, cap, " (%d bytes in all, the first %d:", static_cast<int>(run.count), static_cast<int>(shown));
  for (int32_t i = 0; i < shown && len > 0 && static_cast<size_t>(len) < cap; ++i) {
    len += std::snprintf(out + len, cap - static_cast<size_t>(len), " %02X", run.head[i]);
  }
  if (len > 0 && static_cast<size_t>(len) < cap) std::snprintf(out + len, cap - static_cast<size_t>(len), ")");
}

// Touched only by the receive thread, and by init and exit while it is not running.
struct Framing {
  mcu_handlers_t handlers;
  int32_t recvMode;
  jsonstream_t json;
  uint32_t jsonTick;
  int32_t jsonLen;  // bytes of the JSON message under way
  // The message under way outgrew the port's receive buffer: its head is gone, so it is dropped
  // whole when it ends rather than handed on cut short.
  uint8_t jsonOversized;
  uint32_t textTick;
  char textCache[kTextCap];
  int32_t textLen;
  uint8_t textOversized;
  // Invalid bytes since the last message delivered or the last silence: in line noise, printable
  // bytes and broken JSON messages come between them and do not end the run.
  DiscardRun invalid;
  int32_t jsonFailures;  // JSON messages that failed to parse during that run
  int32_t jsonFailure;   // the parser's result for the last of them
  DiscardRun textOverflow;  // bytes of the current text beyond the cache
};

Framing g;

// The open link. Other threads write on it, so a send holds portMu for its whole (bounded) run and
// the port is taken away under it: it is never closed under a send.
std::mutex portMu;
SerialPort* openPort;

uint32_t now() {
  uint32_t t = 0;
  xgettickcount(&t);
  return t;
}

// Sends a handler's reply and frees it.
void sendReply(SerialPort* port, char* reply) {
  int32_t len = static_cast<int32_t>(std::strlen(reply));
  int32_t ret = serial_send_data(port, reply, len);
  if (ret == len) {
    SW_LOG(SW_LOG_DEBUG, "[%s] %s sent a reply(%d bytes): %s", kTag, serial_get_log_prefix(port), len, reply);
  } else {
    SW_LOG(SW_LOG_ERROR, "[%s] %s failed to send a reply(%d bytes, ret=%d): %s!!", kTag, serial_get_log_prefix(port),
           len, ret, reply);
  }
  std::free(reply);
}

// Logs the run of noise, if any, as one line: the line of a single invalid byte (or of a single
// broken JSON message), with the count and the first bytes of a longer run and the number of JSON
// messages that broke off in it.
void endInvalidRun(const char* prefix) {
  if (g.invalid.count == 0 && g.jsonFailures == 0) return;
  char extra[192];
  describeRun(g.invalid, extra, sizeof extra);
  if (g.jsonFailures > 0 && (g.invalid.count > 0 || g.jsonFailures > 1)) {
    const size_t len = std::strlen(extra);
    std::snprintf(extra + len, sizeof extra - len, " (%d broken JSON message(s))", static_cast<int>(g.jsonFailures));
  }
  if (g.invalid.count > 0) {
    SW_LOG(SW_LOG_WARN, "[%s] %s discarding invalid byte: 0x%02X!%s", kTag, prefix, g.invalid.head[0], extra);
  } else {
    SW_LOG(SW_LOG_ERROR, "[%s] JSON stream parsing failed, lwjson_stream_parse() returned: %d!!%s", kTag,
           static_cast<int>(g.jsonFailure), extra);
  }
  g.invalid = DiscardRun{};
  g.jsonFailures = 0;
}

void endTextOverflowRun() {
  if (g.textOverflow.count == 0) return;
  char extra[128];
  describeRun(g.textOverflow, extra, sizeof extra);
  SW_LOG(SW_LOG_WARN, "[%s] TEXT cache overflow, discard byte: 0x%02X!%s", kTag, g.textOverflow.head[0], extra);
  g.textOverflow = DiscardRun{};
}

void resetJson(SerialPort* port) {
  serial_clear_recv_buffer(port);
  jsonstream_reset(&g.json);
  g.jsonTick = 0;
  g.jsonLen = 0;
  g.jsonOversized = 0;
  g.recvMode = kIdle;
}

void deliverText(SerialPort* port) {
  endTextOverflowRun();
  if (g.textOversized) {
    SW_LOG(SW_LOG_WARN, "[%s] %s discarded an oversized text info(%d bytes)!!", kTag, serial_get_log_prefix(port),
           g.textLen);
  } else {
    SW_LOG(SW_LOG_DEBUG, "[%s] %s received a text(%d bytes) info: %s", kTag, serial_get_log_prefix(port), g.textLen,
           g.textCache);
    if (g.handlers.text) {
      if (char* reply = g.handlers.text(g.handlers.user, g.textCache)) sendReply(port, reply);
    }
  }
  std::memset(g.textCache, 0, sizeof g.textCache);
  g.textLen = 0;
  g.textOversized = 0;
}

// A complete JSON message is the text at the start of the receive buffer; -1 hands the line over.
int32_t deliverJson(SerialPort* port) {
  endInvalidRun(serial_get_log_prefix(port));
  if (g.jsonOversized) {
    SW_LOG(SW_LOG_WARN, "[%s] %s discarded an oversized json info(%d bytes)!!", kTag, serial_get_log_prefix(port),
           g.jsonLen);
    resetJson(port);
    return 1;
  }
  const char* msg = serial_get_recv_buffer(port);
  SW_LOG(SW_LOG_DEBUG, "[%s] %s received a json(%d bytes) info: %s", kTag, serial_get_log_prefix(port),
         serial_get_recv_buffer_bytes(port), core::CutForLog(msg).c_str());
  if (char* reply = g.handlers.json ? g.handlers.json(g.handlers.user, msg) : nullptr) {
    if (std::strcmp(reply, MCU_START_UPGRADE_REPLY) == 0) {
      std::free(reply);
      return -1;
    }
    sendReply(port, reply);
  }
  resetJson(port);
  return 1;
}

void showProgress() {
  if (g.handlers.progress) g.handlers.progress(g.handlers.user);
}

int32_t onData(SerialPort* port, intptr_t) {
  showProgress();
  const int32_t count = serial_get_recv_buffer_bytes(port);
  const char c = serial_get_recv_buffer(port)[count - 1];
  const auto byte = static_cast<uint8_t>(c);
  // A run of noise lasts until the line falls silent, whatever the bytes inside it.
  if (g.invalid.count > 0 || g.jsonFailures > 0) g.invalid.tick = now();

  if (g.recvMode == kJson) {
    g.jsonTick = now();
    if (g.jsonLen < INT32_MAX) ++g.jsonLen;
    jsonstream_result_t r = jsonstream_parse(&g.json, c);
    if (r == jsonstreamDONE) return deliverJson(port);
    if (r == jsonstreamINPROG) {
      // A full buffer would drop the message's first bytes one by one: it is emptied instead, and
      // the message only followed to its end.
      if (count >= SERIAL_RECV_BUFFER_MAX) {
        g.jsonOversized = 1;
        serial_clear_recv_buffer(port);
      }
      return 1;
    }
    // In line noise most '{' and '[' start a message that breaks off at once: the failures are
    // counted and logged with the run of noise.
    g.invalid.tick = now();
    g.jsonFailure = r;
    if (g.jsonFailures < INT32_MAX) ++g.jsonFailures;
    resetJson(port);
    return 1;
  }
  if (g.recvMode != kIdle && g.recvMode != kText) {
    SW_LOG(SW_LOG_FATAL, "[%s] invalid recvMode: %d, data receive thread will exit!!!", kTag, g.recvMode);
    return -1;
  }

  if (c == '{' || c == '[') {
    if (g.recvMode == kText) {
      g.textTick = 0;
      if (g.textLen > 0) deliverText(port);
    }
    jsonstream_result_t r = jsonstream_parse(&g.json, c);
    if (r == jsonstreamINPROG) {
      g.recvMode = kJson;
      g.jsonTick = now();
      g.jsonLen = 1;
    } else {
      SW_LOG(SW_LOG_ERROR, "[%s] failed to start JSON parsing, lwjson_stream_parse() returned: %d!!", kTag,
             static_cast<int>(r));
      serial_clear_recv_buffer(port);
      jsonstream_reset(&g.json);
    }
    return 1;
  }

  if (byte >= 0x20 && byte <= 0x7E) {
    if (g.textLen > kTextCap - 2) {
      g.textOversized = 1;
      addToRun(g.textOverflow, byte, now());
    } else {
      g.textCache[g.textLen++] = c;
    }
    serial_clear_recv_buffer(port);
    g.recvMode = kText;
    g.textTick = now();
    return 1;
  }

  addToRun(g.invalid, byte, now());
  serial_clear_recv_buffer(port);
  return 1;
}

// Milliseconds until a message started at tick times out (more than kTimeoutMs after it).
int32_t untilTimeout(uint32_t tick) {
  uint32_t elapsed = now() - tick;
  return elapsed > kTimeoutMs ? 0 : static_cast<int32_t>(kTimeoutMs + 1 - elapsed);
}

// Times out stalled messages. The result is the pause before the next look: the time left to the
// next time-out, so that a busy line does not wake the thread every millisecond; bytes arriving
// meanwhile end the pause at once.
int32_t onIdle(SerialPort* port, intptr_t) {
  showProgress();
  int32_t pause = kQuietPauseMs;
  // The silence that times a message out also ends a run of noise.
  if (g.invalid.count > 0 || g.jsonFailures > 0) {
    if (int32_t left = untilTimeout(g.invalid.tick)) {
      pause = left;
    } else {
      endInvalidRun(serial_get_log_prefix(port));
    }
  }
  if (g.recvMode == kJson && g.jsonTick != 0) {
    if (int32_t left = untilTimeout(g.jsonTick)) return std::min(left, pause);
    SW_LOG(SW_LOG_WARN, "[%s] %s timeout occurred while receiving a json message(%d bytes): %s!", kTag,
           serial_get_log_prefix(port), g.jsonLen, core::CutForLog(serial_get_recv_buffer(port)).c_str());
    resetJson(port);
  } else if (g.recvMode == kText && g.textTick != 0) {
    if (int32_t left = untilTimeout(g.textTick)) return std::min(left, pause);
    if (g.textLen > 0) deliverText(port);
    g.textTick = 0;
    g.recvMode = kIdle;
  }
  return pause;
}

}  // namespace

extern "C" int32_t MCU_ComInit(const mcu_handlers_t* handlers, const char* device) {
  if (handlers) g.handlers = *handlers;
  jsonstream_init(&g.json);
  SerialPort* port = serial_open(device, kBaud, kParity, onData, onIdle, 0);
  if (!port) {
    const int err = errno;
    SW_LOG(SW_LOG_ERROR,
           "[%s] failed to open the \"%s:%d(%s parity)\" device: %s (ZELVO_MCU_DEVICE names the board's device, "
           "default /dev/ttymxc2)!!",
           kTag, device ? device : "(null)", kBaud, kParity, serial_open_strerror(err));
    MCU_ComExit();
    return -1;
  }
  std::lock_guard lock(portMu);
  openPort = port;
  return 0;
}

extern "C" int32_t MCU_ComExit(void) {
  SerialPort* port = nullptr;
  {
    std::lock_guard lock(portMu);
    port = std::exchange(openPort, nullptr);
  }
  if (port) {
    char prefix[192];
    std::snprintf(prefix, sizeof prefix, "%s", serial_get_log_prefix(port));
    serial_close(port, kCloseWaitMs);
    // The receive thread is gone: what it discarded last is logged now.
    endTextOverflowRun();
    endInvalidRun(prefix);
  }
  std::memset(&g, 0, sizeof g);
  return 0;
}

extern "C" int32_t MCU_SendRaw(const char* data, int32_t size) {
  std::lock_guard lock(portMu);
  if (!openPort || !data || size <= 0) return -1;
  int32_t ret = serial_send_data(openPort, data, size);
  if (ret == size) {
    SW_LOG(SW_LOG_DEBUG, "[%s] sent data(%d bytes)", kTag, size);
    return size;
  }
  SW_LOG(SW_LOG_ERROR, "[%s] failed to send data(%d bytes, ret=%d)", kTag, size, ret);
  return -2;
}
