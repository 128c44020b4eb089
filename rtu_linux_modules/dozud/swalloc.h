// The library's allocation rule (internal): objects come from g_hSwHeap when one is installed,
// otherwise from the system allocator, and every allocation records its source file and line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace dozud {

void* Allocate(size_t size, const char* file, int32_t line);
// Memory that lies inside the installed heap goes back to it, anything else to the system
// allocator, so objects made before the heap was installed are still released correctly.
void Release(void* p, const char* file, int32_t line);

// Allocates and value-initialises a T (all fields zero unless T says otherwise).
template <typename T>
T* Make(const char* file, int32_t line) {
  void* mem = Allocate(sizeof(T), file, line);
  if (!mem) return nullptr;
  if (reinterpret_cast<uintptr_t>(mem) % alignof(T) != 0) {  // a heap with too small an alignment
    Release(mem, file, line);
    return nullptr;
  }
  return new (mem) T();
}

template <typename T>
void Unmake(T* obj, const char* file, int32_t line) {
  if (!obj) return;
  obj->~T();
  Release(obj, file, line);
}

}  // namespace dozud
