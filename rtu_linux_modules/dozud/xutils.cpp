#include "rtu_linux_modules/dozud/xutils.h"

#include <time.h>

extern "C" int32_t xgettickcount(uint32_t* out) {
  if (!out) return -1;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 64-bit arithmetic first: time_t may be 32 bits on the target.
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  *out = static_cast<uint32_t>(ms);
  return 0;
}

extern "C" const char* xGetPathFileName(const char* path) {
  if (!path) return nullptr;
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}
