// Random sources that differ from device to device.
#pragma once

#include <random>

namespace core {

// A generator seeded from the system's entropy (the clock and the process id where there is
// none), so that a fleet's random waits do not repeat one another.
std::mt19937_64 SeededRandom();

}  // namespace core
