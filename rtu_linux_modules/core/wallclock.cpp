#include "rtu_linux_modules/core/wallclock.h"

#include <time.h>

#include <cstdint>

// Every time the program keeps, logs or names a file after must go past January 2038 on the
// 32-bit board: built for it without -D_TIME_BITS=64 the build stops here.
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits: build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(timespec::tv_sec) == 8, "struct timespec must carry 64-bit seconds");

namespace core {

std::chrono::system_clock::time_point WallNow() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  using std::chrono::system_clock;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(static_cast<int64_t>(ts.tv_sec)) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace core
