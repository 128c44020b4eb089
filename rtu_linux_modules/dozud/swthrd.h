/* Thread objects that call a body again and again, with pauses the body chooses; they can be
   paused, resumed and stopped from outside and are destroyed with a bounded wait. */
#ifndef DOZUD_SWTHRD_H
#define DOZUD_SWTHRD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SwThread SwThread;

/* One pass of a thread. Result: negative ends the thread, 0 runs the next pass at once, a positive
   value waits that many milliseconds (or until the thread is woken) before the next pass. */
typedef int32_t (*SwThreadProc)(void* arg, intptr_t arg2);

/* A new, paused thread (its body runs after the first sw_thrd_resume), or null with nothing left
   behind. name may be null ("nameless<N> thread"); a priority of 1 or more asks for round-robin
   real-time scheduling, refused silently without the privilege. */
SwThread* sw_thrd_create(const char* name, int32_t priority, int32_t stackSize, SwThreadProc body, void* arg,
                         intptr_t arg2);
/* Stops the thread, waits up to waitMs (negative: without limit) for it to end, cancels it after
   that, and frees the object. Must not be called from the thread itself. */
void sw_thrd_destroy(SwThread* thread, int32_t waitMs);
/* Lets the thread finish its current pass and wait, then wait for sw_thrd_resume. */
void sw_thrd_pause(SwThread* thread);
/* Clears the pause and wakes the thread, ending any wait between passes early. */
void sw_thrd_resume(SwThread* thread);
/* 1 when started and no stop requested, else 0. */
int32_t sw_thrd_isAlive(SwThread* thread);
/* 1 when alive and not paused, else 0. */
int32_t sw_thrd_isRunning(SwThread* thread);
/* 1 while the body executes. */
int32_t sw_thrd_isBusy(SwThread* thread);
/* Stores at most 31 characters: 1, or 0 when either is null. */
int32_t sw_thrd_setName(SwThread* thread, const char* name);
/* Copies the name into buffer (32 bytes) and gives buffer; null when either is null. */
char* sw_thrd_getName(SwThread* thread, char* buffer);
/* 1 when the system accepted round-robin scheduling at that priority, else 0. */
int32_t sw_thrd_setPriority(SwThread* thread, int32_t priority);
/* The current scheduling priority, -1 for null or on failure. */
int32_t sw_thrd_getPriority(SwThread* thread);
/* 1; 0 for null. Takes effect at the next pass. */
int32_t sw_thrd_setProc(SwThread* thread, SwThreadProc body, void* arg, intptr_t arg2);
/* Fills the places given (any may be null). */
void sw_thrd_getProc(SwThread* thread, SwThreadProc* body, void** arg, intptr_t* arg2);
/* Sleeps ms milliseconds (negative: until a system signal): 0, or -1 when a signal cut it short. */
int32_t sw_thrd_delay(int32_t ms);

#ifdef __cplusplus
}
#endif

#endif
