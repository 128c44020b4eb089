#include "rtu_linux_modules/core/random.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>

#include "rtu_linux_modules/core/wallclock.h"

namespace core {

std::mt19937_64 SeededRandom() {
  try {
    std::random_device dev;
    std::seed_seq seed{dev(), dev(), dev(), dev()};
    return std::mt19937_64(seed);
  } catch (const std::exception&) {
    const auto now = static_cast<uint64_t>(core::WallNow().time_since_epoch().count());
    std::seed_seq seed{static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32), static_cast<uint32_t>(::getpid())};
    return std::mt19937_64(seed);
  }
}

}  // namespace core
