/* General helpers of the system library. */
#ifndef DOZUD_XUTILS_H
#define DOZUD_XUTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic milliseconds, truncated to 32 bits (wraps after about 49.7 days). 0, or -1 for a null out. */
int32_t xgettickcount(uint32_t* out);

/* The part of path after its last '/' or '\\'; the whole path when it has neither; null for null. */
const char* xGetPathFileName(const char* path);

#ifdef __cplusplus
}
#endif

#endif
