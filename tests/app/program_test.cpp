// The program as a user meets it: started through a link in an empty directory.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>

#include "rtu_linux_modules/core/text.h"
#include "tests/app/mqtt_reporter/broker.h"
#include "tests/app/mqtt_reporter/peers.h"
#include "tests/support/devsim.h"
#include "tests/support/default_config.h"
#include "tests/support/notify_socket.h"
#include "tests/support/http_client.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using testsupport::Exists;
using testsupport::NotifySocket;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

// A scratch installation: the program linked into an empty directory, with stub programs first in
// PATH and a pty standing in for the board's serial line.
class Installation {
 public:
  Installation() {
    std::filesystem::create_symlink(testsupport::BuildPath("zelvo-user-app"), dir_ / "zelvo-user-app");
    std::filesystem::create_directory(dir_ / "bin");
    stub("aplay", "exit 0");
    int slave = -1;
    char name[128];
    if (::openpty(&board_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::close(slave);
    ::fcntl(board_, F_SETFL, O_NONBLOCK);
    // Through a link, so that a test can take the device away while the program holds it open.
    device_ = dir_ / "ttyMCU";
    std::filesystem::create_symlink(name, device_);
    // The reporter starts without a reachable broker: nothing listens on a port just found free.
    std::filesystem::create_directory(dir_ / "config");
    testsupport::WriteFile(dir_ / "config/servers.json",
                           R"({"mqttServers":[{"enable":true,"name":"T","protocol":"zelvo-private",)"
                           R"("brokerAddress":"tcp://127.0.0.1:)" + std::to_string(testsupport::FreePort()) +
                               R"(","qos":1,"topics":{"pub":"p/${id}","sub":"s/${id}","offline":"o/${id}"}}]})");
  }
  ~Installation() { ::close(board_); }
  // Bytes from the board.
  void boardSends(const std::string& bytes) { ASSERT_EQ(::write(board_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  std::string device_;
  std::string path(const std::string& rel) const { return dir_ / rel; }
  void stub(const std::string& name, const std::string& body) {
    std::string p = dir_ / ("bin/" + name);
    testsupport::WriteFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::unique_ptr<Process> start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    Process::Options o;
    o.argv = {dir_ / "zelvo-user-app"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_.path();
    o.env = std::move(env);
    o.env.emplace("ZELVO_MCU_DEVICE", device_);
    o.env["PATH"] = dir_ / "bin" + ":/usr/bin:/bin";
    o.unsetEnv = {"INVOCATION_ID", "JOURNAL_STREAM"};
    o.stdoutPath = dir_ / "stdout.txt";
    o.stderrPath = dir_ / "stderr.txt";
    return std::make_unique<Process>(o);
  }
  std::string out() const { return ReadFile(dir_ / "stdout.txt"); }
  // Everything the program wrote to the board so far.
  std::string boardReceived() {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(board_, chunk, sizeof chunk)) > 0) fromProgram_.append(chunk, static_cast<size_t>(n));
    return fromProgram_;
  }
  std::string err() const { return ReadFile(dir_ / "stderr.txt"); }

 private:
  TempDir dir_;
  int board_ = -1;
  std::string fromProgram_;
};

core::Result<testsupport::HTTPReply> post(const std::string& body, const char* type = "application/json") {
  testsupport::HTTPClient c("127.0.0.1", 7200);
  c.SetTimeout(10s);
  return c.Post("/rpc", body, type);
}

bool listening() {
  testsupport::HTTPClient c("127.0.0.1", 7200);
  c.SetTimeout(10s);
  return static_cast<bool>(c.Post("/rpc", "{}", "application/json"));
}

}  // namespace

TEST(Program, FirstStartThroughLinkServesPingAndStopsOnSigterm) {
  testsupport::DevSim devices;  // the device identity
  Installation inst;
  auto p = inst.start();
  ASSERT_TRUE(WaitUntil(listening)) << inst.out();

  for (const char* d : {"log", "config", "var", "cam_img"}) EXPECT_TRUE(Exists(inst.path(d))) << d;
  EXPECT_FALSE(Exists(inst.path("status")));
  EXPECT_EQ(ReadFile(inst.path("version.txt")), "0.0.0.1\n");
  EXPECT_EQ(ReadFile(inst.path("config/config.ini")), testsupport::kDefaultLogConfig);

  std::regex startLine(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, PID: \d+\] \[info\]: \[NIVARA_APP\] 开始运行, 程序版本: 0\.0\.0\.1, 构建时间: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)");
  EXPECT_TRUE(std::regex_search(inst.out(), startLine)) << inst.out();
  EXPECT_TRUE(std::regex_search(ReadFile(inst.path("log/zelvo-user-app.log")), startLine));

  auto r = post(R"({"jsonrpc":"2.0","method":"ping","id":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","result":"pong","id":1})");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");

  testsupport::HTTPClient c("127.0.0.1", 7200);
  auto g = c.Get("/rpc");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 405);
  EXPECT_EQ(g->body, "Only POST allowed\n");
  auto nf = c.Post("/other", "{}", "application/json");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);

  auto v = post(R"({"jsonrpc":"2.0","method":"basic.getBuildVer","id":2})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::regex_match(
      v->body, std::regex(R"(\{"jsonrpc":"2.0","result":\{"build_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d","version":"0\.0\.0\.1"\},"id":2\})")))
      << v->body;

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_NE(inst.out().find("[info]: [NIVARA_APP] 程序退出\n"), std::string::npos) << inst.out();
  EXPECT_NE(ReadFile(inst.path("log/zelvo-user-app.log")).find("[NIVARA_APP] 程序退出"), std::string::npos);
}

// Under systemd: readiness goes to the notification socket once the local API answers, and each
// console line on the journal's stream carries its syslog priority.
TEST(Program, UnderSystemdTellsReadinessAndEachLinesPriority) {
  testsupport::DevSim devices;  // the device identity
  Installation inst;
  NotifySocket notify;

  // The journal's stream is the file the program's standard output goes to.
  testsupport::WriteFile(inst.path("stdout.txt"), "");
  struct stat st {};
  ASSERT_EQ(::stat(inst.path("stdout.txt").c_str(), &st), 0);
  auto p = inst.start({}, {{"NOTIFY_SOCKET", notify.address()},
                           {"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}});
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_TRUE(listening());
  p->Signal(SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(p->Wait(10s), 0);

  const std::string out = inst.out();
  EXPECT_NE(out.find("<6>[info]: [NIVARA_APP] 开始运行, 程序版本: 0.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("<6>[info]: [NIVARA_APP] 程序退出\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(", PID: "), std::string::npos) << out;  // the journal stamps time and PID
  // The probe's empty request is a warning.
  EXPECT_NE(out.find("\n<4>[warning]: [NIVARA_APP] failed to parse RPC request"), std::string::npos) << out;
}

// One thread of another process held in a ptrace stop, the rest of the process running on, as it
// does when that thread hangs; let go on destruction. Stops of the whole process (SIGSTOP, even to
// a single thread's id) would not do.
class ThreadStop {
 public:
  explicit ThreadStop(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
      error_ = errno;
      return;
    }
    seized_ = true;
    int status = 0;
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
      error_ = errno;
    } else if (::waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) {
      error_ = ECHILD;
    }
  }
  ~ThreadStop() {
    if (seized_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  int error() const { return error_; }

 private:
  pid_t tid_;
  bool seized_ = false;
  int error_ = 0;
};

// Under systemd's watchdog, WATCHDOG=1 goes out every half period while the board's receive thread
// and the data worker go round, idle as they are here. Either of them stopped from outside
// withholds it, with a line naming the thread, until it runs again.
TEST(Program, WatchdogIsFedOnlyWhileTheBoardThreadAndTheDataWorkerMakeProgress) {
  testsupport::DevSim devices;  // the device identity
  Installation inst;
  testsupport::WriteFile(inst.path("config/config.ini"), "[Log]\nLevel = debug\nTarget = file\n");
  NotifySocket notify;
  // A short period and minimum stall, so that a stall shows soon; the idle threads' one-second
  // beats still leave a loaded host room within the stall.
  constexpr auto kPeriod = 600ms;
  const auto period = testsupport::Scaled(kPeriod);
  const auto minStall = testsupport::Scaled(1400ms);
  auto p = inst.start({}, {{"NOTIFY_SOCKET", notify.address()},
                           {"WATCHDOG_USEC", std::to_string(period.count() * 1000)},
                           {"ZELVO_WATCHDOG_MIN_STALL_MS", std::to_string(minStall.count())}});
  for (int fed = 0; fed < 2;) {
    const std::string m = notify.receive();
    ASSERT_TRUE(m == "WATCHDOG=1" || m == "READY=1") << m;
    fed += m == "WATCHDOG=1";
  }
  auto log = [&] { return ReadFile(inst.path("log/zelvo-user-app.log")); };
  auto count = [&](const std::string& needle) {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_NE(log().find("[NIVARA_APP] watchdog on: WATCHDOG=1 every " + core::FormatDuration(period / 2) +
                       " while the serial receive thread and the data worker make progress, each within " +
                       core::FormatDuration(minStall)),
            std::string::npos)
      << log();

  for (const std::string name : {"serial receive thread", "data worker"}) {
    SCOPED_TRACE(name);
    const std::regex watched("watchdog watches the " + name + R"( \(thread (\d+)\))");
    std::smatch m;
    std::string text;
    ASSERT_TRUE(WaitUntil([&] { return std::regex_search(text = log(), m, watched); })) << text;
    const std::string tid = m[1];
    // A one-second beat that a loaded host delays past the stall is a stall too: count the lines.
    const std::string stalled = "[NIVARA_APP] watchdog withheld: the " + name + " (thread " + tid +
                                ") has made no progress for ";
    const std::string again = "[NIVARA_APP] watchdog fed again: the " + name + " makes progress";
    const size_t stalls = count(stalled);
    size_t resumed = 0;  // taken while the thread is still stopped
    {
      ThreadStop stop(std::stoi(tid));
      // qemu-user has no ptrace; a container may forbid it.
      if (stop.error() == EPERM || stop.error() == ENOSYS) {
        GTEST_SKIP() << "no ptrace here: " << std::strerror(stop.error());
      }
      ASSERT_EQ(stop.error(), 0) << std::strerror(stop.error());
      ASSERT_TRUE(WaitUntil([&] { return count(stalled) > stalls; }, 30s)) << log();
      // What was sent before the stall was seen; nothing after it, for two feeds' time.
      notify.drain();
      EXPECT_EQ(notify.receive(kPeriod), "(nothing)");
      resumed = count(again);
    }
    EXPECT_EQ(notify.receive(), "WATCHDOG=1");
    EXPECT_TRUE(WaitUntil([&] { return count(again) > resumed; })) << log();
  }

  p->Signal(SIGTERM);
  EXPECT_EQ(notify.receiveState(), "STOPPING=1");
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST(Program, SecondCopyIsRefusedAndFirstRunsOn) {
  testsupport::DevSim devices;  // the device identity
  Installation first, second;
  auto p1 = first.start();
  ASSERT_TRUE(WaitUntil(listening)) << first.out() << first.err();
  auto p2 = second.start();
  EXPECT_EQ(p2->Wait(), 1);
  EXPECT_EQ(second.out(), "zelvo-user-app.service start failed: listen addr 127.0.0.1:7200 already in use\n");
  EXPECT_TRUE(p1->Running());
  auto r = post(R"({"jsonrpc":"2.0","method":"ping","id":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","result":"pong","id":3})");
  p1->Signal(SIGINT);
  EXPECT_EQ(p1->Wait(10s), 0);
}

TEST(Program, StopIsBoundedWhileARequestIsStuck) {
  testsupport::DevSim devices;  // the device identity
  Installation inst;
  auto p = inst.start();
  ASSERT_TRUE(WaitUntil(listening));
  // A request whose body never completes keeps its connection task busy.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7200);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"jsonrpc\":";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));

  auto t0 = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ::close(fd);
}

// Every service action says whether it worked through its exit status, with errors on standard
// error; the list of valid actions only follows an action that is not one.
TEST(Program, ServiceActionsAndOptions) {
  Installation inst;
  inst.stub("systemctl", "echo \"$@\" >> \"$(dirname \"$0\")/../systemctl.log\"");
  std::filesystem::create_directory(inst.path("units"));
  std::map<std::string, std::string> env{{"ZELVO_SYSTEMD_UNIT_DIR", inst.path("units")},
                                         {"ZELVO_SYSTEMCTL", inst.path("bin/systemctl")}};

  auto foo = inst.start({"-service", "foo"}, env);
  EXPECT_EQ(foo->Wait(), 2);
  EXPECT_EQ(inst.err(), "Unknown action foo\n Valid actions: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n");
  EXPECT_EQ(inst.out(), "");
  EXPECT_EQ(ReadFile(inst.path("version.txt")), "0.0.0.1\n");

  auto install = inst.start({"-service=install"}, env);
  EXPECT_EQ(install->Wait(), 0);
  EXPECT_EQ(inst.out() + inst.err(), "");
  std::string unit = ReadFile(inst.path("units/zelvo-user-app.service"));
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WatchdogSec=30s\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=" + inst.path("zelvo-user-app") + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStartPre=-/bin/sh "), std::string::npos) << unit;  // the restore of a failed upgrade
  EXPECT_NE(unit.find("Description=Tavro User Application\n"), std::string::npos);
  EXPECT_NE(unit.find("Documentation=man:zelvo-user-app(8)\n"), std::string::npos) << unit;
  EXPECT_EQ(ReadFile(inst.path("systemctl.log")), "enable zelvo-user-app.service\ndaemon-reload\n");
  // systemd takes every directive as it stands: a value it cannot parse is only a warning to it.
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    // The manual page is installed by the package, not here.
    Process verify({.argv = {"/usr/bin/systemd-analyze", "verify", "--man=no", inst.path("units/zelvo-user-app.service")},
                    .stdoutPath = inst.path("verify.out"),
                    .stderrPath = inst.path("verify.err")});
    EXPECT_EQ(verify.Wait(), 0);
    EXPECT_EQ(ReadFile(inst.path("verify.out")) + ReadFile(inst.path("verify.err")), "");
  } else {
    std::cout << "systemd-analyze is missing: the unit is not verified\n";
  }

  // Installing twice fails.
  auto again = inst.start({"--service", "install"}, env);
  EXPECT_EQ(again->Wait(), 1);
  EXPECT_EQ(inst.err(), "Init already exists: " + inst.path("units/zelvo-user-app.service") + "\n");
  EXPECT_EQ(inst.out(), "");

  for (const char* action : {"start", "stop", "restart", "uninstall"}) {
    SCOPED_TRACE(action);
    inst.stub("systemctl", "exit 5");
    auto failed = inst.start({"-service", action}, env);
    EXPECT_EQ(failed->Wait(), 1);
    EXPECT_NE(inst.err().find("exit status 5\n"), std::string::npos) << inst.err();
    EXPECT_EQ(inst.err().find("Valid actions"), std::string::npos) << inst.err();
    inst.stub("systemctl", "exit 0");
    auto ok = inst.start({"-service", action}, env);
    EXPECT_EQ(ok->Wait(), 0);
    EXPECT_EQ(inst.out() + inst.err(), "");
  }
}

// Asking for help, for the version or with a mistyped option changes nothing on disk.
TEST(Program, HelpVersionAndBadOptionsCreateNothing) {
  TempDir dir;
  std::filesystem::create_symlink(testsupport::BuildPath("zelvo-user-app"), dir / "zelvo-user-app");
  TempDir outDir;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), dir / "zelvo-user-app");
    Process p({.argv = args, .cwd = dir.path(), .stdoutPath = outDir / "out", .stderrPath = outDir / "err"});
    return p.Wait();
  };
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    return names;
  };

  for (const char* h : {"-h", "--help", "-help"}) {
    EXPECT_EQ(run({h}), 0) << h;
    const std::string usage = ReadFile(outDir / "out");
    for (const char* want : {"Usage of ", "-service string", "-version", "-check-config", "install", "uninstall", "ZELVO_MCU_DEVICE",
                             "ZELVO_SYSTEMD_UNIT_DIR", "ZELVO_SYSTEMCTL", "ZELVO_WATCHDOG_MIN_STALL_MS",
                             "config/config.ini", "config/servers.json",
                             "log/"}) {
      EXPECT_NE(usage.find(want), std::string::npos) << want << "\n" << usage;
    }
    EXPECT_EQ(ReadFile(outDir / "err"), "");
  }

  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_TRUE(std::regex_match(ReadFile(outDir / "out"),
                               std::regex(R"(zelvo-user-app 0\.0\.0\.1 \(built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\)\n)")))
      << ReadFile(outDir / "out");

  EXPECT_EQ(run({"-bogus"}), 2);
  EXPECT_NE(ReadFile(outDir / "err").find("flag provided but not defined: -bogus\nUsage of "), std::string::npos);
  EXPECT_EQ(ReadFile(outDir / "out"), "");

  EXPECT_EQ(entries(), std::vector<std::string>{"zelvo-user-app"});
}

TEST(Program, BoardLinkOpensLogsMessagesAndCloses) {
  testsupport::DevSim devices;  // the device identity
  Installation inst;
  std::filesystem::create_directory(inst.path("config"));
  testsupport::WriteFile(inst.path("config/config.ini"), "[Log]\nLevel = debug\nTarget = file\n");
  auto p = inst.start();
  ASSERT_TRUE(WaitUntil(listening)) << inst.out();
  inst.boardSends(R"({"cmd":"data","ext":{}})");
  const std::string logPath = inst.path("log/zelvo-user-app.log");
  const std::string want = "[MCUCtrlBoard] [" + inst.device_ + ":115200(no parity)] received a json(23 bytes) info: {\"cmd\":\"data\",\"ext\":{}}";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(logPath).find(want) != std::string::npos; })) << ReadFile(logPath);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_NE(ReadFile(logPath).find("[NIVARA_APP] 程序退出"), std::string::npos);
}

TEST(Program, MissingBoardDeviceEndsTheStart) {
  Installation inst;
  auto t0 = std::chrono::steady_clock::now();
  auto p = inst.start({}, {{"ZELVO_MCU_DEVICE", inst.path("no-such-tty")}});
  EXPECT_EQ(p->Wait(30s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_NE(inst.out().find("[MCUCtrlBoard] 打开与MCU控制板通信的串口失败: calling MCU_ComInit failed (-1)!!"),
            std::string::npos) << inst.out();
  // Why, and which setting names the device.
  EXPECT_NE(inst.out().find("failed to open the \"" + inst.path("no-such-tty") +
                            ":115200(none parity)\" device: No such file or directory (ZELVO_MCU_DEVICE names the "
                            "board's device, default /dev/ttymxc2)!!"),
            std::string::npos)
      << inst.out();
  EXPECT_NE(inst.out().find("zelvo-user-app.service run failed: failed to open MCU communication port\n"),
            std::string::npos);
  EXPECT_EQ(inst.out().find("Http server starting"), std::string::npos);  // the local API never listened
}

TEST(Program, CoreMethodsReachTheBoardAndTheConfiguration) {
  testsupport::DevSim devices;  // the device identity
  Installation inst;
  auto p = inst.start();
  ASSERT_TRUE(WaitUntil(listening)) << inst.out();

  auto status = post(R"({"jsonrpc":"2.0","method":"core.getRunStatus","id":1})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body,
            R"({"jsonrpc":"2.0","result":{"mcuLastActiveTime":"--","dataReportOKTime":"--","photoUploadOKTime":"--",)"
            R"("firmwareVersion":"","workMode":"--","upds":"--","dnds":"--","hs":"--","tps":"--","rps":"--","lps":"--",)"
            R"("batStatus":"--","ws":"--","st":"","et":"","stamp":"--"},"id":1})");

  const std::string cfg = R"({"mqttServers": [], "imagServers": []})";
  auto set = post(R"({"jsonrpc":"2.0","method":"core.setServerCfg","params":)" + cfg + R"(,"id":2})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->body, R"({"jsonrpc":"2.0","result":"success","id":2})");
  EXPECT_EQ(ReadFile(inst.path("config/servers.json")), cfg);
  auto refused = post(R"({"jsonrpc":"2.0","method":"core.setServerCfg","params":null,"id":3})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body,
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"json: cannot unmarshal null into value of type ConfigFile"},"id":3})");
  auto get = post(R"({"jsonrpc":"2.0","method":"core.getServerCfg","id":4})");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, R"({"jsonrpc":"2.0","result":{"mqttServers":[],"imagServers":[]},"id":4})");

  auto write = post(R"({"jsonrpc":"2.0","method":"core.writeMCUData","params":{"cmd":"getinfo"},"id":5})");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->body, R"({"jsonrpc":"2.0","result":"success","id":5})");
  EXPECT_TRUE(WaitUntil([&] { return inst.boardReceived().find(R"({"cmd":"getinfo"})") != std::string::npos; }));

  testsupport::WriteFile(inst.path("fw.rbl"), "firmware");
  auto upgrade = post(R"({"jsonrpc":"2.0","method":"core.doMCUUpgrade","params":{"filePath":")" + inst.path("fw.rbl") +
                      R"("},"id":6})");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->body, R"({"jsonrpc":"2.0","result":"success","id":6})");
  EXPECT_FALSE(Exists(inst.path("fw.rbl")));
  EXPECT_EQ(ReadFile(inst.path("var/MCUUpgrade.rbl")), "firmware");
  EXPECT_TRUE(WaitUntil([&] { return inst.boardReceived().find(R"({"cmd":"update"})") != std::string::npos; }));

  // The upgrade-result waiter ends with the stop signal.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST(Program, BoardLinkLostAfterAnMCUUpgradeEndsTheProcessForARestart) {
  testsupport::DevSim devices;  // the device identity
  Installation inst;
  auto p = inst.start();
  ASSERT_TRUE(WaitUntil(listening)) << inst.out();
  testsupport::WriteFile(inst.path("fw.rbl"), "firmware");
  auto upgrade = post(R"({"jsonrpc":"2.0","method":"core.doMCUUpgrade","params":{"filePath":")" + inst.path("fw.rbl") +
                      R"("},"id":1})");
  ASSERT_TRUE(upgrade);
  ASSERT_EQ(upgrade->body, R"({"jsonrpc":"2.0","result":"success","id":1})");
  ASSERT_TRUE(WaitUntil([&] { return inst.boardReceived().find(R"({"cmd":"update"})") != std::string::npos; }));

  // Neither the firmware sender nor the reopening of the link finds the device any more.
  ASSERT_EQ(::unlink(inst.device_.c_str()), 0);
  inst.boardSends(R"({"cmd":"data","ext":{"dtype":"3","msg":"system will update"}})");
  EXPECT_EQ(p->Wait(60s), 1) << inst.out();
  EXPECT_NE(inst.out().find("[error]: [NIVARA_APP] MCU升级文件发送失败, written=-5Bytes, expect=8Bytes\n"
                            "打开与MCU控制板通信的串口失败: calling MCU_ComInit failed (-1)!!\n"),
            std::string::npos)
      << inst.out();
}

// The board's service life runs past January 2038. With the program's wall clock moved to 2041
// (a preloaded library; this test's own clock and every other process keep the real time), the
// times it logs, names photos after, reports and sends the board are those of 2041, and its
// time-outs still end what they bound.
TEST(Program, TimesPast2038AreRight) {
  std::optional<testsupport::DevSim> devices(std::in_place);
  mqtttest::Broker broker;
  mqtttest::Listener cloud{broker.port()};
  Installation inst;
  testsupport::WriteFile(inst.path("config/servers.json"),
                         mqtttest::ServersJSON({{.name = "E", .dataBackfill = true, .port = broker.port(), .prefix = "/e"}}));
  auto p = inst.start({}, {{"LD_PRELOAD", testsupport::BuildPath("tests/libclock_shift.so")},
                           {"ZELVO_TEST_CLOCK", "2240611200"},  // 2041-01-01 00:00:00 UTC
                           {"TZ", "UTC0"}});
  ASSERT_TRUE(WaitUntil(listening)) << inst.out();
  const std::string in2041 = R"(2041-01-01 00:[0-5]\d:\d\d)";
  EXPECT_TRUE(std::regex_search(inst.out(), std::regex(R"(\[)" + in2041 + R"(, PID: \d+\] \[info\]: \[NIVARA_APP\] 开始运行)")))
      << inst.out();

  inst.boardSends(R"({"cmd":"takephoto"})");
  const std::regex photoLine(R"(拍照完成, 输出到本地文件: \S*/cam_img/(\S+), 耗时)");
  std::string out;
  std::smatch photo;
  ASSERT_TRUE(WaitUntil([&] {
    out = inst.out();
    return std::regex_search(out, photo, photoLine);
  })) << inst.out();
  EXPECT_TRUE(std::regex_match(photo[1].str(), std::regex(R"(868120000000001-20410101-00[0-5]\d\d\d\.jpg)"))) << photo[1];

  // A report reaches the cloud: the MQTT library's waits hold with the clock past 2038.
  ASSERT_TRUE(WaitUntil([&] { return inst.out().find("MQTT服务器 E 连接成功") != std::string::npos; })) << inst.out();
  const std::string report = R"({"cmd":"data","ext":{"dtype":"3","rcnt":1}})";
  inst.boardSends(report);
  ASSERT_TRUE(WaitUntil([&] { return cloud.On("/e/pub/868120000000001").size() == 1; })) << inst.out();
  EXPECT_EQ(cloud.On("/e/pub/868120000000001")[0], report);

  // The publish counts once its acknowledgement is in, which can come after the cloud has the report.
  std::string status;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = post(R"({"jsonrpc":"2.0","method":"core.getRunStatus","id":1})");
    status = r ? r->body : "";
    return !status.empty() && status.find(R"("dataReportOKTime":"--")") == std::string::npos;
  })) << status;
  for (const char* member : {"mcuLastActiveTime", "dataReportOKTime"}) {
    EXPECT_TRUE(std::regex_search(status, std::regex("\"" + std::string(member) + R"(":")" + in2041 + "\"")))
        << member << ": " << status;
  }

  // Services that never answer: the board's query still gets its reply once the queries' deadline
  // has cut them off, with the time of 2041.
  devices.reset();
  devices.emplace(std::vector<std::string>{"--slow-ms", "3600000"});
  inst.boardSends(R"({"uart":"getinfo"})");
  ASSERT_TRUE(WaitUntil([&] { return inst.boardReceived().find(R"("cmd":"synchronization")") != std::string::npos; }))
      << inst.out();
  const std::string sync = inst.boardReceived();
  EXPECT_TRUE(std::regex_search(sync, std::regex(R"("gps":"0","lat":"","lng":"")"))) << sync;
  EXPECT_TRUE(std::regex_search(sync, std::regex(R"("datetime":"2041010100[0-5]\d\d\d")"))) << sync;

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}
