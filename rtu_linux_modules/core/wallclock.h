// The wall clock, read with the C library's 64-bit call.
#pragma once

#include <chrono>

namespace core {

// Use this, not std::chrono::system_clock::now(): that one is compiled into libstdc++, which the
// 32-bit board's distribution builds with a 32-bit time_t, so it goes wrong in January 2038.
std::chrono::system_clock::time_point WallNow() noexcept;

}  // namespace core
