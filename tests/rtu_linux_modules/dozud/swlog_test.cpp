#include <gtest/gtest.h>

#include <chrono>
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

TEST(XUtils, TickCountIsMonotonicMilliseconds) {
  EXPECT_EQ(xgettickcount(nullptr), -1);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(xgettickcount(&a), 0);
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Same clock as steady_clock on Linux: equal up to the time between the two reads.
  EXPECT_LE(static_cast<uint32_t>(steady) - a, 5u);
  ASSERT_EQ(xgettickcount(&b), 0);
  EXPECT_LE(b - a, 5u);
}

TEST(XUtils, PathFileName) {
  EXPECT_STREQ(xGetPathFileName("/a/b/swmem.c"), "swmem.c");
  EXPECT_STREQ(xGetPathFileName("C:\\src\\x.c"), "x.c");
  EXPECT_STREQ(xGetPathFileName("mix/ed\\n.c"), "n.c");
  EXPECT_STREQ(xGetPathFileName("plain.c"), "plain.c");
  EXPECT_STREQ(xGetPathFileName("dir/"), "");
  EXPECT_EQ(xGetPathFileName(nullptr), nullptr);
}
