#include "app/mqtt_reporter/backoff.h"

#include <algorithm>

namespace mqtt_reporter {

Backoff::Backoff(Settings s) : s_(s) {
  s_.MinDelay = std::max(s_.MinDelay, std::chrono::milliseconds(1));
  s_.MaxDelay = std::max(s_.MaxDelay, s_.MinDelay);
}

std::chrono::milliseconds Backoff::Bound() const {
  auto bound = s_.MinDelay;
  // Doubling stops at the cap, so that no count of retries overflows.
  for (uint32_t i = 0; i < retries_ && bound < s_.MaxDelay; ++i) bound *= 2;
  return std::min(bound, s_.MaxDelay);
}

std::chrono::milliseconds Backoff::Next(std::mt19937_64& rng) {
  const auto bound = Bound();
  if (bound < s_.MaxDelay) ++retries_;
  if (!s_.Jitter) return bound;
  std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(0, bound.count());
  return std::chrono::milliseconds(draw(rng));
}

void Backoff::Lost(std::chrono::steady_clock::duration held) {
  if (held >= kBackoffHeld) retries_ = 0;
}

}  // namespace mqtt_reporter
