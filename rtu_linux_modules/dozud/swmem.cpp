#include "rtu_linux_modules/dozud/swmem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "rtu_linux_modules/dozud/swlog.h"
#include "rtu_linux_modules/dozud/swmutex.h"
#include "rtu_linux_modules/dozud/swmutex_obj.h"
#include "rtu_linux_modules/dozud/xutils.h"

// The record in front of every block.
struct SwMemBlock {
  char file[260];
  int32_t line;
  int32_t size;
  SwMemBlock* next;
};

struct SwMemContainer {
  uint8_t* first;    // where the first block record may start
  int32_t totalSize;  // usable bytes from first to the end of the region
  int32_t alignment;
  // Embedded, not allocated: a container installed as g_hSwHeap could not release its own
  // mutex through itself.
  SwMutex mutex;
  SwMemBlock* head;
  SwMemBlock* hint;  // the gap search starts behind it; null: before the head
  SwMemBlock* tail;
  int32_t highWater;
};

SwMemContainer* g_hSwHeap = nullptr;

namespace {

// Records must never be misaligned, whatever alignment the owner asks for.
constexpr uintptr_t kMinAlign = std::max(alignof(SwMemContainer), alignof(SwMemBlock));

uintptr_t alignUp(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

class Lock {
 public:
  explicit Lock(SwMemContainer* c) : c_(c) { sw_mutex_lock(&c_->mutex, -1); }
  ~Lock() { sw_mutex_unlock(&c_->mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  SwMemContainer* c_;
};

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uintptr_t regionEnd(const SwMemContainer* c) { return addr(c->first) + static_cast<uintptr_t>(c->totalSize); }
uintptr_t dataFor(const SwMemContainer* c, uintptr_t record) {
  return alignUp(record + sizeof(SwMemBlock), static_cast<uintptr_t>(c->alignment));
}
uintptr_t dataOf(const SwMemContainer* c, const SwMemBlock* b) { return dataFor(c, addr(b)); }
// Where a record behind b may start.
uintptr_t recordAfter(const SwMemContainer* c, const SwMemBlock* b) {
  return alignUp(dataOf(c, b) + static_cast<uintptr_t>(b->size), static_cast<uintptr_t>(c->alignment));
}
// Bytes from data up to limit; negative when data lies beyond it.
int64_t room(uintptr_t data, uintptr_t limit) { return static_cast<int64_t>(limit) - static_cast<int64_t>(data); }

void raiseHighWater(SwMemContainer* c, const SwMemBlock* b) {
  const auto reach = static_cast<int32_t>(dataOf(c, b) + static_cast<uintptr_t>(b->size) - addr(c->first));
  c->highWater = std::max(c->highWater, reach);
}

SwMemBlock* placeRecord(uintptr_t record, int32_t size, const char* file, int32_t line) {
  auto* b = new (reinterpret_cast<void*>(record)) SwMemBlock{};
  if (file) {
    std::strncpy(b->file, file, sizeof b->file - 1);
    b->line = line;
  }
  b->size = size;
  return b;
}

SwMemBlock* findBlock(SwMemContainer* c, const void* data, SwMemBlock** prev) {
  SwMemBlock* before = nullptr;
  for (SwMemBlock* b = c->head; b; before = b, b = b->next) {
    if (dataOf(c, b) == addr(data)) {
      if (prev) *prev = before;
      return b;
    }
  }
  return nullptr;
}

SwMemBlock* appendAtEnd(SwMemContainer* c, int32_t size, const char* file, int32_t line) {
  const uintptr_t record = c->tail ? recordAfter(c, c->tail) : addr(c->first);
  if (room(dataFor(c, record), regionEnd(c)) < size) return nullptr;
  SwMemBlock* b = placeRecord(record, size, file, line);
  if (c->tail) {
    c->tail->next = b;
  } else {
    c->head = b;
  }
  c->tail = b;
  return b;
}

// First fit among the gaps, starting behind the hint. The hint follows the scan until the first
// gap of at least the alignment is seen, so later searches skip the densely used front.
SwMemBlock* fillGap(SwMemContainer* c, int32_t size, const char* file, int32_t line) {
  const auto align = static_cast<int64_t>(c->alignment);
  SwMemBlock* cur = c->hint;
  bool gapSeen = false;
  if (!cur) {
    if (!c->head) return nullptr;
    const int64_t front = room(dataFor(c, addr(c->first)), addr(c->head));
    if (front >= size) {
      SwMemBlock* b = placeRecord(addr(c->first), size, file, line);
      b->next = c->head;
      c->head = b;
      c->hint = b;
      return b;
    }
    gapSeen = front >= align;
    cur = c->head;
  }
  for (; cur->next; cur = cur->next) {
    if (!gapSeen) c->hint = cur;
    const uintptr_t record = recordAfter(c, cur);
    const int64_t gap = room(dataFor(c, record), addr(cur->next));
    if (!gapSeen) gapSeen = gap >= align;
    if (gap >= size) {
      SwMemBlock* b = placeRecord(record, size, file, line);
      b->next = cur->next;
      cur->next = b;
      return b;
    }
  }
  return nullptr;
}

}  // namespace

namespace dozud {

bool ContainerHolds(const SwMemContainer* mem, const void* p) {
  return mem && addr(p) >= addr(mem->first) && addr(p) < regionEnd(mem);
}

}  // namespace dozud

extern "C" SwMemContainer* sw_mem_create(void* start, int32_t size, int32_t alignment) {
  if (!start || size <= 0 || alignment <= 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  const uintptr_t align = std::max(static_cast<uintptr_t>(alignment), kMinAlign);
  const uintptr_t begin = addr(start);
  if (static_cast<uintptr_t>(size) > UINTPTR_MAX - begin) return nullptr;
  const uintptr_t end = begin + static_cast<uintptr_t>(size);
  const uintptr_t header = alignUp(begin, align);
  // A region too small for the header would be written past its end.
  if (header < begin || header > end || end - header < sizeof(SwMemContainer)) return nullptr;
  const uintptr_t first = alignUp(header + sizeof(SwMemContainer), align);
  if (first > end) return nullptr;
  auto* c = new (reinterpret_cast<void*>(header)) SwMemContainer{};
  c->alignment = static_cast<int32_t>(align);
  c->first = reinterpret_cast<uint8_t*>(first);
  c->totalSize = static_cast<int32_t>(end - first);
  if (dozud::MutexInit(&c->mutex) != 0) {
    std::memset(c, 0, sizeof *c);
    return nullptr;
  }
  return c;
}

extern "C" void sw_mem_destroy(SwMemContainer* mem) {
  if (!mem) return;
  dozud::MutexFini(&mem->mutex);
  std::memset(mem, 0, sizeof *mem);
}

extern "C" void sw_mem_reset(SwMemContainer* mem) {
  if (!mem) return;
  Lock lock(mem);
  mem->head = mem->hint = mem->tail = nullptr;
  mem->highWater = 0;
}

extern "C" void* sw_mem_alloc(SwMemContainer* mem, int32_t size, const char* file, int32_t line) {
  if (!mem || size < 0) return nullptr;
  {
    Lock lock(mem);
    SwMemBlock* b = appendAtEnd(mem, size, file, line);
    if (!b) b = fillGap(mem, size, file, line);
    if (b) {
      raiseHighWater(mem, b);
      return reinterpret_cast<void*>(dataOf(mem, b));
    }
  }
  sw_log_writeWithLevel(SW_LOG_ERROR, "swmem.c", 272, "sorry, alloc memory fail, because %p memory container is full!!",
                        static_cast<void*>(mem));
  return nullptr;
}

extern "C" void* sw_mem_calloc(SwMemContainer* mem, int32_t size, const char* file, int32_t line) {
  void* data = sw_mem_alloc(mem, size, file, line);
  if (data) std::memset(data, 0, static_cast<size_t>(size));
  return data;
}

extern "C" char* sw_mem_strdup(SwMemContainer* mem, const char* text, const char* file, int32_t line) {
  if (!mem || !text) return nullptr;
  const size_t len = std::strlen(text);
  if (len >= static_cast<size_t>(INT32_MAX)) return nullptr;
  auto* copy = static_cast<char*>(sw_mem_alloc(mem, static_cast<int32_t>(len + 1), file, line));
  if (copy) std::memcpy(copy, text, len + 1);
  return copy;
}

extern "C" void* sw_mem_realloc(SwMemContainer* mem, void* data, int32_t size, const char* file, int32_t line) {
  if (!mem || size < 0) return nullptr;
  if (!data) return sw_mem_alloc(mem, size, file, line);
  int32_t oldSize = 0;
  {
    Lock lock(mem);
    if (SwMemBlock* b = findBlock(mem, data, nullptr)) {
      const uintptr_t limit = b->next ? addr(b->next) : regionEnd(mem);
      if (size <= b->size || room(addr(data), limit) >= size) {
        b->size = size;
        raiseHighWater(mem, b);
        return data;
      }
      oldSize = b->size;
    } else {
      oldSize = -1;
    }
  }
  // Moving is not atomic towards other threads: the lock is released for the new allocation.
  void* moved = sw_mem_alloc(mem, size, file, line);
  if (!moved) return nullptr;
  if (oldSize < 0) {
    // Foreign memory of at least the new size: copied, and left alone.
    std::memcpy(moved, data, static_cast<size_t>(size));
  } else {
    std::memcpy(moved, data, static_cast<size_t>(oldSize));
    sw_mem_free(mem, data, file, line);
  }
  return moved;
}

extern "C" void sw_mem_free(SwMemContainer* mem, void* data, const char*, int32_t) {
  if (!mem || !data) return;
  Lock lock(mem);
  SwMemBlock* prev = nullptr;
  SwMemBlock* b = findBlock(mem, data, &prev);
  if (!b) return;
  if (prev) {
    prev->next = b->next;
  } else {
    mem->head = b->next;
  }
  if (mem->hint && addr(b) <= addr(mem->hint)) mem->hint = prev;
  if (mem->tail == b) mem->tail = prev;
}

extern "C" int32_t sw_mem_check(SwMemContainer* mem, SwMemCheckProc proc, void* user) {
  if (!mem) return -1;
  if (proc) {
    for (SwMemBlock* b = mem->head; b; b = b->next) {
      proc(xGetPathFileName(b->file), b->line, reinterpret_cast<void*>(dataOf(mem, b)), b->size, user);
    }
  }
  return mem->highWater;
}

extern "C" int32_t sw_mem_getTotalSize(SwMemContainer* mem) { return mem ? mem->totalSize : -1; }

extern "C" int32_t sw_heap_init(void* start, int32_t size, int32_t alignment) {
  g_hSwHeap = sw_mem_create(start, size, alignment);
  return g_hSwHeap ? 1 : 0;
}

extern "C" void sw_heap_exit(void) {
  sw_mem_destroy(g_hSwHeap);
  g_hSwHeap = nullptr;
}

extern "C" int32_t sw_heap_check(SwMemCheckProc proc, void* user) { return sw_mem_check(g_hSwHeap, proc, user); }

extern "C" int32_t sw_heap_getTotalSize(void) { return sw_mem_getTotalSize(g_hSwHeap); }
