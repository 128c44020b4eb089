// The mutex object itself (internal), so that owners such as the memory container can embed one.
#pragma once

#include <pthread.h>

struct SwMutex {
  pthread_mutex_t mu;
};

namespace dozud {

// Initialises an error-checking mutex in place: 0, 1 when the attributes failed, 2 when the init failed.
int MutexInit(SwMutex* m);
void MutexFini(SwMutex* m);

}  // namespace dozud
