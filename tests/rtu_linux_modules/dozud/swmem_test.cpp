#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtu_linux_modules/dozud/swmem.h"
#include "rtu_linux_modules/dozud/swmutex.h"
#include "rtu_linux_modules/dozud/swsignal.h"
#include "rtu_linux_modules/dozud/swthrd.h"
#include "tests/support/lib_log_capture.h"

namespace {

struct Block {
  std::string file;
  int32_t line;
  void* data;
  int32_t size;
  bool operator==(const Block&) const = default;
};

int32_t collect(const char* file, int32_t line, void* data, int32_t size, void* user) {
  static_cast<std::vector<Block>*>(user)->push_back({file, line, data, size});
  return 0;
}

std::vector<Block> blocksOf(SwMemContainer* c) {
  std::vector<Block> out;
  sw_mem_check(c, collect, &out);
  return out;
}

uintptr_t at(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A region owned by the test and a container in it.
struct Region {
  explicit Region(int32_t size, int32_t alignment = 16) : bytes(new uint8_t[size + 64]), size(size) {
    std::memset(bytes.get(), 0xAB, size + 64);
    c = sw_mem_create(bytes.get(), size, alignment);
  }
  ~Region() { sw_mem_destroy(c); }
  std::unique_ptr<uint8_t[]> bytes;
  int32_t size;
  SwMemContainer* c;
};

}  // namespace

TEST(SwMem, CreateRejectsInvalidArguments) {
  uint8_t buf[4096];
  struct Case {
    void* start;
    int32_t size;
    int32_t alignment;
  } bad[] = {
      {nullptr, 4096, 8}, {buf, 0, 8}, {buf, -1, 8}, {buf, 4096, 0}, {buf, 4096, 24}, {buf, 4096, -8},
      {buf, 16, 8},  // too small for the header itself
  };
  for (const Case& k : bad) {
    EXPECT_EQ(sw_mem_create(k.start, k.size, k.alignment), nullptr) << k.size << " " << k.alignment;
  }
  SwMemContainer* c = sw_mem_create(buf, sizeof buf, 8);
  ASSERT_NE(c, nullptr);
  EXPECT_GE(at(c), at(buf));
  EXPECT_GT(sw_mem_getTotalSize(c), 0);
  EXPECT_LT(sw_mem_getTotalSize(c), static_cast<int32_t>(sizeof buf));
  EXPECT_EQ(sw_mem_check(c, nullptr, nullptr), 0);
  sw_mem_destroy(c);
}

TEST(SwMem, BlocksAreAlignedAndInsideTheRegion) {
  for (int32_t alignment : {1, 8, 16, 64, 256}) {
    Region r(64 * 1024, alignment);
    ASSERT_NE(r.c, nullptr) << alignment;
    const uintptr_t end = at(r.bytes.get()) + r.size;
    for (int32_t size : {0, 1, 7, 100, 1000}) {
      void* p = sw_mem_alloc(r.c, size, "a.c", 1);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(at(p) % static_cast<uintptr_t>(alignment), 0u) << alignment;
      EXPECT_EQ(at(p) % alignof(void*), 0u);
      EXPECT_LE(at(p) + size, end);
      std::memset(p, 0x5A, size);  // writable without touching any record
    }
    EXPECT_EQ(blocksOf(r.c).size(), 5u);
  }
}

TEST(SwMem, FreedPlaceIsReusedOnlyOnceTheEndIsFull) {
  Region r(16 * 1024);
  constexpr int32_t kSize = 500;
  void* a = sw_mem_alloc(r.c, kSize, "t.c", 1);
  void* b = sw_mem_alloc(r.c, kSize, "t.c", 2);
  void* c = sw_mem_alloc(r.c, kSize, "t.c", 3);
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(at(a), at(b));
  EXPECT_LT(at(b), at(c));
  sw_mem_free(r.c, a, "t.c", 4);

  // Appended behind the last block while there is room there.
  void* last = c;
  void* p = nullptr;
  int appended = 0;
  while ((p = sw_mem_alloc(r.c, kSize, "t.c", 5)) && at(p) > at(last)) {
    last = p;
    ++appended;
  }
  EXPECT_GT(appended, 3);
  // The first one that did not fit at the end took A's old place in front of B.
  EXPECT_EQ(p, a);
  EXPECT_EQ(blocksOf(r.c).front().data, a);
  // Now full: nothing more fits anywhere.
  testsupport::LogCapture cap;
  EXPECT_EQ(sw_mem_alloc(r.c, kSize, "t.c", 6), nullptr);
  EXPECT_EQ(cap.Lines().size(), 1u);
}

TEST(SwMem, GapBetweenBlocksIsFoundByTheSearch) {
  for (int freed = 0; freed < 4; ++freed) {
    Region r(8 * 1024);
    std::vector<void*> blocks;
    while (void* p = sw_mem_alloc(r.c, 300, "t.c", 1)) blocks.push_back(p);
    ASSERT_GT(blocks.size(), 5u);
    sw_mem_free(r.c, blocks[freed], "t.c", 2);
    EXPECT_EQ(sw_mem_alloc(r.c, 300, "t.c", 3), blocks[freed]) << freed;
    // A request that fits nowhere still fails after the gap is taken.
    EXPECT_EQ(sw_mem_alloc(r.c, 300, "t.c", 4), nullptr);
  }
}

TEST(SwMem, SearchSkipsGapsTooSmallForTheRequest) {
  Region r(8 * 1024);
  std::vector<void*> blocks;
  while (void* p = sw_mem_alloc(r.c, 200, "t.c", 1)) blocks.push_back(p);
  ASSERT_GT(blocks.size(), 8u);
  for (int32_t size = 199; size >= 0; --size) {  // no room left at the end for any request
    while (sw_mem_alloc(r.c, size, "t.c", 1)) {
    }
  }
  sw_mem_free(r.c, blocks[1], "t.c", 2);  // one lone gap
  sw_mem_free(r.c, blocks[4], "t.c", 2);  // two neighbours: one larger gap
  sw_mem_free(r.c, blocks[5], "t.c", 2);
  // Too big for the first gap: lands in the second.
  EXPECT_EQ(sw_mem_alloc(r.c, 400, "t.c", 3), blocks[4]);
  // Small enough for the first gap, which the search still passes.
  EXPECT_EQ(sw_mem_alloc(r.c, 100, "t.c", 4), blocks[1]);
}

TEST(SwMem, FreeingForeignOrRepeatedAddressesChangesNothing) {
  Region r(8 * 1024);
  void* a = sw_mem_alloc(r.c, 100, "t.c", 1);
  void* b = sw_mem_alloc(r.c, 100, "t.c", 2);
  ASSERT_TRUE(a && b);
  const auto before = blocksOf(r.c);
  int local = 0;
  sw_mem_free(r.c, &local, "t.c", 3);
  sw_mem_free(r.c, static_cast<char*>(a) + 1, "t.c", 3);  // inside a block, not its start
  sw_mem_free(r.c, nullptr, "t.c", 3);
  EXPECT_EQ(blocksOf(r.c), before);
  sw_mem_free(r.c, a, "t.c", 4);
  const auto afterOne = blocksOf(r.c);
  sw_mem_free(r.c, a, "t.c", 4);
  EXPECT_EQ(blocksOf(r.c), afterOne);
  ASSERT_EQ(afterOne.size(), 1u);
  EXPECT_EQ(afterOne[0].data, b);
}

TEST(SwMem, ReallocKeepsOrMovesTheBlock) {
  Region r(16 * 1024);
  void* a = sw_mem_alloc(r.c, 100, "t.c", 1);
  void* b = sw_mem_alloc(r.c, 100, "t.c", 2);
  ASSERT_TRUE(a && b);
  const int32_t first = static_cast<int32_t>(at(b) + 100) - sw_mem_check(r.c, nullptr, nullptr);
  std::memset(a, 0x11, 100);

  // Smaller: same place.
  EXPECT_EQ(sw_mem_realloc(r.c, a, 50, "t.c", 3), a);
  EXPECT_EQ(blocksOf(r.c)[0].size, 50);
  // Growing the last block within the region: same place, higher mark.
  EXPECT_EQ(sw_mem_realloc(r.c, b, 4000, "t.c", 4), b);
  EXPECT_EQ(sw_mem_check(r.c, nullptr, nullptr), static_cast<int32_t>(at(b) + 4000) - first);
  // Growing a block whose successor follows closely: moved, bytes kept, old place released.
  void* moved = sw_mem_realloc(r.c, a, 300, "t.c", 5);
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, a);
  EXPECT_GT(at(moved), at(b));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(static_cast<uint8_t*>(moved)[i], 0x11) << i;
  const auto blocks = blocksOf(r.c);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].data, b);
  EXPECT_EQ(blocks[1].data, moved);
  EXPECT_EQ(blocks[1].size, 300);
  EXPECT_EQ(blocks[1].line, 5);
}

TEST(SwMem, ReallocOfNullForeignOrImpossible) {
  Region r(4 * 1024);
  void* p = sw_mem_realloc(r.c, nullptr, 64, "t.c", 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(blocksOf(r.c).size(), 1u);
  char foreign[32];
  std::memset(foreign, 'f', sizeof foreign);
  void* copy = sw_mem_realloc(r.c, foreign, sizeof foreign, "t.c", 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, foreign, sizeof foreign), 0);
  EXPECT_EQ(sw_mem_realloc(r.c, p, -1, "t.c", 3), nullptr);
  testsupport::LogCapture cap;
  EXPECT_EQ(sw_mem_realloc(r.c, p, 1 << 20, "t.c", 4), nullptr);  // the old block stays
  const auto blocks = blocksOf(r.c);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].data, p);
  EXPECT_EQ(blocks[0].size, 64);
  EXPECT_EQ(cap.Lines().size(), 1u);
}

TEST(SwMem, CheckReportsBlocksInAddressOrderWithShortNames) {
  Region r(8 * 1024);
  void* a = sw_mem_alloc(r.c, 10, "/src/dozud/swthrd.c", 61);
  void* b = sw_mem_alloc(r.c, 20, "C:\\work\\swsignal.c", 20);
  void* c = sw_mem_alloc(r.c, 30, nullptr, 99);
  const std::string longName = std::string(300, 'd') + "/x.c";
  void* d = sw_mem_calloc(r.c, 5, longName.c_str(), 7);
  ASSERT_TRUE(a && b && c && d);
  const int32_t hwm = sw_mem_check(r.c, nullptr, nullptr);
  const auto blocks = blocksOf(r.c);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], (Block{"swthrd.c", 61, a, 10}));
  EXPECT_EQ(blocks[1], (Block{"swsignal.c", 20, b, 20}));
  EXPECT_EQ(blocks[2], (Block{"", 0, c, 30}));  // no file: no line either
  EXPECT_EQ(blocks[3].file, std::string(259, 'd'));  // cut at 259 characters, before its directory ended
  // The mark reaches the end of the last block's data, counted from the first record.
  Region one(8 * 1024);
  const int32_t recordToData = sw_mem_alloc(one.c, 0, "t.c", 1) ? sw_mem_check(one.c, nullptr, nullptr) : -1;
  EXPECT_GT(recordToData, 0);
  EXPECT_EQ(hwm, static_cast<int32_t>(at(d) + 5 - at(a)) + recordToData);
  std::vector<Block> again;
  EXPECT_EQ(sw_mem_check(r.c, collect, &again), hwm);
  EXPECT_EQ(again, blocks);
}

TEST(SwMem, CallocZeroesAndStrdupCopies) {
  Region r(4 * 1024);
  auto* z = static_cast<uint8_t*>(sw_mem_calloc(r.c, 64, "t.c", 1));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0);  // the region was filled with 0xAB
  char* s = sw_mem_strdup(r.c, "光诱虫情", "t.c", 2);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "光诱虫情");
  EXPECT_EQ(blocksOf(r.c)[1].size, static_cast<int32_t>(std::strlen("光诱虫情") + 1));
  EXPECT_EQ(sw_mem_strdup(r.c, nullptr, "t.c", 3), nullptr);
  EXPECT_EQ(sw_mem_alloc(r.c, -1, "t.c", 4), nullptr);
}

TEST(SwMem, ResetStartsOverAtTheFront) {
  Region r(8 * 1024);
  void* first = sw_mem_alloc(r.c, 100, "t.c", 1);
  const int32_t markOfOne = sw_mem_check(r.c, nullptr, nullptr);
  sw_mem_alloc(r.c, 1000, "t.c", 2);
  EXPECT_GT(sw_mem_check(r.c, nullptr, nullptr), markOfOne);
  sw_mem_reset(r.c);
  EXPECT_TRUE(blocksOf(r.c).empty());
  EXPECT_EQ(sw_mem_check(r.c, nullptr, nullptr), 0);
  EXPECT_EQ(sw_mem_alloc(r.c, 100, "t.c", 3), first);
  EXPECT_EQ(sw_mem_check(r.c, nullptr, nullptr), markOfOne);
}

TEST(SwMem, FullContainerLogsItsAddress) {
  Region r(2 * 1024);
  testsupport::LogCapture cap;
  EXPECT_EQ(sw_mem_alloc(r.c, 4096, "t.c", 1), nullptr);
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  char expected[128];
  std::snprintf(expected, sizeof expected, "sorry, alloc memory fail, because %p memory container is full!!",
                static_cast<void*>(r.c));
  EXPECT_EQ(lines[0].msg, expected);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].file, "swmem.c");
  EXPECT_EQ(lines[0].line, 272);
}

TEST(SwMem, NullContainerIsHarmless) {
  EXPECT_EQ(sw_mem_alloc(nullptr, 1, "t.c", 1), nullptr);
  EXPECT_EQ(sw_mem_calloc(nullptr, 1, "t.c", 1), nullptr);
  EXPECT_EQ(sw_mem_strdup(nullptr, "x", "t.c", 1), nullptr);
  EXPECT_EQ(sw_mem_realloc(nullptr, nullptr, 1, "t.c", 1), nullptr);
  sw_mem_free(nullptr, nullptr, "t.c", 1);
  sw_mem_reset(nullptr);
  sw_mem_destroy(nullptr);
  EXPECT_EQ(sw_mem_check(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(sw_mem_getTotalSize(nullptr), -1);
}

TEST(SwHeap, InvalidArgumentsLeaveTheSystemAllocator) {
  EXPECT_EQ(sw_heap_init(nullptr, 4096, 8), 0);
  EXPECT_EQ(g_hSwHeap, nullptr);
  EXPECT_EQ(sw_heap_getTotalSize(), -1);
  EXPECT_EQ(sw_heap_check(nullptr, nullptr), -1);
  SwSignal* s = sw_signal_create();  // still made
  ASSERT_NE(s, nullptr);
  sw_signal_destroy(s);
}

TEST(SwHeap, LibraryObjectsComeFromTheInstalledHeap) {
  SwSignal* early = sw_signal_create();  // made before the heap: released to the system allocator
  ASSERT_NE(early, nullptr);
  auto region = std::make_unique<uint8_t[]>(256 * 1024);
  ASSERT_EQ(sw_heap_init(region.get(), 256 * 1024, 16), 1);
  ASSERT_NE(g_hSwHeap, nullptr);
  EXPECT_GT(sw_heap_getTotalSize(), 0);

  SwMutex* m = sw_mutex_create();
  SwSignal* s = sw_signal_create();
  SwThread* t = sw_thrd_create("heap", 0, 64 * 1024, nullptr, nullptr, 0);
  ASSERT_TRUE(m && s && t);
  std::vector<Block> blocks;
  sw_heap_check(collect, &blocks);
  std::vector<std::pair<std::string, int32_t>> origins;
  for (const Block& b : blocks) origins.emplace_back(b.file, b.line);
  EXPECT_EQ(origins, (std::vector<std::pair<std::string, int32_t>>{
                         {"swmutex.c", 21}, {"swsignal.c", 20}, {"swthrd.c", 61}, {"swsignal.c", 20}, {"swsignal.c", 20}}));

  sw_thrd_destroy(t, 1000);
  sw_signal_destroy(s);
  sw_mutex_destroy(m);
  sw_signal_destroy(early);
  blocks.clear();
  sw_heap_check(collect, &blocks);
  EXPECT_TRUE(blocks.empty());
  sw_heap_exit();
  EXPECT_EQ(g_hSwHeap, nullptr);
}
