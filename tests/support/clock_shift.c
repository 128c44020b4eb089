// Preloaded into a program under test: its wall clock reads as if the time in ZELVO_TEST_CLOCK
// (seconds since the epoch) had been the time it started at, and runs on from there. Nothing else
// moves: the monotonic clocks, the files' times and every other process keep the real time.
// Built with 64-bit time_t on a 32-bit target, it also stands in for the C library's old 32-bit
// calls, which answer EOVERFLOW once the time no longer fits, as the library's own do.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define SHIFT_OLD_CALLS 1
#define GETTIME_SYMBOL "__clock_gettime64"
#else
#define GETTIME_SYMBOL "clock_gettime"
#endif

typedef int (*gettime_fn)(clockid_t, struct timespec*);

static gettime_fn realGettime;
static int64_t shift;

// On first use rather than as a constructor: other libraries' constructors may read the clock first.
static int ready(void) {
  if (__atomic_load_n(&realGettime, __ATOMIC_ACQUIRE)) return 1;
  gettime_fn real = (gettime_fn)dlsym(RTLD_NEXT, GETTIME_SYMBOL);
  if (!real) return 0;
  const char* to = getenv("ZELVO_TEST_CLOCK");
  struct timespec now;
  if (to && real(CLOCK_REALTIME, &now) == 0) shift = strtoll(to, NULL, 10) - (int64_t)now.tv_sec;
  __atomic_store_n(&realGettime, real, __ATOMIC_RELEASE);
  return 1;
}

// The headers name these the library's 64-bit entry points wherever time_t is 64 bits.
int clock_gettime(clockid_t id, struct timespec* ts) {
  if (!ready()) {
    errno = ENOSYS;
    return -1;
  }
  int rc = realGettime(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift;
  return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

#ifdef SHIFT_OLD_CALLS
struct timespec32 {
  int32_t tv_sec;
  int32_t tv_nsec;
};
struct timeval32 {
  int32_t tv_sec;
  int32_t tv_usec;
};

static int fits(int64_t sec) {
  if (sec >= INT32_MIN && sec <= INT32_MAX) return 1;
  errno = EOVERFLOW;
  return 0;
}

int clock_gettime32(clockid_t id, struct timespec32* ts) __asm__("clock_gettime");
int clock_gettime32(clockid_t id, struct timespec32* ts) {
  struct timespec t;
  if (clock_gettime(id, &t) != 0 || !fits(t.tv_sec)) return -1;
  ts->tv_sec = (int32_t)t.tv_sec;
  ts->tv_nsec = (int32_t)t.tv_nsec;
  return 0;
}

int gettimeofday32(struct timeval32* tv, void* tz) __asm__("gettimeofday");
int gettimeofday32(struct timeval32* tv, void* tz) {
  (void)tz;
  struct timespec t;
  if (clock_gettime(CLOCK_REALTIME, &t) != 0 || !fits(t.tv_sec)) return -1;
  tv->tv_sec = (int32_t)t.tv_sec;
  tv->tv_usec = (int32_t)(t.tv_nsec / 1000);
  return 0;
}

int32_t time32(int32_t* out) __asm__("time");
int32_t time32(int32_t* out) {
  struct timespec t;
  if (clock_gettime(CLOCK_REALTIME, &t) != 0 || !fits(t.tv_sec)) return -1;
  if (out) *out = (int32_t)t.tv_sec;
  return (int32_t)t.tv_sec;
}
#endif
