#include "rtu_linux_modules/baseapp/log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtu_linux_modules/baseapp/log_format.h"
#include "rtu_linux_modules/core/text.h"
#include "tests/rtu_linux_modules/baseapp/log_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string gunzip(const std::string& path) {
  std::string out;
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (!gz) return out;
  char buf[65536];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(gz);
  return out;
}

const std::string kLine = std::string(99, 'x') + "\n";

TEST(BackupNameTest, InsertsLocalTimeBeforeTheExtension) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767621807412));
  std::string stamp = core::FormatLocalTime(t, "%Y-%m-%dT%H-%M-%S") + ".412";
  EXPECT_EQ(applog::BackupName("/var/log/app.log", t), "/var/log/app-" + stamp + ".log");
  EXPECT_EQ(applog::BackupName("a.out.log", t), "a.out-" + stamp + ".log");
}

TEST(RotatingFileWriterTest, AppendsToAnExistingFile) {
  testsupport::TempDir tmp;
  const std::string file = tmp / "app.log";
  WriteFile(file, "old\n");
  {
    applog::RotatingFileWriter w({.filename = file, .maxSizeMB = 1});
    auto n = w.Write("new\n");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 4u);
  }
  EXPECT_EQ(ReadFile(file), "old\nnew\n");
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"app.log"});
}

TEST(RotatingFileWriterTest, RotatesIntoCompressedBackupsKeepingTheNewest) {
  testsupport::TempDir tmp;
  const std::string file = tmp / "app.log";
  applog::RotatingFileWriter w({.filename = file, .maxSizeMB = 1, .maxBackups = 2, .compress = true});
  const int64_t perFile = 1024 * 1024 / static_cast<int64_t>(kLine.size());  // whole lines that fit in 1 MiB
  const int64_t total = perFile * 4 + 10;                                     // four rotations
  for (int64_t i = 0; i < total; ++i) ASSERT_TRUE(w.Write(kLine).ok());
  w.Close();
  EXPECT_FALSE(w.Write(kLine).ok());

  EXPECT_EQ(static_cast<int64_t>(ReadFile(file).size()), 10 * static_cast<int64_t>(kLine.size()));
  std::vector<std::string> backups;
  for (const auto& n : listDir(tmp.path())) {
    if (n != "app.log") backups.push_back(n);
  }
  ASSERT_EQ(backups.size(), 2u) << ::testing::PrintToString(listDir(tmp.path()));
  const std::regex shape(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  for (const auto& b : backups) {
    EXPECT_TRUE(std::regex_match(b, shape)) << b;
    EXPECT_EQ(static_cast<int64_t>(gunzip(tmp / b).size()), perFile * static_cast<int64_t>(kLine.size())) << b;
  }
}

TEST(RotatingFileWriterTest, RemovesBackupsPastTheAgeLimitOnly) {
  testsupport::TempDir tmp;
  const std::string file = tmp / "app.log";
  const std::string recent = applog::BackupName(file, std::chrono::system_clock::now() - std::chrono::hours(1));
  for (const auto& name : {tmp / "app-2001-02-03T04-05-06.789.log", tmp / "app-2001-02-03T04-05-06.000.log.gz",
                           recent, tmp / "app-notatime.log", tmp / "other-2001-02-03T04-05-06.789.log"}) {
    WriteFile(name, "backup\n");
  }
  {
    applog::RotatingFileWriter w({.filename = file, .maxSizeMB = 1, .maxAgeDays = 1});
    ASSERT_TRUE(w.Write("line\n").ok());
  }
  std::vector<std::string> want{"app-notatime.log", "app.log", recent.substr(tmp.path().size() + 1),
                                "other-2001-02-03T04-05-06.789.log"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(tmp.path()), want);
}

TEST(RotatingFileWriterTest, RefusesAWriteLargerThanTheLimit) {
  testsupport::TempDir tmp;
  applog::RotatingFileWriter w({.filename = tmp / "sub/app.log", .maxSizeMB = 1});
  EXPECT_FALSE(w.Write(std::string(1024 * 1024 + 1, 'x')).ok());
  ASSERT_TRUE(w.Write(std::string(1024 * 1024, 'x')).ok());  // exactly the limit fits, in a new directory
  EXPECT_EQ(listDir(tmp / "sub"), std::vector<std::string>{"app.log"});
}

TEST(LogFormatterTest, LineWithAndWithoutCaller) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767621807412));
  spdlog::details::log_msg withCaller(t, spdlog::source_loc{"/home/dev/src/mqtt/client.cpp", 88, "f"}, "app",
                                      applog::ToSpdlogLevel(applog::Level::Warn), "[Reporter] 连接失败");
  spdlog::details::log_msg plain(t, spdlog::source_loc{}, "app", applog::ToSpdlogLevel(applog::Level::Panic), "x");
  const std::string prefix = "[" + core::FormatLocalTime(t) + ", PID: " + std::to_string(::getpid()) + "] ";
  applog::formatter f;
  EXPECT_EQ(f.Format(withCaller), prefix + "[warning] (client.cpp:88): [Reporter] 连接失败\n");
  EXPECT_EQ(f.Format(plain), prefix + "[panic]: x\n");
}

TEST(SystemdConsoleWriterTest, KeepsWhatFollowsTheFirstBracket) {
  testsupport::TempDir tmp;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[2026-01-05 14:03:27, PID: 9] [info]: [MCUCtrlBoard] a] b\n", "[info]: [MCUCtrlBoard] a] b\n"},
      {"no bracket here\n", "no bracket here\n"},
      {"ends with] ", ""},
  };
  for (const auto& c : cases) {
    const std::string out = tmp / "out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    applog::systemdConsoleWriter w(fd);
    auto n = w.Write(c.in);
    ::close(fd);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.in.size());
    EXPECT_EQ(ReadFile(out), c.want);
  }
  applog::systemdConsoleWriter closed(-1);  // a failed write still counts as done
  auto n = closed.Write("[t] [info]: x\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 14u);
}

// Only on the journal's own stream (JOURNAL_STREAM naming its device and inode) does a line carry
// its syslog priority; a redirected stdout under systemd gets the plain text.
TEST(SystemdConsoleWriterTest, PriorityPrefixOnlyOnTheJournalStream) {
  testsupport::TempDir tmp;
  const std::string out = tmp / "out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string lines[] = {"[t, PID: 1] [panic]: p\n", "[t, PID: 1] [fatal]: f\n",  "[t, PID: 1] [error]: e\n",
                               "[t, PID: 1] [warning]: w\n", "[t, PID: 1] [info]: i\n", "[t, PID: 1] [debug] (a.cpp:1): d\n",
                               "[t, PID: 1] [trace] (a.cpp:2): t\n", "no level\n"};
  struct Case {
    const char* env;  // nullptr: unset
    std::string want;
  } cases[] = {
      {self.c_str(),
       "<3>[panic]: p\n<3>[fatal]: f\n<3>[error]: e\n<4>[warning]: w\n<6>[info]: i\n<7>[debug] (a.cpp:1): d\n"
       "<7>[trace] (a.cpp:2): t\nno level\n"},
      {nullptr, "[panic]: p\n[fatal]: f\n[error]: e\n[warning]: w\n[info]: i\n[debug] (a.cpp:1): d\n[trace] (a.cpp:2): t\nno level\n"},
      {"1:2", "[panic]: p\n[fatal]: f\n[error]: e\n[warning]: w\n[info]: i\n[debug] (a.cpp:1): d\n[trace] (a.cpp:2): t\nno level\n"},
      {"garbage", "[panic]: p\n[fatal]: f\n[error]: e\n[warning]: w\n[info]: i\n[debug] (a.cpp:1): d\n[trace] (a.cpp:2): t\nno level\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) {
      ::setenv("JOURNAL_STREAM", c.env, 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    applog::systemdConsoleWriter w(fd);
    for (const auto& l : lines) EXPECT_EQ(*w.Write(l), l.size());
    EXPECT_EQ(ReadFile(out), c.want);
  }
  ::unsetenv("JOURNAL_STREAM");
  ::close(fd);
}

// Rotation driven through the logger with the settings of config.ini.
class LogRotationTest : public logtest::LoggerTest {};

TEST_F(LogRotationTest, RotatesAtTheConfiguredSize) {
  Init("[Log]\nLevel = info\nTarget = file\nMaxFileSize = 1\nMaxBackupFileCnts = 2\nMaxReserveDays = 0\nIsCompress = yes\n");
  const std::string payload(100, 'y');
  for (int i = 0; i < 40000; ++i) applog::Info("{} {}", i, payload);
  baseapp::ExitLogger();
  auto names = listDir(dirs_.log);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names.back(), "app.log");
  std::string all;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(names[i].ends_with(".log.gz")) << names[i];
    std::string text = gunzip(dirs_.log + "/" + names[i]);
    EXPECT_LE(text.size(), 1024u * 1024u);
    EXPECT_EQ(text.back(), '\n');
    all += text;
  }
  all += logFile();
  // The newest lines survive whole and in order.
  EXPECT_NE(all.find("] [info]: 39999 " + payload + "\n"), std::string::npos);
  EXPECT_LT(all.find("] [info]: 30000 "), all.find("] [info]: 39999 "));
}

}  // namespace
