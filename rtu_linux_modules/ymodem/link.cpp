#include "rtu_linux_modules/ymodem/link.h"

#include <algorithm>
#include <chrono>

#include "rtu_linux_modules/dozud/swlog.h"
#include "rtu_linux_modules/ymodem/block.h"

namespace ymodem {

namespace {

constexpr int32_t kBaud = 115200;
constexpr int32_t kCloseWaitMs = 3000;
constexpr auto kAbortCheck = std::chrono::milliseconds(100);
constexpr uint8_t kCancel[] = {kCAN, kCAN};

}  // namespace

std::unique_ptr<Link> Link::Open(const char* device, std::chrono::milliseconds answerTimeout) {
  std::unique_ptr<Link> link(new Link(answerTimeout));
  RingBuf_ctor(&link->ring_, link->slots_.data(), kRingSlots);
  link->arrived_ = sw_signal_create();
  if (!link->arrived_) return nullptr;
  link->port_ = serial_open(device, kBaud, "none", onReply, nullptr, reinterpret_cast<intptr_t>(link.get()));
  if (!link->port_) return nullptr;
  return link;
}

Link::~Link() {
  if (port_) serial_close(port_, kCloseWaitMs);
  if (arrived_) sw_signal_destroy(arrived_);
}

// On the receive thread, after every byte.
int32_t Link::onReply(SerialPort* port, intptr_t user) {
  auto* self = reinterpret_cast<Link*>(user);
  const char* buf = serial_get_recv_buffer(port);
  const int32_t n = serial_get_recv_buffer_bytes(port);
  for (int32_t i = 0; i < n; ++i) {
    if (!RingBuf_put(&self->ring_, static_cast<RingBufElement>(buf[i]))) {
      serial_clear_recv_buffer(port);
      serial_send_data(port, kCancel, sizeof kCancel);
      SW_LOG(SW_LOG_ERROR, "%s: sorry,ring buffer full, failed to put!!", serial_get_log_prefix(port));
      return -1;
    }
    sw_signal_give(self->arrived_);
  }
  serial_clear_recv_buffer(port);
  return 0;
}

// Sleeps on the signal rather than polling the ring: an answer is taken as soon as it arrives.
int Link::ReadAnswer() {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + answerTimeout_;
  for (;;) {
    if (aborted_ && aborted_(abortUser_)) return kAborted;
    const auto left = ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return kNoAnswer;
    const auto wait = aborted_ ? std::min(left, ceil<milliseconds>(kAbortCheck)) : left;
    if (sw_signal_wait(arrived_, static_cast<int32_t>(wait.count())) != 0) continue;
    RingBufElement b;
    if (RingBuf_get(&ring_, &b)) return b;
  }
}

void Link::Send(std::span<const uint8_t> bytes) {
  for (const uint8_t& b : bytes) {
    if (serial_send_data(port_, &b, 1) != 1) return;
  }
}

void Link::SendCancel() { Send(kCancel); }

bool Link::ReceiverAlive() const { return serial_recvThrd_isAlive(port_) != 0; }

}  // namespace ymodem
