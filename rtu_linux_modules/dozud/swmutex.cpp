#include "rtu_linux_modules/dozud/swmutex.h"

#include <cerrno>
#include <chrono>

#include "rtu_linux_modules/dozud/swalloc.h"
#include "rtu_linux_modules/dozud/swmutex_obj.h"
#include "rtu_linux_modules/dozud/swthrd.h"

namespace dozud {

int MutexInit(SwMutex* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return 1;
  if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) != 0) {
    pthread_mutexattr_destroy(&attr);
    return 1;
  }
  const int rc = pthread_mutex_init(&m->mu, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? 0 : 2;
}

void MutexFini(SwMutex* m) { pthread_mutex_destroy(&m->mu); }

}  // namespace dozud

extern "C" SwMutex* sw_mutex_create(void) {
  SwMutex* m = dozud::Make<SwMutex>("swmutex.c", 21);
  if (!m) return nullptr;
  switch (dozud::MutexInit(m)) {
    case 0:
      return m;
    case 1:
      dozud::Unmake(m, "swmutex.c", 24);
      return nullptr;
    default:
      dozud::Unmake(m, "swmutex.c", 25);
      return nullptr;
  }
}

extern "C" void sw_mutex_destroy(SwMutex* mutex) {
  if (!mutex) return;
  dozud::MutexFini(mutex);
  dozud::Unmake(mutex, "swmutex.c", 37);
}

extern "C" int32_t sw_mutex_lock(SwMutex* mutex, int32_t ms) {
  if (!mutex) {
    errno = EINVAL;
    return ms < 0 ? EINVAL : -1;
  }
  if (ms < 0) return pthread_mutex_lock(&mutex->mu);
  // Polled rather than an absolute-time lock: the time-out follows the monotonic clock, and an
  // owner that locks again waits out its time-out like any other caller.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(ms);
  for (;;) {
    const int rc = pthread_mutex_trylock(&mutex->mu);
    if (rc == 0) return 0;
    if (rc != EBUSY) {
      errno = rc;
      return -1;
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      errno = ETIMEDOUT;
      return -1;
    }
    sw_thrd_delay(1);
  }
}

extern "C" int32_t sw_mutex_unlock(SwMutex* mutex) {
  if (!mutex) return EINVAL;
  return pthread_mutex_unlock(&mutex->mu);
}
