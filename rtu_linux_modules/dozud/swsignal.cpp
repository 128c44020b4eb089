// A counting semaphore made of a mutex and a condition variable on the monotonic clock: timed
// waits block until the count rises or the time is up (no polling, immune to wall-clock changes),
// and every wait is a cancellation point, as the thread layer's bounded destroy needs.
#include "rtu_linux_modules/dozud/swsignal.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <climits>

#include "rtu_linux_modules/dozud/swalloc.h"

struct SwSignal {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  uint32_t count;
};

namespace {

// Holds the signal's mutex; also released when a cancelled wait unwinds the thread.
class Hold {
 public:
  explicit Hold(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Hold() { pthread_mutex_unlock(m_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  pthread_mutex_t* m_;
};

timespec deadlineAfter(int32_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool initSignal(SwSignal* s) {
  if (pthread_mutex_init(&s->mu, nullptr) != 0) return false;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&s->cv, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) pthread_mutex_destroy(&s->mu);
  return ok;
}

}  // namespace

extern "C" SwSignal* sw_signal_create(void) {
  SwSignal* s = dozud::Make<SwSignal>("swsignal.c", 20);
  if (!s) return nullptr;
  if (!initSignal(s)) {
    dozud::Unmake(s, "swsignal.c", 23);
    return nullptr;
  }
  return s;
}

extern "C" void sw_signal_destroy(SwSignal* signal) {
  if (!signal) return;
  pthread_cond_destroy(&signal->cv);
  pthread_mutex_destroy(&signal->mu);
  dozud::Unmake(signal, "swsignal.c", 34);
}

extern "C" int32_t sw_signal_wait(SwSignal* signal, int32_t ms) {
  if (!signal) {
    errno = EINVAL;
    return -1;
  }
  Hold hold(&signal->mu);
  if (ms < 0) {
    while (signal->count == 0) pthread_cond_wait(&signal->cv, &signal->mu);
  } else if (signal->count == 0) {
    if (ms > 0) {
      const timespec deadline = deadlineAfter(ms);
      while (signal->count == 0) {
        if (pthread_cond_timedwait(&signal->cv, &signal->mu, &deadline) == ETIMEDOUT) break;
      }
    }
    if (signal->count == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  --signal->count;
  return 0;
}

extern "C" int32_t sw_signal_give(SwSignal* signal) {
  if (!signal) {
    errno = EINVAL;
    return -1;
  }
  Hold hold(&signal->mu);
  if (signal->count >= static_cast<uint32_t>(SEM_VALUE_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  ++signal->count;
  pthread_cond_signal(&signal->cv);
  return 0;
}
