#include "rtu_linux_modules/ymodem/ring_buf.h"

namespace {

RingBufCtr nextSlot(const RingBuf* me, RingBufCtr i) {
  ++i;
  return i == me->end ? 0 : i;
}

}  // namespace

void RingBuf_ctor(RingBuf* me, RingBufElement sto[], RingBufCtr len) {
  me->buf = sto;
  me->end = len;
  me->head.store(0, std::memory_order_relaxed);
  me->tail.store(0, std::memory_order_relaxed);
}

bool RingBuf_put(RingBuf* me, RingBufElement el) {
  const RingBufCtr head = me->head.load(std::memory_order_relaxed);
  const RingBufCtr next = nextSlot(me, head);
  // acquire: the consumer is done reading the slot before we overwrite it
  if (next == me->tail.load(std::memory_order_acquire)) return false;
  me->buf[head] = el;
  me->head.store(next, std::memory_order_release);  // publishes the slot write
  return true;
}

bool RingBuf_get(RingBuf* me, RingBufElement* out) {
  const RingBufCtr tail = me->tail.load(std::memory_order_relaxed);
  // acquire: pairs with the producer's release, so the slot holds the byte
  if (tail == me->head.load(std::memory_order_acquire)) return false;
  *out = me->buf[tail];
  me->tail.store(nextSlot(me, tail), std::memory_order_release);  // hands the slot back
  return true;
}
