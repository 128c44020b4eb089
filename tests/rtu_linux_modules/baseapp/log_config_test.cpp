#include "rtu_linux_modules/baseapp/log_config.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

using applog::TargetConsole;
using applog::TargetFile;

TEST(LogTargetTest, ParsesAndNames) {
  struct Case {
    std::string_view in;
    uint32_t want;
    std::string_view name;
  } cases[] = {
      {"console", TargetConsole, "console"},
      {"FILE", TargetFile, "file"},
      {"console, file", TargetConsole | TargetFile, "console,file"},
      {" file ,console", TargetConsole | TargetFile, "console,file"},
      {"all", TargetConsole | TargetFile, "console,file"},
      {"", 0, "none"},
      {"syslog,,", 0, "none"},
      {"syslog, Console", TargetConsole, "console"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applog::TargetFromString(c.in), c.want) << c.in;
    EXPECT_EQ(applog::TargetString(c.want), c.name) << c.in;
  }
}

TEST(LogConfigValueTest, Integers) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},         {"0", 0},        {"0x1F", 31},  {"0X1f", 31},   {"017", 15},  {"0o17", 15},
      {"0O17", 15},       {"0b101", 5},    {"-0x10", -16}, {"+7", 7},     {"08", {}},   {"0x", {}},
      {"12abc", {}},      {"", {}},        {"-", {}},      {"0b2", {}},   {"--1", {}},  {"1.5", {}},
      {"9223372036854775807", INT64_MAX},  {"9223372036854775808", {}},
      {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(applog::ParseIniInt(c.in), c.want) << c.in;
}

TEST(LogConfigValueTest, BoolWords) {
  for (auto w : {"1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    EXPECT_EQ(applog::ParseIniBool(w), true) << w;
  }
  for (auto w : {"0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
    EXPECT_EQ(applog::ParseIniBool(w), false) << w;
  }
  for (auto w : {"", "TRue", "Y", "N", "2", "enabled"}) EXPECT_EQ(applog::ParseIniBool(w), std::nullopt) << w;
}

TEST(LogConfigFileTest, KeysThatDoNotParseKeepTheirValues) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "config.ini";
  testsupport::WriteFile(path,
                         "[Log]\n"
                         "MaxFileSize = 12abc\n"
                         "MaxReserveDays = 0x1F\n"
                         "MaxBackupFileCnts = many\n"
                         "IsCompress = maybe\n"
                         "level = error\n");  // names are compared exactly
  applog::LogConfig base;
  base.maxSizeMB = 7;
  base.maxBackups = 3;
  base.compress = false;
  auto sec = applog::LoadLogSection(path, base);
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->config.maxSizeMB, 7);
  EXPECT_EQ(sec->config.maxAgeDays, 31);
  EXPECT_EQ(sec->config.maxBackups, 3);
  EXPECT_FALSE(sec->config.compress);
  EXPECT_EQ(sec->levelText, "trace");
  EXPECT_EQ(sec->targetText, "console");
  EXPECT_EQ(sec->notUnderstood,
            (std::vector<std::string>{
                "[Log] MaxFileSize = \"12abc\" is not a whole number; using 7",
                "[Log] MaxBackupFileCnts = \"many\" is not a whole number; using 3",
                "[Log] IsCompress = \"maybe\" is not true or false; using false",
                "[Log] \"level\" is not a known key (Level, Target, MaxFileSize, MaxReserveDays, MaxBackupFileCnts, "
                "IsCompress); ignored"}));

  testsupport::WriteFile(path, "[log]\nLevel = error\n");
  EXPECT_FALSE(applog::LoadLogSection(path, base));
  EXPECT_FALSE(applog::LoadLogSection(tmp / "missing.ini", base));
}

// What the logger makes of a value it does not understand is said, with what it uses instead; what
// it understands (including an empty Target, which discards the lines) is not.
TEST(LogConfigFileTest, ValuesNotUnderstoodAreNamed) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "config.ini";
  struct Case {
    std::string ini;
    std::vector<std::string> notes;
  } cases[] = {
      {"[Log]\nLevel = WARN\nTarget = console, file\nMaxFileSize = 0x10\nIsCompress = off\n", {}},
      {"[Log]\nTarget =\n", {}},
      {"[Log]\nLevel = loud\n",
       {"[Log] Level = \"loud\" is not one of trace, debug, info, warn, error, fatal, panic; using info"}},
      {"[Log]\nTarget = screen\n", {"[Log] Target = \"screen\": \"screen\" is not console, file or all; using none "
                                     "(log lines are discarded)"}},
      {"[Log]\nTarget = file, screen, tty\n",
       {"[Log] Target = \"file, screen, tty\": \"screen\", \"tty\" are not console, file or all; using file"}},
      {"[Log]\nMaxFileSize = five\nMaxReserveDays = 1.5\n",
       {"[Log] MaxFileSize = \"five\" is not a whole number; using 0",
        "[Log] MaxReserveDays = \"1.5\" is not a whole number; using 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    testsupport::WriteFile(path, c.ini);
    auto sec = applog::LoadLogSection(path, applog::LogConfig{});
    ASSERT_TRUE(sec);
    EXPECT_EQ(sec->notUnderstood, c.notes);
  }
}

}  // namespace
