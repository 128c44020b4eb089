#include "rtu_linux_services/servicelib/default_log_config.h"

#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "tests/support/default_config.h"
#include "tests/rtu_linux_modules/baseapp/log_fixture.h"

namespace {

using DefaultLogConfigTest = logtest::LoggerTest;

const std::string& kDefault = testsupport::kDefaultLogConfig;

TEST_F(DefaultLogConfigTest, FirstStartWritesTheDefaultAndLogsAtInfoEverywhere) {
  ASSERT_EQ(::rmdir(baseapp::ConfigDir().c_str()), 0);  // created again with its parents
  auto path = servicelib::EnsureDefaultLogConfig();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, configPath());
  const std::string bytes = testsupport::ReadFile(*path);
  EXPECT_EQ(bytes.size(), 302u);
  EXPECT_EQ(bytes, kDefault);
  EXPECT_EQ(servicelib::kDefaultLogConfig, kDefault);

  baseapp::InitLogger(*path);
  EXPECT_EQ(*baseapp::GetLogLevel(), "info");
  applog::Debug("hidden detail");
  applog::Info("[{}] 启动", "NIVARA_APP");
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, PID: \d+\] \[info\]: \[NIVARA_APP\] 启动\n)");
  EXPECT_TRUE(std::regex_match(console(), line)) << console();
  EXPECT_TRUE(std::regex_match(logFile(), line)) << logFile();
}

TEST_F(DefaultLogConfigTest, ExistingFileIsNeverTouched) {
  testsupport::WriteFile(configPath(), "[Log]\nLevel = debug\n");
  auto path = servicelib::EnsureDefaultLogConfig();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(testsupport::ReadFile(*path), "[Log]\nLevel = debug\n");
}

TEST_F(DefaultLogConfigTest, ConfigDirectoryThatCannotBeMadeIsAnError) {
  ASSERT_EQ(::rmdir(baseapp::ConfigDir().c_str()), 0);
  testsupport::WriteFile(baseapp::ConfigDir(), "not a directory");
  auto path = servicelib::EnsureDefaultLogConfig();
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().Message().find(baseapp::ConfigDir()), std::string::npos) << path.error().Message();
}

}  // namespace
