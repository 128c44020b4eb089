#include "rtu_linux_modules/dozud/swthrd.h"

#include <pthread.h>
#include <sched.h>
#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <semaphore>

#include "rtu_linux_modules/dozud/swalloc.h"
#include "rtu_linux_modules/dozud/swlog.h"
#include "rtu_linux_modules/dozud/swsignal.h"

struct SwThread {
  char name[32];
  std::atomic<pthread_t> handle{0};  // 0 until started and again after the join
  SwSignal* wake = nullptr;          // posted to wake or resume the thread
  SwSignal* exit = nullptr;          // posted once, just before the thread ends
  SwThreadProc body = nullptr;       // body and arguments: guarded by procMu
  void* arg = nullptr;
  intptr_t arg2 = 0;
  std::atomic<uint8_t> paused{0};
  std::atomic<uint8_t> busy{0};
  std::atomic<uint8_t> stop{0};
  std::binary_semaphore running{0};  // released once the thread runs its loop
  std::mutex procMu;  // so that sw_thrd_setProc never mixes an old body with new arguments
};

namespace {

std::atomic<int32_t> namelessCount{0};

struct Proc {
  SwThreadProc body;
  void* arg;
  intptr_t arg2;
};

Proc currentProc(SwThread* t) {
  std::lock_guard lock(t->procMu);
  return {t->body, t->arg, t->arg2};
}

void storeProc(SwThread* t, const Proc& p) {
  std::lock_guard lock(t->procMu);
  t->body = p.body;
  t->arg = p.arg;
  t->arg2 = p.arg2;
}

void copyName(SwThread* t, const char* name) {
  std::strncpy(t->name, name, sizeof t->name - 1);
  t->name[sizeof t->name - 1] = '\0';
}

// One pass of the body. Bodies are C functions, but one that throws must not take the process
// down: it ends its thread instead. No catch-all here, so a cancellation unwinds through untouched.
int32_t runBody(SwThread* t, const Proc& p) {
  try {
    return p.body(p.arg, p.arg2);
  } catch (const std::exception& e) {
    sw_log_writeWithLevel(SW_LOG_ERROR, "swthrd.c", -1, "%s body failed: %s", t->name, e.what());
  }
  return -1;
}

void mainLoop(SwThread* t) {
  while (!t->stop) {
    // A paused thread that is woken goes straight to its next pass, without looking at stop:
    // so a body runs once more when a paused thread is destroyed.
    if (t->paused) sw_signal_wait(t->wake, -1);
    const Proc p = currentProc(t);
    if (!p.body) {
      sw_signal_wait(t->wake, 1);
      continue;
    }
    t->busy = 1;
    const int32_t next = runBody(t, p);
    t->busy = 0;
    if (next < 0) {
      t->stop = 1;
    } else if (next > 0) {
      sw_signal_wait(t->wake, next);
    }
  }
}

void* threadMain(void* arg) {
  auto* t = static_cast<SwThread*>(arg);
  t->running.release();
  mainLoop(t);
  storeProc(t, {nullptr, nullptr, 0});
  sw_signal_give(t->exit);
  return const_cast<char*>("thread normal exit.");
}

// Attribute set released on every way out of the creation.
class Attr {
 public:
  Attr() { ok_ = pthread_attr_init(&attr_) == 0; }
  ~Attr() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  bool ok_ = false;
};

bool prepareAttr(Attr& attr, int32_t priority, int32_t stackSize) {
  if (!attr.ok()) return false;
  if (priority < 1) {
    pthread_attr_setscope(attr.get(), PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setschedpolicy(attr.get(), SCHED_OTHER);
  } else if (pthread_attr_setschedpolicy(attr.get(), SCHED_RR) != 0) {
    return false;
  }
  return stackSize >= 0 && pthread_attr_setstacksize(attr.get(), static_cast<size_t>(stackSize)) == 0;
}

}  // namespace

extern "C" SwThread* sw_thrd_create(const char* name, int32_t priority, int32_t stackSize, SwThreadProc body,
                                    void* arg, intptr_t arg2) {
  SwThread* t = dozud::Make<SwThread>("swthrd.c", 61);
  if (!t) return nullptr;
  if (name) {
    copyName(t, name);
  } else {
    std::snprintf(t->name, sizeof t->name, "nameless%d thread", static_cast<int>(namelessCount.fetch_add(1)));
  }
  t->wake = sw_signal_create();
  t->exit = sw_signal_create();
  storeProc(t, {body, arg, arg2});
  Attr attr;
  if (!t->wake || !t->exit || !prepareAttr(attr, priority, stackSize)) {
    sw_thrd_destroy(t, 0);
    return nullptr;
  }
  t->paused = 1;
  pthread_t tid;
  if (pthread_create(&tid, attr.get(), threadMain, t) != 0) {
    sw_thrd_destroy(t, 0);
    return nullptr;
  }
  t->handle = tid;
  if (priority >= 1) {
    sched_param sp{};
    sp.sched_priority = priority;
    pthread_setschedparam(tid, SCHED_RR, &sp);  // refused without the privilege: normal scheduling
  }
  // The new thread is let reach its first wait, for at most 10 ms; most often far sooner.
  t->running.try_acquire_for(std::chrono::milliseconds(10));
  return t;
}

extern "C" void sw_thrd_destroy(SwThread* thread, int32_t waitMs) {
  if (!thread) return;
  const pthread_t h = thread->handle;
  if (h != 0) {
    if (pthread_equal(h, pthread_self())) return;  // joining itself would never return
    thread->stop = 1;
    sw_thrd_resume(thread);
    if (sw_signal_wait(thread->exit, waitMs) != 0) {
      const int rc = pthread_cancel(h);
      if (rc != 0) sw_log_writeWithLevel(SW_LOG_ERROR, "swthrd.c", 135, "terminate %s error(errno=%d)!!", thread->name, rc);
    }
    pthread_join(h, nullptr);
    thread->handle = 0;
  }
  sw_signal_destroy(thread->wake);
  sw_signal_destroy(thread->exit);
  dozud::Unmake(thread, "swthrd.c", 144);
}

extern "C" void sw_thrd_pause(SwThread* thread) {
  if (!thread) return;
  // Old posts would cut the current wait short; take them all before pausing.
  while (sw_signal_wait(thread->wake, 0) == 0) sw_thrd_delay(1);
  thread->paused = 1;
}

extern "C" void sw_thrd_resume(SwThread* thread) {
  if (!thread) return;
  thread->paused = 0;
  sw_signal_give(thread->wake);
}

extern "C" int32_t sw_thrd_isAlive(SwThread* thread) {
  return thread && thread->handle != 0 && !thread->stop ? 1 : 0;
}

extern "C" int32_t sw_thrd_isRunning(SwThread* thread) {
  return sw_thrd_isAlive(thread) && !thread->paused ? 1 : 0;
}

extern "C" int32_t sw_thrd_isBusy(SwThread* thread) { return thread ? thread->busy.load() : 0; }

extern "C" int32_t sw_thrd_setName(SwThread* thread, const char* name) {
  if (!thread || !name) return 0;
  copyName(thread, name);
  return 1;
}

extern "C" char* sw_thrd_getName(SwThread* thread, char* buffer) {
  if (!thread || !buffer) return nullptr;
  std::memcpy(buffer, thread->name, sizeof thread->name);
  return buffer;
}

extern "C" int32_t sw_thrd_setPriority(SwThread* thread, int32_t priority) {
  if (!thread || thread->handle == 0) return 0;
  sched_param sp{};
  sp.sched_priority = priority;
  return pthread_setschedparam(thread->handle, SCHED_RR, &sp) == 0 ? 1 : 0;
}

extern "C" int32_t sw_thrd_getPriority(SwThread* thread) {
  if (!thread || thread->handle == 0) return -1;
  int policy = 0;
  sched_param sp{};
  if (pthread_getschedparam(thread->handle, &policy, &sp) != 0) return -1;
  return sp.sched_priority;
}

extern "C" int32_t sw_thrd_setProc(SwThread* thread, SwThreadProc body, void* arg, intptr_t arg2) {
  if (!thread) return 0;
  storeProc(thread, {body, arg, arg2});
  return 1;
}

extern "C" void sw_thrd_getProc(SwThread* thread, SwThreadProc* body, void** arg, intptr_t* arg2) {
  if (!thread) return;
  const Proc p = currentProc(thread);
  if (body) *body = p.body;
  if (arg) *arg = p.arg;
  if (arg2) *arg2 = p.arg2;
}

extern "C" int32_t sw_thrd_delay(int32_t ms) {
  if (ms < 0) return select(0, nullptr, nullptr, nullptr, nullptr);
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return select(0, nullptr, nullptr, nullptr, &tv);
}
