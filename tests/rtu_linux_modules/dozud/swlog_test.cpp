#include <gtest/gtest.h>

#include <time.h>

#include <string>

#include "rtu_linux_modules/dozud/swlog.h"
#include "rtu_linux_modules/dozud/xutils.h"
#include "tests/support/lib_log_capture.h"

using testsupport::LogCapture;

TEST(SwLog, LevelsMapToNamesAndOthersLogNothing) {
  LogCapture cap;
  for (int32_t level = -1; level <= 6; ++level) sw_log_writeWithLevel(level, "swthrd.c", 10 + level, "n=%d", level);
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 6u);
  const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i].level, names[i]);
    EXPECT_EQ(lines[i].file, "swthrd.c");
    EXPECT_EQ(lines[i].line, 10 + i);
    EXPECT_EQ(lines[i].msg, "n=" + std::to_string(i));  // no line break added
  }
}

TEST(SwLog, LongMessageIsCutAt8191) {
  LogCapture cap;
  const std::string big(10000, 'x');
  sw_log_writeWithLevel(SW_LOG_INFO, "a.c", -1, "%s", big.c_str());
  const std::string exact(8191, 'y');
  sw_log_writeWithLevel(SW_LOG_INFO, "a.c", -1, "%s", exact.c_str());
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].msg, big.substr(0, 8191));
  EXPECT_EQ(lines[1].msg, exact);
  EXPECT_EQ(lines[0].line, -1);
}

TEST(SwLog, MacroNamesTheCallingFile) {
  LogCapture cap;
  SW_LOG(SW_LOG_WARN, "x%sz", "y");
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].file, "swlog_test.cpp");
  EXPECT_EQ(lines[0].msg, "xyz");
  EXPECT_GT(lines[0].line, 0);
}

namespace {

// The monotonic clock in whole milliseconds, as the tick count is defined.
uint32_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace

TEST(XUtils, TickCountIsMonotonicMilliseconds) {
  EXPECT_EQ(xgettickcount(nullptr), -1);
  // Read between two reads of the monotonic clock, the tick lies between them however long the
  // reads take (unsigned differences, so a wrap of the 32 bits is no fault).
  const uint32_t before = monotonicMs();
  uint32_t tick = 0;
  ASSERT_EQ(xgettickcount(&tick), 0);
  const uint32_t after = monotonicMs();
  EXPECT_LE(tick - before, after - before) << before << " " << tick << " " << after;
}

TEST(XUtils, PathFileName) {
  EXPECT_STREQ(xGetPathFileName("/a/b/swmem.c"), "swmem.c");
  EXPECT_STREQ(xGetPathFileName("C:\\src\\x.c"), "x.c");
  EXPECT_STREQ(xGetPathFileName("mix/ed\\n.c"), "n.c");
  EXPECT_STREQ(xGetPathFileName("plain.c"), "plain.c");
  EXPECT_STREQ(xGetPathFileName("dir/"), "");
  EXPECT_EQ(xGetPathFileName(nullptr), nullptr);
}
