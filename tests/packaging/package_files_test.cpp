// The files the package ships in place of the program's own: the unit is the one `-service install`
// writes for the same executable, the configuration the one of a first start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/mqtt_reporter/config/config.h"
#include "tests/support/default_config.h"
#include "tests/support/support.h"

using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;

TEST(PackageFiles, UnitMatchesServiceInstallAndConfigIsTheFirstStartDefault) {
  TempDir tmp;
  const std::string exe = tmp / "opt zelvo%/zelvo-user-app";  // one that needs systemd's quoting
  std::filesystem::create_directories(tmp / "opt zelvo%");
  std::filesystem::create_directories(tmp / "units");
  std::filesystem::create_directories(tmp / "pkg");
  std::filesystem::create_symlink(testsupport::BuildPath("zelvo-user-app"), exe);

  Process install({.argv = {exe, "-service", "install"},
                   .env = {{"ZELVO_SYSTEMD_UNIT_DIR", tmp / "units"}, {"ZELVO_SYSTEMCTL", "/bin/true"}},
                   .stdoutPath = tmp / "install.out"});
  ASSERT_EQ(install.Wait(), 0);
  const std::string installed = ReadFile(tmp / "units/zelvo-user-app.service");
  ASSERT_FALSE(installed.empty()) << ReadFile(tmp / "install.out");

  Process files({.argv = {testsupport::BuildPath("packaging/zelvo-package-files"), exe, tmp / "pkg"},
                 .stderrPath = tmp / "files.err"});
  ASSERT_EQ(files.Wait(), 0) << ReadFile(tmp / "files.err");
  EXPECT_EQ(ReadFile(tmp / "pkg/zelvo-user-app.service"), installed);
  EXPECT_EQ(ReadFile(tmp / "pkg/config.ini"), testsupport::kDefaultLogConfig);
  const std::string servers = ReadFile(tmp / "pkg/servers.json");
  EXPECT_TRUE(mqtt_reporter::DecodeConfigFile(servers)) << servers;

  Process relative({.argv = {testsupport::BuildPath("packaging/zelvo-package-files"), "zelvo-user-app", tmp / "pkg"},
                    .stderrPath = tmp / "files.err"});
  EXPECT_EQ(relative.Wait(), 1);
  EXPECT_EQ(ReadFile(tmp / "files.err"), "\"zelvo-user-app\" is not an absolute path of a program\n");
}

// The documentation's example is a configuration the program takes as it stands.
TEST(PackageFiles, ExampleServersDecodesWithNoUnknownMember) {
  const std::string text = ReadFile(testsupport::SourcePath("packaging/examples/servers.json"));
  std::vector<std::string> unknown;
  auto config = mqtt_reporter::DecodeConfigFile(text, &unknown);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(unknown, std::vector<std::string>{});
  EXPECT_EQ(config->MQTTServers.size(), 2u);
}
