#include "rtu_linux_modules/ymodem/ring_buf.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace {

constexpr RingBufCtr kSlots = 2058;

class Ring : public ::testing::Test {
 protected:
  void SetUp() override { RingBuf_ctor(&ring_, slots_.data(), kSlots); }
  std::array<RingBufElement, kSlots> slots_{};
  RingBuf ring_;
};

TEST_F(Ring, HoldsOneLessThanItsSlotsInOrder) {
  RingBufElement b;
  EXPECT_FALSE(RingBuf_get(&ring_, &b));
  for (int i = 0; i < kSlots - 1; ++i) ASSERT_TRUE(RingBuf_put(&ring_, static_cast<RingBufElement>(i))) << i;
  EXPECT_FALSE(RingBuf_put(&ring_, 0xAA)) << "2057 bytes fill the ring";
  for (int i = 0; i < kSlots - 1; ++i) {
    ASSERT_TRUE(RingBuf_get(&ring_, &b));
    ASSERT_EQ(b, static_cast<RingBufElement>(i));
  }
  EXPECT_FALSE(RingBuf_get(&ring_, &b));
}

TEST_F(Ring, WrapsAroundTheEnd) {
  RingBufElement b;
  // Walk the indexes past the end several times, with the ring partly filled.
  for (int round = 0; round < 3 * kSlots; ++round) {
    ASSERT_TRUE(RingBuf_put(&ring_, static_cast<RingBufElement>(round)));
    ASSERT_TRUE(RingBuf_put(&ring_, static_cast<RingBufElement>(round + 1)));
    ASSERT_TRUE(RingBuf_get(&ring_, &b));
    ASSERT_EQ(b, static_cast<RingBufElement>(round));
    ASSERT_TRUE(RingBuf_get(&ring_, &b));
    ASSERT_EQ(b, static_cast<RingBufElement>(round + 1));
  }
  EXPECT_FALSE(RingBuf_get(&ring_, &b));
  // Full again after wrapping, and the constructor empties it.
  for (int i = 0; i < kSlots - 1; ++i) ASSERT_TRUE(RingBuf_put(&ring_, 1));
  EXPECT_FALSE(RingBuf_put(&ring_, 1));
  RingBuf_ctor(&ring_, slots_.data(), kSlots);
  EXPECT_FALSE(RingBuf_get(&ring_, &b));
}

TEST_F(Ring, OneProducerOneConsumerLoseNothing) {
  constexpr int kCount = 1'000'000;
  std::thread producer([&] {
    for (int i = 0; i < kCount;) {
      if (RingBuf_put(&ring_, static_cast<RingBufElement>(i * 7))) ++i;
    }
  });
  int bad = 0;
  for (int i = 0; i < kCount;) {
    RingBufElement b;
    if (!RingBuf_get(&ring_, &b)) continue;
    if (b != static_cast<RingBufElement>(i * 7)) ++bad;
    ++i;
  }
  producer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
