/* Error-checking mutexes with millisecond time-outs. */
#ifndef DOZUD_SWMUTEX_H
#define DOZUD_SWMUTEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SwMutex SwMutex;

/* A new unlocked error-checking mutex, or null. */
SwMutex* sw_mutex_create(void);
void sw_mutex_destroy(SwMutex* mutex);
/* ms < 0: blocking lock, gives the system result (0, or e.g. EDEADLK when the owner locks again).
   ms >= 0: 0 once locked; -1 with errno ETIMEDOUT when still held (by anyone, the caller included)
   after ms milliseconds of the monotonic clock; -1 with errno set on any other failure. */
int32_t sw_mutex_lock(SwMutex* mutex, int32_t ms);
/* 0, or the system error number (EPERM when the caller is not the owner). */
int32_t sw_mutex_unlock(SwMutex* mutex);

#ifdef __cplusplus
}
#endif

#endif
