#include "rtu_linux_modules/baseapp/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtu_linux_modules/dozud/swlog.h"
#include "tests/rtu_linux_modules/baseapp/log_fixture.h"

namespace {

using logtest::LoggerTest;
using testsupport::Exists;

// "[YYYY-MM-DD hh:mm:ss, PID: <pid>] " as a pattern.
std::string head() { return R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, PID: )" + std::to_string(::getpid()) + R"(\] )"; }

bool fullMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TEST(LogLevelTest, NamesBothWays) {
  struct Case {
    std::string_view in;
    applog::Level want;
  } cases[] = {{"panic", applog::Level::Panic}, {" FATAL ", applog::Level::Fatal}, {"Error", applog::Level::Error},
               {"warn", applog::Level::Warn},   {"WARNING", applog::Level::Warn},  {"info", applog::Level::Info},
               {"debug", applog::Level::Debug}, {"\ttrace\n", applog::Level::Trace}, {"verbose", applog::Level::Info},
               {"", applog::Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(applog::LevelFromString(c.in), c.want) << c.in;
  EXPECT_EQ(applog::LevelString(applog::Level::Warn), "warning");
  EXPECT_EQ(applog::LevelString(applog::Level::Panic), "panic");
  EXPECT_EQ(applog::LevelString(static_cast<applog::Level>(7)), "unknown");
}

TEST(LogLevelTest, SilentBeforeInit) {
  EXPECT_FALSE(applog::App().Enabled(applog::Level::Error));
  EXPECT_EQ(baseapp::GetLogLevel().error().Message(), "logger is not initialized");
  EXPECT_TRUE(core::Is(baseapp::UpdateLogLevel("info"), baseapp::ErrLoggerNotInitialized));
  EXPECT_TRUE(core::Is(baseapp::SaveLogConfig(), baseapp::ErrLoggerNotInitialized));
  applog::Error("dropped");  // must neither crash nor write
}

// How each [Log] section picks the level and the outputs.
TEST_F(LoggerTest, SettingsFromConfigFile) {
  struct Case {
    const char* name;
    std::optional<std::string> ini;  // nothing: no config.ini at all
    const char* level;
    bool toConsole, toFile;
  } cases[] = {
      {"no file", std::nullopt, "trace", true, false},
      {"no Log section", "[Other]\nLevel = error\nTarget = file\n", "trace", true, false},
      {"no Level key", "[Log]\nTarget = file\n", "trace", false, true},
      {"no Target key", "[Log]\nLevel = info\n", "info", true, false},
      {"level any case", "[Log]\nLevel = WARN\nTarget = file\n", "warning", false, true},
      {"unknown level", "[Log]\nLevel = loud\nTarget = console\n", "info", true, false},
      {"two outputs", "[Log]\nLevel = error\nTarget = console, file\n", "error", true, true},
      {"all", "[Log]\nLevel = debug\nTarget = all\n", "debug", true, true},
      {"empty target", "[Log]\nLevel = trace\nTarget =\n", "trace", false, false},
      {"unknown target", "[Log]\nTarget = syslog\n", "trace", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::ftruncate(consoleFd_, 0);
    ::lseek(consoleFd_, 0, SEEK_SET);
    ::unlink(logPath().c_str());
    ::unlink(configPath().c_str());
    if (c.ini) {
      Init(*c.ini);
    } else {
      baseapp::InitLogger(configPath(), dirs_);
    }
    auto level = baseapp::GetLogLevel();
    ASSERT_TRUE(level.ok());
    EXPECT_EQ(*level, c.level);
    applog::Error("probe {}", c.name);
    EXPECT_EQ(console().find(std::string("probe ") + c.name) != std::string::npos, c.toConsole) << console();
    EXPECT_EQ(logFile().find(std::string("probe ") + c.name) != std::string::npos, c.toFile);
    if (!c.toFile) {
      EXPECT_FALSE(Exists(logPath()));
    }
    baseapp::ExitLogger();
  }
}

// What config.ini says that the logger does not understand is said once, on standard error, when
// the logger starts; the logger still does what it is specified to do with it.
TEST_F(LoggerTest, ValuesNotUnderstoodAreReportedOnStandardError) {
  testing::internal::CaptureStderr();
  Init("[Log]\nLevel = loud\nTarget = console\nMaxFileSize = five\n");
  baseapp::InitLogger(configPath(), dirs_);  // already running: nothing is said again
  applog::Info("still logging");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, configPath() + ": [Log] Level = \"loud\" is not one of trace, debug, info, warn, error, fatal, "
                                "panic; using info\n" +
                     configPath() + ": [Log] MaxFileSize = \"five\" is not a whole number; using 0\n");
  EXPECT_EQ(*baseapp::GetLogLevel(), "info");
  EXPECT_NE(console().find("still logging"), std::string::npos);
}

TEST_F(LoggerTest, LineFormatsFollowTheLevel) {
  Init("[Log]\nLevel = debug\nTarget = file\n");
  const int line = __LINE__ + 1;
  applog::Debug("[{}] value {}", "NIVARA_APP", 42);
  applog::Trace("dropped at debug");
  ASSERT_FALSE(baseapp::UpdateLogLevel("Info"));
  EXPECT_FALSE(applog::App().Enabled(applog::Level::Debug));
  applog::Warn("[{}] 程序退出", "NIVARA_APP");
  applog::Debug("dropped at info");
  EXPECT_TRUE(fullMatch(logFile(), head() + R"(\[debug\] \(log_test\.cpp:)" + std::to_string(line) +
                                       R"(\): \[NIVARA_APP\] value 42\n)" + head() +
                                       R"(\[warning\]: \[NIVARA_APP\] 程序退出\n)"))
      << logFile();
  EXPECT_EQ(*baseapp::GetLogLevel(), "info");
}

TEST_F(LoggerTest, LibraryLinesCarryTheirOrigin) {
  Init("[Log]\nLevel = debug\nTarget = file\n");
  LogFromLib("debug", "/src/dozud/x.c", 12, "msg");
  LogFromLib("info", "x.c", -1, "no position");
  LogFromLib("warn", "x.c", 7, "careful");
  LogFromLib("Info", "x.c", 1, "wrong case");
  LogFromLib("trace", "x.c", 1, "below debug");
  LogFromLib("panic", "x.c", 1, "unknown name");
  ASSERT_FALSE(baseapp::UpdateLogLevel("info"));
  LogFromLib("info", "x.c", 12, "plain");
  LogFromLib("debug", "x.c", 12, "dropped");
  const std::string bridge = R"(\(log\.cpp:\d+\): )";
  EXPECT_TRUE(fullMatch(logFile(), head() + R"(\[debug\] )" + bridge + R"(\(from x\.c:12\): msg\n)" +  //
                                       head() + R"(\[info\] )" + bridge + R"(no position\n)" +             //
                                       head() + R"(\[warning\] )" + bridge + R"(\(from x\.c:7\): careful\n)" +
                                       head() + R"(\[info\]: plain\n)"))
      << logFile();
}

TEST_F(LoggerTest, SystemdConsoleDropsTimeAndPid) {
  logtest::ScopedEnv journal("JOURNAL_STREAM", "8:12345");
  Init("[Log]\nLevel = info\nTarget = all\n");
  applog::Info("[{}] started", "Reporter");
  EXPECT_EQ(console(), "[info]: [Reporter] started\n");
  EXPECT_TRUE(fullMatch(logFile(), head() + R"(\[info\]: \[Reporter\] started\n)")) << logFile();
}

TEST_F(LoggerTest, FailedConsoleWriteSkipsTheFile) {
  Init("[Log]\nLevel = info\nTarget = all\n");
  applog::Info("first");
  {
    int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    logtest::StdoutTo broken(ro);
    ::close(ro);
    applog::Info("second");
  }
  applog::Info("third");
  EXPECT_EQ(logFile().find("second"), std::string::npos);
  EXPECT_NE(logFile().find("first"), std::string::npos);
  EXPECT_NE(logFile().find("third"), std::string::npos);
}

TEST_F(LoggerTest, NothingAfterExitAndAppendsAfterReinit) {
  Init("[Log]\nLevel = info\nTarget = file\n");
  applog::Info("before exit");
  baseapp::ExitLogger();
  applog::Error("after exit");
  LogFromLib("error", "x.c", 1, "after exit from lib");
  EXPECT_FALSE(applog::App().Enabled(applog::Level::Error));
  EXPECT_TRUE(core::Is(baseapp::GetLogLevel().error(), baseapp::ErrLoggerNotInitialized));
  EXPECT_EQ(logFile().find("after exit"), std::string::npos);

  baseapp::InitLogger(configPath(), dirs_);
  applog::Info("again");
  std::string text = logFile();
  EXPECT_LT(text.find("before exit"), text.find("again"));
  EXPECT_EQ(text.find("after exit"), std::string::npos);
}

TEST_F(LoggerTest, SecondInitKeepsTheFirstSettings) {
  Init("[Log]\nLevel = error\nTarget = file\n");
  Init("[Log]\nLevel = trace\nTarget = console\n");
  EXPECT_EQ(*baseapp::GetLogLevel(), "error");
}

TEST_F(LoggerTest, MissingLogDirectoryFallsBackToWorkingDirectory) {
  ASSERT_EQ(::rmdir(dirs_.log.c_str()), 0);
  testsupport::WriteFile(dirs_.log, "a file where the directory should be");
  const std::string cwd = tmp_ / "cwd";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  Init("[Log]\nLevel = info\nTarget = file\n");
  applog::Info("here");
  baseapp::ExitLogger();
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_NE(testsupport::ReadFile(cwd + "/app.log").find("here"), std::string::npos);
}

TEST_F(LoggerTest, LevelChangeReachesEveryThread) {
  Init("[Log]\nLevel = info\nTarget = file\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&stop, i] {
      while (!stop.load()) applog::Debug("thread {} detail", i);
    });
  }
  ASSERT_FALSE(baseapp::UpdateLogLevel("debug"));
  bool seen = testsupport::WaitUntil([&] {
    std::string t = logFile();
    for (int i = 0; i < 4; ++i) {
      if (t.find("thread " + std::to_string(i) + " detail") == std::string::npos) return false;
    }
    return true;
  });
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(seen);
}

TEST_F(LoggerTest, SaveKeepsOtherSectionsAndComments) {
  Init(
      "; 程序设置\n"
      "[Log]\n"
      "; 日志级别\n"
      "Level = WARN\n"
      "Target = all\n"
      "MaxFileSize = 0x10\n"
      "MaxReserveDays = 0o7\n"
      "MaxBackupFileCnts = 0b11\n"
      "IsCompress = off\n"
      "Extra = kept\n"
      "\n"
      "[Other]\n"
      "; 其他\n"
      "key = v\n");
  ASSERT_FALSE(baseapp::SaveLogConfig());
  const std::string saved = testsupport::ReadFile(configPath());
  EXPECT_EQ(saved,
            "; 程序设置\n"
            "\n\n"
            "[Log]\n"
            "\n"
            "; 日志级别\n"
            "Level = warning\n"
            "Target = console,file\n"
            "MaxFileSize = 16\n"
            "MaxReserveDays = 7\n"
            "MaxBackupFileCnts = 3\n"
            "IsCompress = false\n"
            "Extra = kept\n"
            "\n\n"
            "[Other]\n"
            "\n"
            "; 其他\n"
            "key = v\n");
  // Saving again does not grow the file.
  ASSERT_FALSE(baseapp::SaveLogConfig());
  EXPECT_EQ(testsupport::ReadFile(configPath()), saved);
  EXPECT_FALSE(Exists(configPath() + ".tmp"));
}

TEST_F(LoggerTest, SaveCreatesMissingFileAndDirectory) {
  const std::string path = tmp_ / "new/dir/config.ini";
  baseapp::InitLogger(path, dirs_);
  ASSERT_FALSE(baseapp::UpdateLogLevel("debug"));
  ASSERT_FALSE(baseapp::SaveLogConfig());
  // The numeric settings are whatever the process holds; their keys follow in a fixed order.
  EXPECT_TRUE(fullMatch(testsupport::ReadFile(path),
                        "\\[Log\\]\nLevel = debug\nTarget = console\nMaxFileSize = -?\\d+\nMaxReserveDays = -?\\d+\n"
                        "MaxBackupFileCnts = -?\\d+\nIsCompress = (true|false)\n"))
      << testsupport::ReadFile(path);
}

TEST_F(LoggerTest, SaveFailureLeavesTheFileAlone) {
  Init("[Log]\nLevel = info\nTarget = file\n");
  ASSERT_FALSE(baseapp::UpdateLogLevel("error"));
  ASSERT_EQ(::mkdir((configPath() + ".tmp").c_str(), 0755), 0);  // the temporary file cannot be made
  EXPECT_TRUE(baseapp::SaveLogConfig());
  EXPECT_EQ(testsupport::ReadFile(configPath()), "[Log]\nLevel = info\nTarget = file\n");
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FatalEntryEndsTheProcessAfterWriting) {
  Init("[Log]\nLevel = info\nTarget = file\n");
  EXPECT_EXIT(applog::Fatal("[{}] cannot go on", "NIVARA_APP"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(LogFromLib("fatal", "x.c", 3, "library gives up"), ::testing::ExitedWithCode(1), "");
  std::string text = logFile();
  EXPECT_NE(text.find("[fatal]: [NIVARA_APP] cannot go on\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[fatal]: library gives up\n"), std::string::npos) << text;
}

}  // namespace
