#include "rtu_linux_services/servicelib/default_log_config.h"

#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "tests/rtu_linux_modules/baseapp/log_fixture.h"

namespace {

using DefaultLogConfigTest = logtest::LoggerTest;

TEST_F(DefaultLogConfigTest, FirstStartWritesTheDefaultAndLogsAtInfoEverywhere) {
  ASSERT_EQ(::rmdir(dirs_.config.c_str()), 0);  // created again with its parents
  auto path = servicelib::EnsureDefaultLogConfig(dirs_);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, configPath());
  EXPECT_EQ(testsupport::ReadFile(*path), servicelib::kDefaultLogConfig);

  baseapp::InitLogger(*path, dirs_);
  EXPECT_EQ(*baseapp::GetLogLevel(), "info");
  applog::Debug("hidden detail");
  applog::Info("[{}] 启动", "NIVARA_APP");
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, PID: \d+\] \[info\]: \[NIVARA_APP\] 启动\n)");
  EXPECT_TRUE(std::regex_match(console(), line)) << console();
  EXPECT_TRUE(std::regex_match(logFile(), line)) << logFile();
}

TEST_F(DefaultLogConfigTest, ExistingFileIsNeverTouched) {
  testsupport::WriteFile(configPath(), "[Log]\nLevel = debug\n");
  auto path = servicelib::EnsureDefaultLogConfig(dirs_);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(testsupport::ReadFile(*path), "[Log]\nLevel = debug\n");
}

TEST_F(DefaultLogConfigTest, ConfigDirectoryThatCannotBeMadeIsAnError) {
  ASSERT_EQ(::rmdir(dirs_.config.c_str()), 0);
  testsupport::WriteFile(dirs_.config, "not a directory");
  auto path = servicelib::EnsureDefaultLogConfig(dirs_);
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().Message().find(dirs_.config), std::string::npos) << path.error().Message();
}

}  // namespace
