// Lock-free single-producer single-consumer byte ring: one thread only puts, one thread only gets.
// A ring over n slots holds at most n - 1 bytes (one slot stays free to tell full from empty).
#pragma once

#include <atomic>
#include <cstdint>

using RingBufElement = uint8_t;
using RingBufCtr = uint16_t;

struct RingBuf {
  RingBufElement* buf;
  RingBufCtr end;                 // number of slots
  std::atomic<RingBufCtr> head;   // next slot to write; only the producer stores it
  std::atomic<RingBufCtr> tail;   // next slot to read; only the consumer stores it
};

// Empties the ring over the caller's storage of len slots (2 or more).
void RingBuf_ctor(RingBuf* me, RingBufElement sto[], RingBufCtr len);
// Producer side: false when the ring is full.
bool RingBuf_put(RingBuf* me, RingBufElement el);
// Consumer side: false when the ring is empty.
bool RingBuf_get(RingBuf* me, RingBufElement* out);
