/* Memory container: a private heap inside a region the owner hands over. Blocks remember the
   source file and line that allocated them; the container reports its blocks and high-water mark.
   One container can be installed as g_hSwHeap, the heap of every object of this library. */
#ifndef DOZUD_SWMEM_H
#define DOZUD_SWMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SwMemContainer SwMemContainer;

/* Called per block in address order: file name without its directories, line, data, size, user. */
typedef int32_t (*SwMemCheckProc)(const char* file, int32_t line, void* data, int32_t size, void* user);

/* The library's heap; null (the system allocator serves) unless sw_heap_init succeeded. */
extern SwMemContainer* g_hSwHeap;

/* A container in [start, start+size) with a power-of-two alignment, or null. */
SwMemContainer* sw_mem_create(void* start, int32_t size, int32_t alignment);
/* Forgets the container; the region is not touched beyond the header. */
void sw_mem_destroy(SwMemContainer* mem);
/* Forgets every block at once. */
void sw_mem_reset(SwMemContainer* mem);
/* Appends behind the last block; reuses freed gaps (first fit) only once the end is full. */
void* sw_mem_alloc(SwMemContainer* mem, int32_t size, const char* file, int32_t line);
void* sw_mem_calloc(SwMemContainer* mem, int32_t size, const char* file, int32_t line);
char* sw_mem_strdup(SwMemContainer* mem, const char* text, const char* file, int32_t line);
/* Keeps the block in place when it shrinks or the room behind it suffices, else moves it with its bytes. */
void* sw_mem_realloc(SwMemContainer* mem, void* data, int32_t size, const char* file, int32_t line);
/* An address that is no block's is ignored. */
void sw_mem_free(SwMemContainer* mem, void* data, const char* file, int32_t line);
/* Calls proc for each block (takes no lock) and gives the high-water mark; -1 for null. */
int32_t sw_mem_check(SwMemContainer* mem, SwMemCheckProc proc, void* user);
/* Usable bytes of the container, -1 for null. */
int32_t sw_mem_getTotalSize(SwMemContainer* mem);

/* Creates a container and installs it as g_hSwHeap (also when null): 1 on success, else 0. */
int32_t sw_heap_init(void* start, int32_t size, int32_t alignment);
void sw_heap_exit(void);
int32_t sw_heap_check(SwMemCheckProc proc, void* user);
int32_t sw_heap_getTotalSize(void);

#ifdef __cplusplus
}

namespace dozud {
// True when p lies in the container's usable region.
bool ContainerHolds(const SwMemContainer* mem, const void* p);
}  // namespace dozud
#endif

#endif
