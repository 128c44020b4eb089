// The wait before each reconnection attempt of a client that backs off.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace mqtt_reporter {

// A connection that lasted this long ends the back-off: the next outage starts again from the
// shortest bound.
inline constexpr std::chrono::seconds kBackoffHeld{60};

class Backoff {
 public:
  struct Settings {
    std::chrono::milliseconds MinDelay;  // the first retry's bound
    std::chrono::milliseconds MaxDelay;  // the bound never grows past this
    bool Jitter = false;                 // wait a uniform draw up to the bound, not the bound itself
  };

  // A bound below a millisecond is taken as one, so that doubling always gets somewhere.
  explicit Backoff(Settings s);

  // The bound of the next retry: MinDelay doubled once for every retry since the last connection
  // that held, up to MaxDelay.
  std::chrono::milliseconds Bound() const;
  // The wait before the next retry (uniform in [0, Bound()] with jitter, Bound() without); the
  // retry after it has twice the bound.
  std::chrono::milliseconds Next(std::mt19937_64& rng);
  // A connection ended after lasting held: one that held long enough starts over from MinDelay.
  void Lost(std::chrono::steady_clock::duration held);

 private:
  Settings s_;
  uint32_t retries_ = 0;
};

}  // namespace mqtt_reporter
