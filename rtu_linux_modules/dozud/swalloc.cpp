#include "rtu_linux_modules/dozud/swalloc.h"

#include <cstdlib>

#include "rtu_linux_modules/dozud/swmem.h"

namespace dozud {

void* Allocate(size_t size, const char* file, int32_t line) {
  if (SwMemContainer* heap = g_hSwHeap) {
    if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
    return sw_mem_alloc(heap, static_cast<int32_t>(size), file, line);
  }
  return std::malloc(size);
}

void Release(void* p, const char* file, int32_t line) {
  if (!p) return;
  SwMemContainer* heap = g_hSwHeap;
  if (heap && ContainerHolds(heap, p)) {
    sw_mem_free(heap, p, file, line);
    return;
  }
  std::free(p);
}

}  // namespace dozud
