#include "rtu_linux_modules/utils/ftpclient/ftpclient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "tests/rtu_linux_modules/utils/ftpclient/ftpd.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using ftptest::Count;
using ftptest::PyServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

std::string randomBytes(size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Short pauses, so that retries and progress lines come within a test's time.
const ftpclient::TransferOptions kQuick{.retryPause = 10ms, .retryLogEvery = 10s, .progressEvery = 10ms};

// A pyftpdlib server with user "u", password "p" over a temporary root, and the app's tree
// (var directory, debug log) for the client. Data flows freely until hold().
class FtpTest : public ::testing::Test {
 protected:
  FtpTest() : tree("debug"), server("ftpd.py", {root.path(), "u", "p", "gate=" + gates / "open"}) {}
  void SetUp() override {
    release();
    server.Start();
    std::lock_guard lk(ftpclient::Uploader);
    ftpclient::UploadDir = "/up";
  }

  // From now on each data connection stalls after its first chunk, until release().
  void hold() { std::filesystem::remove(gates / "open"); }
  void release() { WriteFile(gates / "open", ""); }

  core::Result<std::string> upload(const std::string& local, std::chrono::nanoseconds timeout = 60s,
                                   const ftpclient::TransferOptions& opts = kQuick) {
    return ftpclient::UploadFileToFtp(nullptr, local, server.Host(), "u", "p", timeout, opts);
  }
  core::Result<std::string> download(const std::string& remote, std::chrono::nanoseconds timeout = 60s,
                                     const ftpclient::TransferOptions& opts = kQuick) {
    return ftpclient::DownloadFileFromFtp(nullptr, server.Host(), "u", "p", remote, tree.dirs().var, timeout, opts);
  }
  std::string var(const std::string& name) const { return baseapp::JoinPath(tree.dirs().var, name); }

  testsupport::AppTree tree;
  TempDir root;
  TempDir local;
  TempDir gates;
  PyServer server;
};

// The program runs with these; tests pass shorter ones.
TEST(FtpOptions, DefaultsAreTheProgramsPauses) {
  const ftpclient::TransferOptions opts;
  EXPECT_EQ(opts.retryPause, 1s);
  EXPECT_EQ(opts.retryLogEvery, 10s);
  EXPECT_EQ(opts.progressEvery, 2s);
}

TEST_F(FtpTest, RoundTripsFilesOfAnySize) {
  // A logger that ticks before even an empty transfer has ended.
  const ftpclient::TransferOptions ticking{.retryPause = 10ms, .progressEvery = 1ms};
  for (size_t size : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    const std::string name = "f" + std::to_string(size);
    const std::string data = randomBytes(size);
    WriteFile(local / name, data);
    auto remote = upload(local / name, 60s, ticking);
    ASSERT_TRUE(remote.ok()) << remote.error().Message();
    EXPECT_EQ(*remote, "/up/" + name);
    EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(root / ("up/" + name))), testsupport::SizeAndDigest(data));

    auto got = download(*remote, 60s, ticking);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, var(name));
    EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(*got)), testsupport::SizeAndDigest(data));

    // Exactly one final line per transfer, and for an empty file nothing else.
    for (const auto& [path, label] : {std::pair{local / name, "上传"}, std::pair{*remote, "下载"}}) {
      const std::string prefix = "[FtpClient] 文件" + core::Quote(path) + label + "进度: ";
      EXPECT_EQ(tree.CountLog(prefix + "100.00%, 剩余: 0字节, 总大小: " + std::to_string(size) + "字节"), 1u);
      if (size == 0) {
        EXPECT_EQ(tree.CountLog(prefix), 1u);
      }
    }
  }
}

TEST_F(FtpTest, UploadContinuesOrReplacesTheRemoteFile) {
  const std::string data = randomBytes(100000);
  struct Case {
    std::string name, remote, wantRest;
  };
  const std::vector<Case> cases = {
      {"prefix", data.substr(0, 40000), "REST 40000"},       // continued after what is there
      {"larger", data + "more bytes", ""},                     // not ours: written from 0
      {"different", "x", "REST 1"},                            // nothing checks content, as designed
      {"equal", data, "REST 100000"},                          // nothing left to send
  };
  std::filesystem::create_directory(root / "up");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(local / c.name, data);
    WriteFile(root / ("up/" + c.name), c.remote);
    auto remote = upload(local / c.name);
    ASSERT_TRUE(remote.ok()) << remote.error().Message();
    // The command right before STOR.
    const std::string before = ftptest::CommandsBefore(server.Log(0), "STOR /up/" + c.name);
    if (c.wantRest.empty()) {
      EXPECT_EQ(before.find("<- REST"), std::string::npos) << before;
      EXPECT_EQ(ReadFile(root / ("up/" + c.name)), data);
    } else {
      EXPECT_NE(before.find("<- " + c.wantRest), std::string::npos) << before;
      EXPECT_EQ(fileSize(root / ("up/" + c.name)), int64_t(data.size()));
    }
  }
  EXPECT_EQ(ReadFile(root / "up/prefix"), data);
  EXPECT_EQ(ReadFile(root / "up/equal"), data);
}

// A partial download is continued only into the remote file it came from: the server may hold
// another file under the same name by now, of any length.
TEST_F(FtpTest, DownloadContinuesOnlyAPartialFileOfTheSameRemoteFile) {
  const std::string data = randomBytes(300000);
  const std::string other = randomBytes(300001).substr(0, 300000);  // same length, other bytes
  struct Case {
    std::string name;
    std::string interrupted;  // the remote file of an interrupted earlier call, if any
    std::string localBefore;  // else what lies in the var directory without a record
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"same remote file", data, "", true},
      {"replaced by a shorter file", other + "x", "", false},
      {"replaced by an equally long file", other, "", false},  // told apart by its modification time
      {"no record, another file's first bytes", "", other.substr(0, 20000), false},
      {"no record, equally long", "", other, false},
      {"no record, longer", "", data + "stale tail", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(var("pkg"));
    std::filesystem::remove(var("pkg.origin"));
    int64_t partial = 0;
    if (!c.interrupted.empty()) {
      WriteFile(root / "pkg", c.interrupted);
      std::filesystem::last_write_time(root / "pkg", std::filesystem::file_time_type::clock::now() - 1h);
      hold();  // stopped midway
      auto [ctx, cancel] = core::WithCancel(core::Background());
      auto call = std::async(std::launch::async, [&, ctx = ctx] {
        return ftpclient::DownloadFileFromFtp(ctx, server.Host(), "u", "p", "/pkg", tree.dirs().var, 60s, kQuick);
      });
      const bool midway = WaitUntil([&] { return fileSize(var("pkg")) > 0; });
      cancel();
      ASSERT_TRUE(midway);
      ASSERT_FALSE(call.get().ok());
      release();
      partial = fileSize(var("pkg"));
      ASSERT_GT(partial, 0);
      ASSERT_LT(partial, int64_t(c.interrupted.size()));
    } else {
      WriteFile(var("pkg"), c.localBefore);
    }
    if (c.interrupted != data) WriteFile(root / "pkg", data);  // the server's file now, written now

    auto got = download("/pkg");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(*got)), testsupport::SizeAndDigest(data));
    const std::string before = ftptest::CommandsBefore(server.LastLog(), "RETR /pkg");
    if (c.resumes) {
      EXPECT_NE(before.find("<- REST " + std::to_string(partial) + "\n"), std::string::npos) << before;
    } else {
      EXPECT_EQ(before.find("<- REST"), std::string::npos) << before;
    }
    EXPECT_FALSE(testsupport::Exists(var("pkg.origin")));  // nothing left to continue
  }
}

TEST_F(FtpTest, ErrorsThatNoRetryCuresEndTheCallAfterOneAttempt) {
  WriteFile(local / "photo.jpg", "jpeg");
  struct Case {
    std::string name;
    std::function<core::Result<std::string>()> call;
    std::string want;  // part of the error text
    std::string sessions;  // pyftpdlib's line per accepted connection
  };
  const std::vector<Case> cases = {
      {"download of a missing file", [&] { return download("/nothing"); }, "SIZE /nothing: 550", "1"},
      {"wrong password",
       [&] { return ftpclient::UploadFileToFtp(nullptr, local / "photo.jpg", server.Host(), "u", "s3cret", 60s); },
       "530", "1"},
      {"host without a port",
       [&] { return ftpclient::UploadFileToFtp(nullptr, local / "photo.jpg", "127.0.0.1", "u", "p", 60s); },
       "missing port in address", "0"},
      {"missing local file", [&] { return upload(local / "none.jpg"); }, "open " + local / "none.jpg", "0"},
      {"upload retrying without a pause",
       [&] { return upload(local / "photo.jpg", 60s, {.retryPause = 0ms}); },
       "invalid transfer options: retry pause 0s is not positive", "0"},
      {"download logging without an interval",
       [&] { return download("/photo.jpg", 60s, {.retryLogEvery = 0ms}); },
       "invalid transfer options: retry log interval 0s is not positive", "0"},
      {"progress lines without an interval",
       [&] { return download("/photo.jpg", 60s, {.progressEvery = -1ms}); },
       "invalid transfer options: progress interval -1ms is not positive", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Count(server.Log(0), "FTP session opened");
    auto got = c.call();
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos) << got.error().Message();
    EXPECT_EQ(Count(server.Log(0), "FTP session opened") - before, std::stoul(c.sessions));
  }
  EXPECT_FALSE(testsupport::Exists(var("nothing")) && fileSize(var("nothing")) > 0);
}

// Each missing level of the upload directory is made, whatever part of the path is there already;
// a relative path counts from the login directory.
TEST_F(FtpTest, UploadMakesEveryMissingLevelOfItsDirectory) {
  WriteFile(local / "p.jpg", "jpeg");
  std::filesystem::create_directories(root / "mid/dle");
  struct Case {
    std::string dir, stored;  // stored: where the photo lands under the root
  };
  const std::vector<Case> cases = {
      {"/traps/860000000000001", "traps/860000000000001/p.jpg"},  // two levels, empty root
      {"/a/b/c", "a/b/c/p.jpg"},                                  // three levels
      {"/mid/dle/c", "mid/dle/c/p.jpg"},                          // the upper levels exist
      {"/mid/dle", "mid/dle/p.jpg"},                              // all of it exists
      {"mid/dle/r", "mid/dle/r/p.jpg"},                           // relative, upper levels exist
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    {
      std::lock_guard lk(ftpclient::Uploader);
      ftpclient::UploadDir = c.dir;
    }
    auto remote = upload(local / "p.jpg");
    ASSERT_TRUE(remote.ok()) << remote.error().Message();
    EXPECT_EQ(*remote, c.dir + "/p.jpg");
    EXPECT_EQ(ReadFile(root / c.stored), "jpeg");
  }
}

// A level that cannot be made ends the upload after one attempt, with the server's answer.
TEST_F(FtpTest, ALevelThatCannotBeMadeEndsTheUploadAtOnce) {
  WriteFile(local / "p.jpg", "jpeg");
  WriteFile(root / "file", "x");
  struct Case {
    std::string name, user, dir, want;
  };
  const std::vector<Case> cases = {
      {"a file in the way", "u", "/file/x", "make remote directory \"/file\": MKD /file: 550"},
      {"no permission", "reader", "/new/x", "make remote directory \"/new\": MKD /new: 550"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(ftpclient::Uploader);
      ftpclient::UploadDir = c.dir;
    }
    const size_t before = Count(server.Log(0), "FTP session opened");
    auto got = ftpclient::UploadFileToFtp(nullptr, local / "p.jpg", server.Host(), c.user, "p", 60s);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    EXPECT_EQ(Count(server.Log(0), "FTP session opened") - before, 1u);
  }
  EXPECT_EQ(ReadFile(root / "file"), "x");
  EXPECT_FALSE(testsupport::Exists(root / "new"));
}

TEST_F(FtpTest, EmptyUploadDirIsRefusedBeforeAnyConnection) {
  WriteFile(local / "a.jpg", "a");
  {
    std::lock_guard lk(ftpclient::Uploader);
    ftpclient::UploadDir = "";
  }
  auto got = upload(local / "a.jpg");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "无效的上传目录");
  EXPECT_EQ(Count(server.Log(0), "FTP session opened"), 0u);
}

// A held transfer keeps its path claimed while a second call asks for the same path.
TEST_F(FtpTest, APathInTransferIsRefusedUntilItsTransferEnds) {
  const std::string up = randomBytes(600000), down = randomBytes(600001).substr(1);
  WriteFile(local / "big.jpg", up);
  WriteFile(root / "pkg", down);
  hold();
  auto first = std::async(std::launch::async, [&] { return upload(local / "big.jpg"); });
  auto firstDown = std::async(std::launch::async, [&] { return download("/pkg"); });
  const bool midway = WaitUntil([&] { return fileSize(root / "up/big.jpg") > 0 && fileSize(var("pkg")) > 0; });
  if (!midway) release();  // lets the calls end
  ASSERT_TRUE(midway);
  // Bounded: a call wrongly let through meets the held server.
  auto second = upload(local / "big.jpg", 5s);
  auto secondDown = download("/pkg", 5s);
  // The held download logs its progress: the line of the bytes that reached the file.
  const auto periodicLine = [&] {
    const int64_t n = fileSize(var("pkg"));
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.2f", static_cast<double>(n) / 600000 * 100);
    return std::string("[FtpClient] 文件\"/pkg\"下载进度: ") + percent + "%, 剩余: " + std::to_string(600000 - n) +
           "字节, 总大小: 600000字节";
  };
  EXPECT_TRUE(WaitUntil([&] { return tree.CountLog(periodicLine()) > 0; })) << periodicLine() << "\n" << tree.Log();
  release();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "文件" + core::Quote(local / "big.jpg") + "正在使用中");
  ASSERT_FALSE(secondDown.ok());
  EXPECT_EQ(secondDown.error().Message(), "文件\"/pkg\"正在使用中");
  auto got = first.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  got = firstDown.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(root / "up/big.jpg")), testsupport::SizeAndDigest(up));
  EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(var("pkg"))), testsupport::SizeAndDigest(down));
  EXPECT_TRUE(upload(local / "big.jpg").ok());
  EXPECT_TRUE(download("/pkg").ok());
}

// The server dies in the middle of a transfer and comes back: the next attempt continues with REST.
TEST_F(FtpTest, TransfersResumeAfterTheServerDiesMidway) {
  const std::string data = randomBytes(1 << 20);
  WriteFile(local / "big.jpg", data);
  WriteFile(root / "pkg", data);
  struct Case {
    std::string name;
    std::function<core::Result<std::string>()> call;
    std::string partial, command;
  };
  const std::vector<Case> cases = {
      {"upload", [&] { return upload(local / "big.jpg"); }, root / "up/big.jpg", "STOR"},
      {"download", [&] { return download("/pkg"); }, var("pkg"), "RETR"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold();  // caught midway
    auto call = std::async(std::launch::async, c.call);
    const bool midway = WaitUntil([&] { return fileSize(c.partial) > 0; });
    server.Kill();
    release();
    server.Start();
    ++run;
    ASSERT_TRUE(midway);
    auto got = call.get();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(c.partial)), testsupport::SizeAndDigest(data));
    const std::string log = server.Log(run);
    EXPECT_NE(log.find("<- REST "), std::string::npos) << log;
    EXPECT_NE(log.find("<- " + c.command), std::string::npos) << log;
  }
  EXPECT_GE(tree.CountLog("传输失败, 10ms后重试"), 2u);
}

// The overall time-out bounds a server that stops sending in the middle of a transfer.
TEST_F(FtpTest, AServerThatFreezesMidwayEndsAtTheDeadline) {
  WriteFile(root / "pkg", randomBytes(1 << 20));
  hold();
  // The deadline has to fall after the first bytes: where a loaded host takes longer to get
  // there, the deadline doubles until it did.
  for (auto deadline = 250ms;; deadline *= 2) {
    ASSERT_LE(deadline, 16s) << "no bytes before any deadline";
    auto call = std::async(std::launch::async, [&] { return download("/pkg", deadline); });
    const bool ended = call.wait_for(testsupport::Scaled(deadline + 20s)) == std::future_status::ready;
    if (!ended) release();  // lets a call that ignores its deadline end
    ASSERT_TRUE(ended) << "the call outlived its deadline";
    auto got = call.get();
    if (fileSize(var("pkg")) <= 0) continue;
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(core::Is(got.error(), core::ErrDeadlineExceeded)) << got.error().Message();
    EXPECT_LT(fileSize(var("pkg")), 1 << 20);
    break;
  }
}

// A server that keeps refusing STOR: the first failure is logged at once, then at most one line
// per interval, each with the number of failures since the previous one.
TEST_F(FtpTest, RepeatedFailuresAreLoggedOncePerIntervalWithTheirCount) {
  WriteFile(local / "photo.jpg", "jpeg");
  std::filesystem::create_directory(root / "up");  // the reader can enter it, but not store there
  // Room for several attempts per line, on an emulated build too.
  const ftpclient::TransferOptions opts{
      .retryPause = 10ms, .retryLogEvery = testsupport::Scaled(200ms), .progressEvery = 2s};
  // The server numbers its refusals, so each line says which refusal it was logged for.
  const std::regex line(
      R"(\[FtpClient\] 传输失败, 10ms后重试: STOR /up/photo.jpg: 550 Not enough privileges \(refusal (\d+)\)\., )"
      R"(自上条日志起失败(\d+)次)");
  struct Logged {
    size_t refusal, count;
  };
  const auto logged = [&] {
    std::vector<Logged> lines;
    const std::string log = tree.Log();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      lines.push_back({std::stoul((*it)[1]), std::stoul((*it)[2])});
    }
    return lines;
  };
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto beforeFirstLine = core::Clock::now();
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return ftpclient::UploadFileToFtp(ctx, local / "photo.jpg", server.Host(), "reader", "p", 300s, opts);
  });
  // Three lines, a later one for several failures.
  const bool enough = WaitUntil([&] {
    const auto polled = core::Clock::now();
    const auto lines = logged();
    if (lines.empty()) beforeFirstLine = polled;
    return lines.size() >= 3 && std::any_of(lines.begin() + 1, lines.end(), [](auto& l) { return l.count > 1; });
  });
  cancel();
  auto got = call.get();
  const auto linesSpan = core::Clock::now() - beforeFirstLine;
  ASSERT_TRUE(enough) << tree.Log();
  ASSERT_FALSE(got.ok());
  // The stop's error, not the last refusal.
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().Message();

  const auto lines = logged();
  EXPECT_EQ(lines[0].refusal, 1u);
  EXPECT_EQ(lines[0].count, 1u);
  // Every refusal is counted once, by the first line after it.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].count, lines[i].refusal - lines[i - 1].refusal) << "line " << i << "\n" << tree.Log();
  }
  // Lines at least an interval apart fit into the time from the last look without one to the end.
  EXPECT_LE((lines.size() - 1) * opts.retryLogEvery, linesSpan) << tree.Log();
  EXPECT_EQ(tree.CountLog("传输失败"), lines.size());
  EXPECT_GE(Count(server.Log(0), "(refusal "), lines.back().refusal);
}

// The caller's stop ends a download whose server went silent, before the greeting or midway,
// long before the deadline.
TEST_F(FtpTest, TheCallersStopEndsAWaitOnASilentServer) {
  WriteFile(root / "pkg", randomBytes(1 << 20));
  hold();
  PyServer silent("hostile.py", {"silent"});
  silent.Start();
  struct Case {
    std::string name, host;
    std::function<bool()> reached;
  };
  const std::vector<Case> cases = {
      {"greeting", silent.Host(), [&] { return silent.Log(0).find("accepted") != std::string::npos; }},
      {"midway", server.Host(), [&] { return fileSize(var("pkg")) > 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto call = std::async(std::launch::async, [&, ctx = ctx] {
      return ftpclient::DownloadFileFromFtp(ctx, c.host, "u", "p", "/pkg", tree.dirs().var, 300s);
    });
    const bool reached = WaitUntil(c.reached);
    cancel();
    ASSERT_TRUE(reached);
    auto got = call.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().Message();
  }
}

// Misbehaving servers end in clear errors within the deadline, never in a hang or a crash.
TEST(FtpHostile, BadServersGiveClearErrors) {
  testsupport::AppTree tree;
  struct Case {
    std::string mode, want;
    bool deadline;
  };
  const std::vector<Case> cases = {
      {"silent", "greeting", true},
      {"overlong", "reply line longer than 4096 bytes", false},
      {"garbage", "malformed reply \"hello there\"", false},
      {"nodata", "", true},  // the data connection never opens: retried until the deadline
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PyServer server("hostile.py", {c.mode});
    server.Start();
    // The short deadline is for the server's behaviour, not for its start.
    ASSERT_TRUE(WaitUntil([&] { return server.Log(0).find("ready") != std::string::npos; }));
    const auto timeout = c.deadline ? testsupport::Scaled(500ms) : 60s;
    auto got = ftpclient::DownloadFileFromFtp(nullptr, server.Host(), "u", "p", "/f", tree.dirs().var, timeout, kQuick);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    EXPECT_EQ(core::Is(got.error(), core::ErrDeadlineExceeded), c.deadline) << got.error().Message();
  }
}

// A PASV reply naming another host is not followed: data comes from the control connection's peer.
TEST(FtpHostile, PassiveReplyCannotRedirectTheDataConnection) {
  testsupport::AppTree tree;
  PyServer server("hostile.py", {"pasv"});
  server.Start();
  auto got = ftpclient::DownloadFileFromFtp(nullptr, server.Host(), "u", "p", "/f", tree.dirs().var, 20s);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(ReadFile(*got), "hello");
}

}  // namespace
