// The serial port of one transfer: blocks go out byte by byte from the sender's task, and the
// receiver's answers come back through a ring that the port's receive thread fills.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "rtu_linux_modules/dozud/subjects/serial/serial.h"
#include "rtu_linux_modules/dozud/swsignal.h"
#include "rtu_linux_modules/ymodem/ring_buf.h"
#include "rtu_linux_modules/ymodem/ymodem.h"

namespace ymodem {

// ReadAnswer's result when nothing came within the time-out.
inline constexpr int kNoAnswer = -1;
// ReadAnswer's result once the abort hook asked to end.
inline constexpr int kAborted = -2;

class Link {
 public:
  // Opens device at 115200 baud, no parity; null when the port (or its signal) cannot be had.
  // answerTimeout bounds each ReadAnswer.
  static std::unique_ptr<Link> Open(const char* device, std::chrono::milliseconds answerTimeout);
  // Asked while ReadAnswer waits; aborted may be null.
  void SetAbortHook(ymodem_abort_hook aborted, void* user) {
    aborted_ = aborted;
    abortUser_ = user;
  }
  ~Link();  // closes the port, waiting up to 3000 ms for its receive thread
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The next byte from the receiver (0..255), kNoAnswer after the answer time-out, or kAborted.
  int ReadAnswer();
  // Writes the bytes one call each; stops at the first failed write.
  void Send(std::span<const uint8_t> bytes);
  void SendCancel();
  // False once the receive thread has ended (ring overflow, read error).
  bool ReceiverAlive() const;

  static constexpr RingBufCtr kRingSlots = 2058;

 private:
  explicit Link(std::chrono::milliseconds answerTimeout) : answerTimeout_(answerTimeout) {}
  static int32_t onReply(SerialPort* port, intptr_t user);

  std::array<RingBufElement, kRingSlots> slots_{};
  RingBuf ring_{};
  SwSignal* arrived_ = nullptr;  // one count per byte put into the ring
  SerialPort* port_ = nullptr;
  const std::chrono::milliseconds answerTimeout_;
  ymodem_abort_hook aborted_ = nullptr;
  void* abortUser_ = nullptr;
};

}  // namespace ymodem
