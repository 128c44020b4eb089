#include "app/utils/device.h"
#include "app/utils/sounds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "tests/support/support.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

void writeScript(const std::string& path, const std::string& body) {
  // Replaced through a rename so that a stub still running keeps its old text.
  WriteFile(path + ".new", "#!/bin/sh\n" + body);
  ::chmod((path + ".new").c_str(), 0755);
  ::rename((path + ".new").c_str(), path.c_str());
}

}  // namespace

TEST(GetCPUTemperature, ReadsMillidegrees) {
  TempDir dir;
  const std::string path = dir / "temp";
  const std::vector<std::pair<std::string, double>> good = {
      {"48312\n", 48.312}, {"-5000", -5.0}, {"  +7 \n", 0.007}, {"0", 0.0}};
  for (const auto& [content, want] : good) {
    WriteFile(path, content);
    auto got = utils::GetCPUTemperature(path);
    ASSERT_TRUE(got.ok()) << content << ": " << got.error().Message();
    EXPECT_DOUBLE_EQ(*got, want) << content;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"abc\n", R"(无法解析CPU温度: strconv.Atoi: parsing "abc": invalid syntax!!)"},
      {"\n", R"(无法解析CPU温度: strconv.Atoi: parsing "": invalid syntax!!)"},
      {"4 8", R"(无法解析CPU温度: strconv.Atoi: parsing "4 8": invalid syntax!!)"},
      {"99999999999999999999",
       R"(无法解析CPU温度: strconv.Atoi: parsing "99999999999999999999": value out of range!!)"},
  };
  for (const auto& [content, want] : bad) {
    WriteFile(path, content);
    auto got = utils::GetCPUTemperature(path);
    ASSERT_FALSE(got.ok()) << content;
    EXPECT_EQ(got.error().Message(), want);
  }
  auto missing = utils::GetCPUTemperature(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message().rfind("无法读取CPU温度: open " + dir / "none" + ": ", 0), 0u);
}

// A base directory with the logger writing to its log file and stub programs first in PATH.
class DeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    writeScript(*dir_ / "app", "exit 0\n");
    auto dirs = baseapp::InitPath((*dir_ / "app").c_str());
    ASSERT_TRUE(dirs) << dirs.error().Message();
    WriteFile(*dir_ / "config.ini", "[Log]\nLevel = info\nTarget = file\n");
    baseapp::InitLogger(*dir_ / "config.ini", *dirs);
    ASSERT_EQ(::mkdir((*dir_ / "bin").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (*dir_ / "bin:" + oldPath_).c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    baseapp::ExitLogger();
    delete dir_;
  }
  static std::string log() { return ReadFile(*dir_ / "log/app.log"); }

  static TempDir* dir_;
  static std::string oldPath_;
};

TempDir* DeviceTest::dir_ = nullptr;
std::string DeviceTest::oldPath_;

TEST_F(DeviceTest, ExecShellRunsTheLineAndReportsItsEnd) {
  const std::string out = *dir_ / "out";
  ASSERT_FALSE(utils::ExecShell("printf '%s' \"$((6*7))\" > '" + out + "'"));
  EXPECT_EQ(ReadFile(out), "42");

  auto err = utils::ExecShell("echo \"x\" >/dev/null; exit 3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(执行命令 "echo \"x\" >/dev/null; exit 3" 失败: exit status 3!!)");

  err = utils::ExecShell("kill -9 $$");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(执行命令 "kill -9 $$" 失败: signal: killed!!)");
}

TEST_F(DeviceTest, ExecShellChildGetsNoneOfOurDescriptors) {
  const int fd = ::open(dir_->path().c_str(), O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fd, 0);
  auto err = utils::ExecShell("test ! -e /proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(DeviceTest, ExecShellWithoutShell) {
  ::setenv("PATH", (*dir_ / "bin").c_str(), 1);
  auto err = utils::ExecShell("true");
  ::setenv("PATH", (*dir_ / "bin:" + oldPath_).c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(执行命令 "true" 失败: exec: "sh": executable file not found in $PATH!!)");
}

TEST_F(DeviceTest, PlayAudioPassesThePathAsOneArgument) {
  const std::string record = *dir_ / "aplay.calls";
  writeScript(*dir_ / "bin/aplay", "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + record + "'\n");
  const std::string tricky = *dir_ / "a b;touch pwned.wav";
  utils::Sounds sounds(*dir_ / "voices");
  sounds.PlayAudioAsync(tricky);
  ASSERT_TRUE(WaitUntil([&] { return Exists(record); }));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(record) == "1|" + tricky + "\n"; })) << ReadFile(record);
  EXPECT_FALSE(Exists(*dir_ / "pwned.wav"));
  EXPECT_FALSE(Exists("pwned.wav"));

  sounds.PlayWelcomeAudio();
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(record) == "1|" + tricky + "\n1|" + *dir_ / "voices/welcome.wav\n";
  })) << ReadFile(record);
  EXPECT_EQ(log().find("播放音频失败"), std::string::npos);
}

// Every call starts its own player at once, so prompts overlap; the owner's end waits for them,
// and a missing player is logged without holding up the others.
TEST_F(DeviceTest, PromptsPlayTogetherAndTheOwnerWaitsForThem) {
  const std::string record = *dir_ / "aplay.calls";
  const std::string release = *dir_ / "release";
  writeScript(*dir_ / "bin/aplay", "echo \"start $1\" >> '" + record + "'\n" +
                                       "while [ ! -e '" + release + "' ]; do sleep 0.01; done\n" +
                                       "echo \"end $1\" >> '" + record + "'\nexit 3\n");
  {
    utils::Sounds sounds(*dir_ / "voices");
    sounds.PlayAudioAsync("a.wav");
    sounds.PlayAudioAsync("b.wav");
    ASSERT_TRUE(WaitUntil([&] {
      auto text = Exists(record) ? ReadFile(record) : "";
      return text.find("start a.wav") != std::string::npos && text.find("start b.wav") != std::string::npos;
    })) << (Exists(record) ? ReadFile(record) : "");
    EXPECT_EQ(ReadFile(record).find("end"), std::string::npos);
    WriteFile(release, "");
  }
  const std::string text = ReadFile(record);
  EXPECT_NE(text.find("end a.wav"), std::string::npos) << text;
  EXPECT_NE(text.find("end b.wav"), std::string::npos) << text;
  EXPECT_NE(log().find("[error]: 播放音频失败: exit status 3!!\n"), std::string::npos) << log();
}

// A player that never ends (stuck on a busy device) does not hold up the owner's end for long.
TEST_F(DeviceTest, TheOwnersEndKillsAPlayerThatNeverEnds) {
  const std::string pidFile = *dir_ / "stuck.pid";
  writeScript(*dir_ / "bin/aplay", "echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile +
                                       "'\nexec sleep 600\n");
  {
    utils::Sounds sounds(*dir_ / "voices");
    sounds.PlayAudioAsync("stuck.wav");
    ASSERT_TRUE(WaitUntil([&] { return Exists(pidFile); }));
  }
  EXPECT_FALSE(Exists("/proc/" + std::to_string(std::stoi(ReadFile(pidFile)))));  // killed and reaped
  EXPECT_NE(log().find("[error]: 播放音频失败: signal: killed!!\n"), std::string::npos) << log();
}

TEST_F(DeviceTest, PlayAudioFailureIsLogged) {
  writeScript(*dir_ / "bin/aplay", "exit 2\n");
  utils::Sounds sounds(*dir_ / "voices");
  sounds.PlayAudioAsync(*dir_ / "voices/x.wav");
  EXPECT_TRUE(WaitUntil([&] { return log().find("[error]: 播放音频失败: exit status 2!!\n") != std::string::npos; }))
      << log();
}
