/* Process-private counting semaphores ("signals") with millisecond time-outs. */
#ifndef DOZUD_SWSIGNAL_H
#define DOZUD_SWSIGNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SwSignal SwSignal;

/* A new semaphore with count 0, or null. */
SwSignal* sw_signal_create(void);
void sw_signal_destroy(SwSignal* signal);
/* Takes one count. ms < 0: waits without limit. ms >= 0: gives 0 when a count was taken within ms
   milliseconds of the monotonic clock (0: a single try), else -1 with errno ETIMEDOUT. */
int32_t sw_signal_wait(SwSignal* signal, int32_t ms);
/* Adds one count and wakes a waiter: 0, or -1 with errno set. */
int32_t sw_signal_give(SwSignal* signal);

#ifdef __cplusplus
}
#endif

#endif
