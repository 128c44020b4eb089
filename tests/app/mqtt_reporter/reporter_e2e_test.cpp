// The program with the simulated trap and a real broker: reports missed during a broker outage
// come back once, in order, as "data-history" after a restart; a killed program leaves its will.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <iostream>
#include <numeric>
#include <optional>
#include <random>
#include <nlohmann/json.hpp>
#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/app/mqtt_reporter/broker.h"
#include "tests/app/mqtt_reporter/peers.h"
#include "tests/rtu_linux_modules/utils/ftpclient/ftpd.h"
#include "tests/support/devsim.h"
#include "tests/support/signing.h"
#include "tests/support/http_client.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using testsupport::Exists;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

const std::string kIMEI = "860000000000077";

// The program linked into a scratch directory, with a stub player first in PATH.
class Installation {
 public:
  Installation() {
    std::filesystem::create_symlink(testsupport::BuildPath("zelvo-user-app"), dir_ / "zelvo-user-app");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "config");
    testsupport::WriteFile(dir_ / "bin/aplay", "#!/bin/sh\nexit 0\n");
    ::chmod((dir_ / "bin/aplay").c_str(), 0755);
  }
  std::string path(const std::string& rel) const { return dir_ / rel; }
  std::unique_ptr<Process> start() const {
    Process::Options o;
    o.argv = {dir_ / "zelvo-user-app"};
    o.cwd = dir_.path();
    o.env = {{"ZELVO_MCU_DEVICE", dir_ / "mcu-tty"}, {"PATH", dir_ / "bin" + ":/usr/bin:/bin"}};
    o.unsetEnv = {"INVOCATION_ID", "JOURNAL_STREAM"};
    o.stdoutPath = dir_ / "stdout.txt";
    return std::make_unique<Process>(o);
  }
  std::string log() const { return Exists(path("log/zelvo-user-app.log")) ? ReadFile(path("log/zelvo-user-app.log")) : ""; }
  // What the store holds (backfill.json and its journal) as one JSON array.
  std::string backfill() const {
    auto stored = mqtttest::StoredBackfill(path("zelvo_history/data/backfill.json"));
    return stored == "<missing>" ? "[]" : stored;
  }

 private:
  testsupport::TempDir dir_;
};

int rcnt(const nlohmann::json& ext) { return ext.at("rcnt").get<int>(); }

// The board simulator on the program's device path, sending a report every interval seconds.
std::unique_ptr<Process> startBoard(const Installation& inst, const std::string& interval) {
  auto board = std::make_unique<Process>(Process::Options{
      {"/usr/bin/python3", testsupport::SourcePath("tools/boardsim/zelvo-boardsim"), "--link", inst.path("mcu-tty"),
       "--data-interval", interval, "--getinfo-interval", "0", "--store", inst.path("board-store"),
       // A boot loader that answers quickly: the transfers, not its pacing, are under test.
       "--boot-pace", "0.2", "--restart-pause", "0"},
      "", {}, {}, inst.path("board.txt"), inst.path("board-err.txt")});
  if (!WaitUntil([&] { return Exists(inst.path("mcu-tty")); })) throw std::runtime_error("no board link");
  return board;
}

// The trap's device services, one broker with its listener (the cloud), and the program
// installed with that broker as its backfill server.
class ReporterEndToEnd : public ::testing::Test {
 protected:
  ReporterEndToEnd() {
    testsupport::WriteFile(inst.path("config/servers.json"),
                           mqtttest::ServersJSON({{.name = "E", .dataBackfill = true, .port = broker.port(), .prefix = "/e"}}));
  }
  testsupport::DevSim devices{{"--imei", kIMEI}};
  mqtttest::Broker broker;
  mqtttest::Listener cloud{broker.port()};
  Installation inst;
  const std::string pub = "/e/pub/" + kIMEI;
};

// The reports the program forwarded, in order, with whether the publish succeeded.
std::vector<std::pair<int, bool>> forwarded(const std::string& log) {
  static const std::regex line(R"(\[Reporter\] 向MQTT服务器发送数据: (\{.*\}) -> E (成功|失败))");
  std::vector<std::pair<int, bool>> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) out.emplace_back(rcnt(nlohmann::json::parse(m[1].str()).at("ext")), m[2] == "成功");
  }
  return out;
}

TEST_F(ReporterEndToEnd, ReportsOfAnOutageArriveOnceAsHistoryAndAKilledProgramLeavesItsWill) {
  // Retries a fraction of a second apart: the broker's return need not wait out the default pause.
  testsupport::WriteFile(inst.path("config/servers.json"),
                         mqtttest::ServersJSON({{.name = "E", .dataBackfill = true, .port = broker.port(), .prefix = "/e",
                                                 .reconnect = R"({"minDelay":0.2,"maxDelay":0.5,"jitter":false})"}}));
  auto board = startBoard(inst, "0.5");

  auto program = inst.start();
  ASSERT_TRUE(WaitUntil([&] { return cloud.On(pub).size() >= 2; }, 30s)) << ReadFile(inst.path("stdout.txt"));

  // Outage: every report fails and is stored.
  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return nlohmann::json::parse(inst.backfill()).size() >= 8; }, 30s)) << inst.log();
  broker.Start();
  // Back online: the reconnection starts a replay, no restart needed, and live reports flow again.
  ASSERT_TRUE(WaitUntil([&] { return inst.backfill() == "[]"; }, 30s)) << inst.log();
  const int lastFailed = forwarded(inst.log()).back().first;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& p : cloud.On(pub)) {
          if (rcnt(nlohmann::json::parse(p).at("ext")) > lastFailed) return true;
        }
        return false;
      },
      30s))
      << inst.log();
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0);

  // Every report the program took from the board was either delivered or stored, none dropped,
  // and every stored one went out once as history, in order. (The cloud's listener may itself still
  // be reconnecting when the replay starts: the broker's acknowledgements are in the log.)
  const auto sent = forwarded(inst.log());
  ASSERT_FALSE(sent.empty());
  std::vector<int> failed;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i) {
      EXPECT_EQ(sent[i].first, sent[i - 1].first + 1) << "report lost or repeated at " << i;
    }
    if (!sent[i].second) failed.push_back(sent[i].first);
  }
  ASSERT_GE(failed.size(), 8u);
  std::vector<int> replayed;
  {
    static const std::regex line(R"(\[Reporter\] 向MQTT服务器补报数据: (\{.*\}) -> E 成功)");
    std::istringstream in(inst.log());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) replayed.push_back(rcnt(nlohmann::json::parse(m[1].str()).at("ext")));
    }
  }
  EXPECT_EQ(replayed, failed);

  // A restart finds nothing left to send. The board is quiet now: a report the new program took
  // before its connection was up would be stored and sent again, rightly, but that is not what this
  // part looks at.
  board.reset();
  std::filesystem::remove(inst.path("mcu-tty"));
  board = startBoard(inst, "0");
  auto connections = [&] { return ftptest::Count(inst.log(), "[Reporter] MQTT服务器 E 连接成功"); };
  const size_t connectedBefore = connections();
  program = inst.start();
  ASSERT_TRUE(WaitUntil([&] { return connections() > connectedBefore; }, 30s)) << inst.log();
  ASSERT_TRUE(WaitUntil([&] { return inst.log().find("--数据补录结束--, 上传条数: 0, 错误信息: <nil>") != std::string::npos; },
                        30s))
      << inst.log();
  EXPECT_EQ(inst.backfill(), "[]");
  auto historyOnCloud = [&] {
    std::vector<std::string> h;
    for (const auto& p : cloud.On(pub)) {
      if (p.find(R"("cmd":"data-history")") != std::string::npos) h.push_back(p);
    }
    return h;
  };
  const auto history = historyOnCloud();
  EXPECT_LE(history.size(), failed.size());

  // Killed: the broker delivers the will. (A broker that shuts down publishes the wills of the
  // clients still connected, so the outage above may have delivered one already.)
  const std::string offline = "/e/offline/" + kIMEI;
  const size_t willsBefore = cloud.On(offline).size();
  program->Signal(SIGKILL);
  program->Wait();
  ASSERT_TRUE(WaitUntil([&] { return cloud.On(offline).size() > willsBefore; }, 30s));
  EXPECT_EQ(cloud.On(offline).size(), willsBefore + 1);
  EXPECT_EQ(cloud.On(offline).back(), R"({"cmd":"offline","ext":{"imei":")" + kIMEI + R"("}})");
  EXPECT_EQ(historyOnCloud(), history);  // nothing sent twice
}

// A misspelt brokerAddress leaves the backfill server without a client: the warning names the
// member, the board's reports are stored all the same, and once the key is corrected a restart
// sends them as history, in order.
TEST_F(ReporterEndToEnd, ReportsOfABackfillServerWithAMisspeltAddressArriveOnceItIsCorrected) {
  const std::string servers = mqtttest::ServersJSON({{.name = "E", .dataBackfill = true, .port = broker.port(), .prefix = "/e"}});
  std::string typo = servers;
  typo.replace(typo.find("brokerAddress"), 13, "brokerAdress");
  testsupport::WriteFile(inst.path("config/servers.json"), typo);

  auto board = startBoard(inst, "1");
  auto program = inst.start();
  ASSERT_TRUE(WaitUntil([&] { return nlohmann::json::parse(inst.backfill()).size() >= 3; }, 30s)) << inst.log();
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0);
  const std::string log = inst.log();
  EXPECT_EQ(ftptest::Count(log, "[warning]: [Reporter] 配置文件 " + inst.path("config/servers.json") +
                                    " 中有未知的成员, 已忽略: mqttServers[0].brokerAdress!"),
            1u)
      << log;
  EXPECT_EQ(ftptest::Count(log, "[Reporter] MQTT服务器 E 初始化失败: 创建客户端失败: mqtt broker is empty!!"), 1u);
  EXPECT_EQ(ftptest::Count(log, "已丢失"), 0u);
  EXPECT_TRUE(cloud.On(pub).empty());
  std::vector<std::string> stored;
  for (const auto& ext : nlohmann::json::parse(inst.backfill())) stored.push_back(ext.dump());
  ASSERT_GE(stored.size(), 3u);
  const int first = nlohmann::json::parse(stored.front()).at("rcnt").get<int>();
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(stored[i]).at("rcnt").get<int>(), first + static_cast<int>(i)) << "lost at " << i;
  }

  // Corrected and restarted with a quiet board: the stored reports arrive as history, once.
  testsupport::WriteFile(inst.path("config/servers.json"), servers);
  board.reset();
  std::filesystem::remove(inst.path("mcu-tty"));
  board = startBoard(inst, "0");
  program = inst.start();
  auto history = [&] {
    std::vector<std::string> h;
    for (const auto& p : cloud.On(pub)) {
      auto msg = nlohmann::json::parse(p);
      if (msg.at("cmd") == "data-history") h.push_back(msg.at("ext").dump());
    }
    return h;
  };
  ASSERT_TRUE(WaitUntil([&] { return history().size() >= stored.size(); }, 60s)) << inst.log();
  EXPECT_EQ(history(), stored);
  ASSERT_TRUE(WaitUntil([&] { return inst.backfill() == "[]"; }, 30s)) << inst.log();
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0);
}

// A stop in the middle of everything (a backfill run, a fast board stream, local API calls) ends
// the program with status 0, and every report is on the cloud or still stored, exactly once.
TEST_F(ReporterEndToEnd, AStopUnderLoadEndsCleanlyAndKeepsEveryReport) {
  constexpr int kStored = 600, kFirstStored = 100000;  // room left for live reports that fail
  std::string stored = "[";
  for (int i = 0; i < kStored; ++i) stored += (i ? "," : "") + fmt::format(R"({{"rcnt":{},"pad":"{:0>200}"}})", kFirstStored + i, i);
  std::filesystem::create_directories(inst.path("zelvo_history/data"));
  testsupport::WriteFile(inst.path("zelvo_history/data/backfill.json"), stored + "]");

  auto board = startBoard(inst, "0.02");
  auto program = inst.start();
  ASSERT_TRUE(WaitUntil([&] { return inst.log().find("[Reporter] 向MQTT服务器补报数据: ") != std::string::npos; }, 30s))
      << inst.log();
  std::atomic<bool> calling{true};
  std::atomic<int> answered{0};
  std::thread caller([&] {
    testsupport::HTTPClient c("127.0.0.1", 7200);
    c.SetTimeout(5s);
    while (calling) {
      if (auto r = c.Post("/rpc", R"({"jsonrpc":"2.0","method":"ping","id":1})", "application/json"); r && r->status == 200) {
        ++answered;
      }
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return answered > 20; }));

  const auto t0 = std::chrono::steady_clock::now();
  program->Signal(SIGTERM);
  const int status = program->Wait(60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  calling = false;
  caller.join();
  RecordProperty("stop_ms", std::to_string(took.count()));
  ASSERT_EQ(status, 0) << inst.log();
  EXPECT_NE(inst.log().find("[NIVARA_APP] 程序退出"), std::string::npos);

  // Every stored report went to the cloud once or is still stored; so did every report the board
  // sent from the first one the program took, live or as history.
  std::multiset<int> history, live;
  auto collect = [&] {
    history.clear();
    live.clear();
    auto add = [&](int n) { (n >= kFirstStored ? history : live).insert(n); };
    for (const auto& p : cloud.On(pub)) add(rcnt(nlohmann::json::parse(p).at("ext")));
    for (const auto& ext : nlohmann::json::parse(inst.backfill())) add(rcnt(ext));
    return history.size() >= kStored;
  };
  // Messages acknowledged before the stop may still be on their way to the listener.
  ASSERT_TRUE(WaitUntil(collect)) << history.size() << " of " << kStored << " stored reports accounted for\n" << inst.log().substr(inst.log().size() > 3000 ? inst.log().size() - 3000 : 0);
  std::vector<int> wantHistory(kStored);
  std::iota(wantHistory.begin(), wantHistory.end(), kFirstStored);
  EXPECT_EQ(std::vector<int>(history.begin(), history.end()), wantHistory);
  ASSERT_FALSE(live.empty());
  std::vector<int> wantLive(*live.rbegin() - *live.begin() + 1);
  std::iota(wantLive.begin(), wantLive.end(), *live.begin());
  EXPECT_EQ(std::vector<int>(live.begin(), live.end()), wantLive);
}

// Threads of a process and its children running a given command line, as /proc shows them now.
struct ProcessLoad {
  size_t threads = 0, children = 0;
};
ProcessLoad loadOf(pid_t pid, const std::string& childCommand) {
  ProcessLoad load;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)t;
    ++load.threads;
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat, cmdline;
    try {
      stat = ReadFile(e.path() / "stat");
      cmdline = ReadFile(e.path() / "cmdline");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    // "pid (comm) state ppid ...": the command name may hold blanks, the last ')' ends it.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (ppid == pid && cmdline.find(childCommand) != std::string::npos) ++load.children;
  }
  return load;
}

// 500 slow shell commands at once: a bounded number run, a bounded number wait, the rest are
// refused; every one is answered, and the board's reports still reach the cloud meanwhile. The
// commands block on a gate until every refusal is in, so the bounds are seen at their fullest.
TEST_F(ReporterEndToEnd, ABurstOfSlowCommandsStaysWithinTheBoundsAndEveryOneIsAnswered) {
  constexpr size_t kCommands = 500, kRunning = 8, kQueued = 64;
  // Per server the commands' tasks and the refusals' task; short tasks (prompts) come on top.
  constexpr size_t kCommandThreads = kRunning + 1, kOtherTasks = 4;
  const std::string sub = "/e/sub/" + kIMEI;
  testsupport::TempDir dir;
  const std::string gate = dir / "gate";
  const std::string slow = "until [ -e " + gate + " ]; do sleep 0.05; done";
  const std::string success = R"({"result":"exec \")" + slow + R"(\" success"})";
  const std::string busy = R"({"result":"指令过多, 执行中和排队的指令已满, 本条未执行, 请稍后重试"})";

  auto board = startBoard(inst, "1");
  auto program = inst.start();
  ASSERT_TRUE(WaitUntil([&] { return broker.Subscriptions(sub) > 0; }, 60s)) << inst.log();
  const ProcessLoad idle = loadOf(program->pid(), slow);

  std::string lines;
  for (size_t i = 0; i < kCommands; ++i) lines += R"({"shell":")" + slow + "\"}\n";
  testsupport::WriteFile(dir / "commands", lines);
  const size_t before = cloud.Messages().size();
  Process sender(Process::Options{{"/bin/sh", "-c",
                                   "exec /usr/bin/mosquitto_pub -q 1 -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                                       " -t " + sub + " -l < " + (dir / "commands")}});

  ProcessLoad most;
  auto answers = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& p : cloud.On(pub)) n += p == text ? 1 : 0;
    return n;
  };
  auto reportSince = [&](size_t from) {
    const auto msgs = cloud.Messages();
    for (size_t i = from; i < msgs.size(); ++i) {
      if (msgs[i].topic == pub && msgs[i].payload.starts_with(R"({"cmd":"data")")) return true;
    }
    return false;
  };
  auto sample = [&] {
    const ProcessLoad now = loadOf(program->pid(), slow);
    most.threads = std::max(most.threads, now.threads);
    most.children = std::max(most.children, now.children);
    return now;
  };
  // Held at the gate: the running ones are children, the waiting ones are queued, the rest refused;
  // and a report of the board's went out meanwhile.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const ProcessLoad now = sample();
        return answers(busy) >= kCommands - kRunning - kQueued && now.children >= kRunning && reportSince(before);
      },
      120s))
      << answers(busy) << " refusals, " << most.children << " children at most\n"
      << inst.log().substr(inst.log().size() > 3000 ? inst.log().size() - 3000 : 0);
  EXPECT_EQ(answers(success), 0u);
  testsupport::WriteFile(gate, "");
  ASSERT_TRUE(WaitUntil(
      [&] {
        sample();
        return answers(success) + answers(busy) >= kCommands;
      },
      120s))
      << answers(success) << " successes, " << answers(busy) << " refusals\n"
      << inst.log().substr(inst.log().size() > 3000 ? inst.log().size() - 3000 : 0);
  EXPECT_EQ(sender.Wait(), 0);
  RecordProperty("idle_threads", std::to_string(idle.threads));
  RecordProperty("max_threads", std::to_string(most.threads));
  RecordProperty("max_children", std::to_string(most.children));
  std::cout << "threads idle " << idle.threads << ", at most " << most.threads << "; children at most " << most.children
            << "; " << answers(success) << " run, " << answers(busy) << " refused\n";

  EXPECT_EQ(most.children, kRunning);
  EXPECT_LE(most.threads, idle.threads + kCommandThreads + kOtherTasks);
  EXPECT_EQ(answers(success), kRunning + kQueued);
  EXPECT_EQ(answers(busy), kCommands - kRunning - kQueued);
  EXPECT_EQ(ftptest::Count(inst.log(), "的消息过多(8条处理中, 64条排队), 已拒绝: {\"shell\":\"" + slow + "\"}!!"),
            answers(busy));

  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0);
}

// A kill in the middle of a replay: the store keeps the unsent tail, and the next run resends at
// most the reports since the run's last progress write. The replay is paced (6 s in all), so the
// kill lands inside it however slowly the host runs.
TEST_F(ReporterEndToEnd, AKillDuringAReplayResendsOnlyItsLastSteps) {
  constexpr int kStored = 600;
  testsupport::WriteFile(inst.path("config/servers.json"),
                         mqtttest::ServersJSON({{.name = "E", .dataBackfill = true, .port = broker.port(), .prefix = "/e",
                                                 .replay = R"({"rate":100})"}}));
  std::string stored = "[";
  for (int i = 0; i < kStored; ++i) stored += (i ? "," : "") + fmt::format(R"({{"rcnt":{}}})", i);
  std::filesystem::create_directories(inst.path("zelvo_history/data"));
  testsupport::WriteFile(inst.path("zelvo_history/data/backfill.json"), stored + "]");
  auto board = startBoard(inst, "0");
  auto program = inst.start();
  auto sentLogged = [&] {
    const std::string log = inst.log();
    size_t n = 0;
    for (size_t at = log.find("补报数据: "); at != std::string::npos; at = log.find("补报数据: ", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return sentLogged() >= 50; }, 60s)) << inst.log();
  program->Signal(SIGKILL);
  program->Wait();
  const auto left = nlohmann::json::parse(inst.backfill());
  const int sent = static_cast<int>(sentLogged());
  ASSERT_EQ(inst.log().find("--数据补录结束--"), std::string::npos) << "the replay ended before the kill";
  ASSERT_LT(sent, kStored);
  // The file holds a tail of the list: nothing lost, and no more than one step already sent.
  ASSERT_FALSE(left.empty());
  const int first = rcnt(left.front());
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(rcnt(left[i]), first + static_cast<int>(i));
  EXPECT_EQ(rcnt(left.back()), kStored - 1);
  EXPECT_LE(first, sent);
  EXPECT_GE(first, sent - 20) << "more than one progress step would be sent again";
}

std::string randomFirmware(unsigned seed, size_t size) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Upgrades as the cloud orders them: packages on an FTP server, commands and answers on the broker.
class UpgradeEndToEnd : public ReporterEndToEnd {
 protected:
  UpgradeEndToEnd() {
    std::filesystem::create_directories(ftpRoot.path() + "/up");
    ftp.Start();
    const std::string base = "ftp://u:pw@" + ftp.Host() + "/up/";
    testsupport::WriteFile(
        inst.path("config/servers.json"),
        mqtttest::ServersJSON({{.name = "E", .port = broker.port(), .prefix = "/e"}}, "[]",
                              R"([{"enable":true,"hwtype":"mcu","sftype":"vur","getUrl":")" + base + R"(MCUUpgrade.rbl"},)"
                              R"({"enable":true,"hwtype":"rtu","sftype":"vur","getUrl":")" + base + R"(RTUUpgrade.tgz"}])"));
  }
  // Commands reach the program: once the broker has taken more than `before` subscriptions to
  // the command topic (one per start of the program), a probe of this fixture's own is answered.
  bool listening(size_t before = 0) {
    const std::string sub = "/e/sub/" + kIMEI;
    if (!WaitUntil([&] { return broker.Subscriptions(sub) > before; }, 60s)) return false;
    const std::string id = std::to_string(++probes_);
    command(R"({"jsonrpc":"2.0","method":"echo","params":["probe"],"id":)" + id + "}");
    return answered(R"({"jsonrpc":"2.0","result":["probe"],"id":)" + id + "}");
  }
  void command(const std::string& payload) { mqtttest::PublishTo(broker.port(), "/e/sub/" + kIMEI, payload); }
  // Waits for an answer on pub that holds text.
  bool answered(const std::string& text) { return answeredTimes(text, 1); }
  // Waits for n answers on pub that hold text.
  bool answeredTimes(const std::string& text, size_t n) {
    return WaitUntil([&] { return answers(text) >= n; }, 60s);
  }
  size_t answers(const std::string& text) {
    const auto msgs = cloud.On(pub);
    return std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }
  // A gzip'ed tar package for the self-upgrade: notes.txt and voices/new.wav, plus a hostile member.
  void package(const std::string& hostile) {
    const std::string script = R"(
import io, sys, tarfile
out, hostile = sys.argv[1], sys.argv[2]
def add(t, name, data=b"", kind=tarfile.REGTYPE, link=""):
    ti = tarfile.TarInfo(name); ti.size = len(data); ti.mode = 0o644; ti.type = kind; ti.linkname = link
    t.addfile(ti, io.BytesIO(data) if data else None)
with tarfile.open(out, "w:gz") as t:
    add(t, "notes.txt", b"new notes\n")
    add(t, "voices/new.wav", b"RIFF")
    if hostile == "climb": add(t, "../escaped.txt", b"x")
    if hostile == "absolute": add(t, "/tmp/absolute-member.txt", b"x")
    if hostile == "link": add(t, "outside", kind=tarfile.SYMTYPE, link="../../etc")
if hostile == "truncated":
    data = open(out, "rb").read(); open(out, "wb").write(data[: len(data) // 2])
)";
    Process py({{"/usr/bin/python3", "-c", script, ftpRoot.path() + "/up/RTUUpgrade.tgz", hostile}});
    ASSERT_EQ(py.Wait(), 0);
  }

  testsupport::TempDir ftpRoot;
  ftptest::PyServer ftp{"ftpd.py", {ftpRoot.path(), "u", "pw"}};

 private:
  int probes_ = 0;
};

// Whatever an earlier download left in var under the same name, the board gets the server's
// firmware and nothing of another one.
TEST_F(UpgradeEndToEnd, TheBoardGetsTheServersFirmwareByteForByte) {
  const auto& firmware = randomFirmware;
  struct Case {
    std::string name;
    std::optional<std::string> partial;  // var/MCUUpgrade.rbl before the command, without a record
    std::string firmware;                // the server's MCUUpgrade.rbl
  };
  const std::vector<Case> cases = {
      {"nothing in var", std::nullopt, firmware(1, 5000)},
      {"another firmware's first bytes", firmware(2, 20000).substr(0, 7000), firmware(3, 20000)},
      {"another firmware, equally long", firmware(4, 20000), firmware(5, 20000)},
  };
  auto board = startBoard(inst, "0");
  auto program = inst.start();
  ASSERT_TRUE(listening()) << inst.log();
  size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The download's own name in var is the remote base name, the name the upgrade reads too.
    const std::string local = inst.path("var/MCUUpgrade.rbl");
    std::filesystem::remove(local);
    if (c.partial) testsupport::WriteFile(local, *c.partial);
    testsupport::WriteFile(ftpRoot.path() + "/up/MCUUpgrade.rbl", c.firmware);
    command(R"({"cmd":"update","ext":{}})");
    ASSERT_TRUE(answeredTimes(R"({"event":"MCU固件升级成功"})", ++done)) << inst.log();
    EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(inst.path("board-store/mcu_firmware.bin"))),
              testsupport::SizeAndDigest(c.firmware));
  }
  EXPECT_EQ(answers(R"({"result":"mcu start upgrading..."})"), cases.size());
  // Without a key the firmware goes unchecked, and the log says so once.
  const std::string log = inst.log();
  EXPECT_NE(log.find("[warning]: [NIVARA_APP] 未找到升级公钥 "), std::string::npos) << log;
  EXPECT_NE(log.find("/config/upgrade.pub, 固件升级不做签名校验\n"), std::string::npos) << log;
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0);
}

TEST_F(UpgradeEndToEnd, AGoodPackageReplacesTheFilesAndEndsTheProgramAHostileOneChangesNothing) {
  testsupport::WriteFile(inst.path("notes.txt"), "old notes\n");
  auto board = startBoard(inst, "0");
  auto program = inst.start();
  ASSERT_TRUE(listening()) << inst.log();

  for (const char* hostile : {"truncated", "climb", "absolute", "link"}) {
    package(hostile);
    const size_t before = cloud.On(pub).size();
    command(R"({"cmd":"dtu_update","ext":{}})");
    ASSERT_TRUE(WaitUntil([&] {
      const auto got = cloud.On(pub);
      return got.size() > before + 1 && got.back().find("RTU固件升级失败：") != std::string::npos;
    }, 60s)) << hostile << inst.log();
    EXPECT_EQ(ReadFile(inst.path("notes.txt")), "old notes\n") << hostile;
    EXPECT_FALSE(Exists(inst.path("voices/new.wav"))) << hostile;
    EXPECT_FALSE(Exists(inst.path("var/RTUUpgrade.tgz"))) << hostile;
    EXPECT_TRUE(program->Running()) << hostile;
  }
  EXPECT_FALSE(Exists(inst.path("../escaped.txt")));
  EXPECT_FALSE(Exists("/tmp/absolute-member.txt"));

  package("");
  command(R"({"cmd":"dtu_update","ext":{}})");
  ASSERT_TRUE(answered(R"({"event":"RTU固件升级成功"})")) << inst.log();
  // The program ends the usual way: the stop's last line is in the log.
  EXPECT_EQ(program->Wait(60s), 0);
  EXPECT_NE(inst.log().find("[NIVARA_APP] 程序退出"), std::string::npos) << inst.log();
  EXPECT_EQ(ReadFile(inst.path("notes.txt")), "new notes\n");
  EXPECT_EQ(ReadFile(inst.path("voices/new.wav")), "RIFF");
  EXPECT_FALSE(Exists(inst.path("var/RTUUpgrade.tgz")));
}

// Upgrades with the signing key in place: what the key did not sign is refused before it reaches
// the board or the installed files, and removed.
class SignedUpgradeEndToEnd : public UpgradeEndToEnd {
 protected:
  enum class Signed { ByTheKey, Not, ByAnotherKey, ByTheKeyThenChanged };
  struct Refusal {
    std::string name;
    Signed sig;
    std::string reason;
  };
  static inline const std::vector<Refusal> kRefusals = {
      {"unsigned", Signed::Not, "signature missing"},
      {"signed by another key", Signed::ByAnotherKey, "signature does not match"},
      {"one byte changed after signing", Signed::ByTheKeyThenChanged, "signature does not match"},
  };

  SignedUpgradeEndToEnd() {
    testsupport::WriteFile(inst.path("config/upgrade.pub"), key.PublicKey());
    std::string entries;
    for (const char* hw : {"mcu", "hmi", "rtu"}) {
      entries += std::string(entries.empty() ? "" : ",") + R"({"enable":true,"hwtype":")" + hw +
                 R"(","sftype":"vur","getUrl":"ftp://u:pw@)" + ftp.Host() + "/up/" + serverFile(hw) + R"("})";
    }
    testsupport::WriteFile(inst.path("config/servers.json"),
                           mqtttest::ServersJSON({{.name = "E", .port = broker.port(), .prefix = "/e"}}, "[]", "[" + entries + "]"));
  }
  static std::string serverFile(const std::string& hw) {
    return hw == "mcu" ? "MCUUpgrade.rbl" : hw == "hmi" ? "HMIUpgrade.zip" : "RTUUpgrade.tgz";
  }
  // The server's copy of a package.
  std::string onServer(const std::string& name) const { return ftpRoot.path() + "/up/" + name; }
  // Signs file (file + ".sig") as sig says.
  void sign(const std::string& file, Signed sig) {
    std::filesystem::remove(file + ".sig");
    if (sig == Signed::ByAnotherKey) other.Sign(file);
    if (sig == Signed::ByTheKey || sig == Signed::ByTheKeyThenChanged) key.Sign(file);
    if (sig == Signed::ByTheKeyThenChanged) {
      std::string bytes = ReadFile(file);
      bytes[bytes.size() / 2] ^= 0x01;
      testsupport::WriteFile(file, bytes);
    }
  }
  // Sends the legacy command cmd and waits for one more answer that holds text.
  bool commandAnswered(const std::string& cmd, const std::string& text) {
    const size_t before = answers(text);
    command(R"({"cmd":")" + cmd + R"(","ext":{}})");
    return answeredTimes(text, before + 1);
  }

  testsupport::SigningKey key, other;
};

// Every way a file reaches the board or the installation, on one start of the program: the cloud's
// commands (the file from the server, its signature beside it) and the local methods (the
// signature beside the named file). Each refusal leaves nothing behind and nothing reaches the
// board; a file the key signed goes through. The self-upgrade comes last, as it ends the program.
TEST_F(SignedUpgradeEndToEnd, OnlyWhatTheKeySignedReachesTheBoardOrTheInstallation) {
  testsupport::WriteFile(inst.path("notes.txt"), "old notes\n");
  auto board = startBoard(inst, "0");
  auto program = inst.start();
  ASSERT_TRUE(listening()) << inst.log();
  EXPECT_EQ(inst.log().find("未找到升级公钥"), std::string::npos) << inst.log();

  const std::string localFile = inst.path("fw.bin");
  // The local method's answer for the file, once no upgrade runs any more.
  auto call = [&](const std::string& method) {
    std::string body;
    WaitUntil([&] {
      testsupport::HTTPClient c("127.0.0.1", 7200);
      c.SetTimeout(30s);
      auto r = c.Post("/rpc", R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"filePath":")" + localFile +
                                  R"("},"id":1})",
                      "application/json");
      body = r ? r->body : "<no answer>";
      return body.find("upgrade busy") == std::string::npos;
    }, 60s, 200ms);
    return body;
  };
  struct Route {
    std::string name;
    std::string file;                                    // where the file and its signature lie
    std::function<bool(const std::string& reason)> refused;  // asks for the upgrade; true when refused so
    std::function<bool()> accepted;                      // asks for it; true once the board has all of it
    std::string stored, boardHears;  // what the board keeps of a firmware; its first sign of an upgrade
  };
  const std::string firmware = randomFirmware(11, 5000);
  auto remote = [&](const std::string& hw, const std::string& cmd, const std::string& event) {
    return Route{"cloud " + cmd, onServer(serverFile(hw)),
                 [=, this](const std::string& reason) {
                   return commandAnswered(cmd, R"({"event":")" + event + "固件升级失败：" + reason + R"("})");
                 },
                 [=, this] { return commandAnswered(cmd, R"({"event":")" + event + R"(固件升级成功"})"); },
                 hw + "_firmware.bin", hw == "mcu" ? R"("cmd":"update")" : "upgradehmi"};
  };
  auto local = [&](const std::string& method, const std::string& hw) {
    return Route{"local " + method, localFile,
                 [=](const std::string& reason) {
                   return call(method) ==
                          R"({"jsonrpc":"2.0","error":{"code":-32603,"message":")" + reason + R"("},"id":1})";
                 },
                 [=, this] {
                   const std::string stored = inst.path("board-store/" + hw + "_firmware.bin");
                   return call(method) == R"({"jsonrpc":"2.0","result":"success","id":1})" && WaitUntil([&] {
                            return Exists(stored) &&
                                   testsupport::SizeAndDigest(ReadFile(stored)) == testsupport::SizeAndDigest(firmware);
                          }, 60s);
                 },
                 hw + "_firmware.bin", hw == "mcu" ? R"("cmd":"update")" : "upgradehmi"};
  };
  const Route routes[] = {remote("mcu", "update", "MCU"), remote("hmi", "hmi_update", "HMI"),
                          local("core.doMCUUpgrade", "mcu"), local("core.doHMIUpgrade", "hmi")};
  for (const auto& route : routes) {
    const size_t heardFrom = ReadFile(inst.path("board.txt")).size();
    for (const auto& r : kRefusals) {
      SCOPED_TRACE(route.name + ": " + r.name);
      testsupport::WriteFile(route.file, firmware);
      sign(route.file, r.sig);
      ASSERT_TRUE(route.refused(r.reason)) << inst.log();
      const std::string var = inst.path("var/" + std::filesystem::path(route.file).filename().string());
      for (const std::string& left : {var, var + ".sig"}) EXPECT_FALSE(Exists(left)) << left;
      if (route.file == localFile) {
        EXPECT_FALSE(Exists(localFile));
        EXPECT_FALSE(Exists(localFile + ".sig"));
      }
    }
    EXPECT_EQ(ReadFile(inst.path("board.txt")).find(route.boardHears, heardFrom), std::string::npos) << route.name;
    EXPECT_FALSE(Exists(inst.path("board-store/" + route.stored))) << route.name;

    testsupport::WriteFile(route.file, firmware);
    sign(route.file, Signed::ByTheKey);
    ASSERT_TRUE(route.accepted()) << route.name << inst.log();
    EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(inst.path("board-store/" + route.stored))),
              testsupport::SizeAndDigest(firmware))
        << route.name;
    std::filesystem::remove(inst.path("board-store/" + route.stored));
  }

  for (const auto& r : kRefusals) {
    SCOPED_TRACE("self-upgrade: " + r.name);
    package("");
    sign(onServer("RTUUpgrade.tgz"), r.sig);
    ASSERT_TRUE(commandAnswered("dtu_update", R"({"event":"RTU固件升级失败：)" + r.reason + R"("})")) << inst.log();
    EXPECT_EQ(ReadFile(inst.path("notes.txt")), "old notes\n");
    EXPECT_FALSE(Exists(inst.path("voices/new.wav")));
    EXPECT_FALSE(Exists(inst.path("var/RTUUpgrade.tgz")));
    EXPECT_FALSE(Exists(inst.path("var/RTUUpgrade.tgz.sig")));
    EXPECT_TRUE(program->Running());
  }
  EXPECT_EQ(answers("rtu start upgrading..."), 0u);
  package("");
  sign(onServer("RTUUpgrade.tgz"), Signed::ByTheKey);
  ASSERT_TRUE(commandAnswered("dtu_update", R"({"event":"RTU固件升级成功"})")) << inst.log();
  EXPECT_EQ(program->Wait(60s), 0);
  EXPECT_EQ(ReadFile(inst.path("notes.txt")), "new notes\n");
  EXPECT_EQ(ReadFile(inst.path("voices/new.wav")), "RIFF");
  EXPECT_FALSE(Exists(inst.path("var/RTUUpgrade.tgz.sig")));
}

// The service's start sequence as systemd runs it from the unit `-service install` writes: the
// pre-start step, then the program, again after every end (Restart=always, the delay shortened).
class ServiceLoop {
 public:
  explicit ServiceLoop(const Installation& inst) : inst_(inst) {
    testsupport::WriteFile(inst.path("bin/systemctl"), "#!/bin/sh\nexit 0\n");
    ::chmod(inst.path("bin/systemctl").c_str(), 0755);
    std::filesystem::create_directories(inst.path("units"));
    Process::Options o;
    o.argv = {inst.path("zelvo-user-app"), "-service", "install"};
    o.env = {{"ZELVO_SYSTEMD_UNIT_DIR", inst.path("units")}, {"ZELVO_SYSTEMCTL", inst.path("bin/systemctl")}};
    if (Process(o).Wait() != 0) throw std::runtime_error("-service install failed");
    preStart_ = execStartPre(ReadFile(inst.path("units/zelvo-user-app.service")));
    thread_ = std::thread([this] { loop(); });
  }
  ~ServiceLoop() {
    stop_ = true;
    thread_.join();
  }
  int starts() const { return starts_; }

 private:
  // The words of ExecStartPre= as systemd reads them: a leading "-" dropped, double-quoted words
  // with their backslash escapes, "$$" and "%%" for single signs.
  static std::vector<std::string> execStartPre(const std::string& unit) {
    const std::string key = "\nExecStartPre=-";
    const size_t at = unit.find(key);
    if (at == std::string::npos) throw std::runtime_error("no ExecStartPre= in\n" + unit);
    const std::string line = unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size());
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted && c == '\\') {
        word += line[++i];
      } else if (c == '"') {
        quoted = !quoted;
        inWord = true;
      } else if (c == ' ' && !quoted) {
        if (inWord) words.push_back(word);
        word.clear();
        inWord = false;
      } else {
        if ((c == '$' || c == '%') && i + 1 < line.size() && line[i + 1] == c) ++i;
        word += c;
        inWord = true;
      }
    }
    if (inWord) words.push_back(word);
    return words;
  }

  void loop() {
    while (!stop_) {
      Process pre({.argv = preStart_, .env = {{"PATH", "/usr/bin:/bin"}}, .stderrPath = inst_.path("prestart.err")});
      pre.Wait(60s);
      if (stop_) return;
      auto program = inst_.start();
      ++starts_;
      while (program->Running() && !stop_) std::this_thread::sleep_for(50ms);
      if (stop_) program->Signal(SIGTERM);
      program->Wait();
      std::this_thread::sleep_for(200ms);  // RestartSec=, shortened
    }
  }

  const Installation& inst_;
  std::vector<std::string> preStart_;
  std::atomic<bool> stop_{false};
  std::atomic<int> starts_{0};
  std::thread thread_;
};

// The installation's files outside what the program writes as it runs.
std::map<std::string, std::string> installedFiles(const std::string& dir) {
  static const std::set<std::string> runtime = {"log", "var", "units", "board-store", "stdout.txt", "board.txt",
                                                "board-err.txt", "prestart.err"};
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (runtime.count(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = testsupport::SizeAndDigest(ReadFile(it->path()));
  }
  return out;
}

struct NewVersion {
  std::string name;
  std::string program;  // the package's zelvo-user-app: a file to take it from, or none
  bool comesUp;
};

void PrintTo(const NewVersion& v, std::ostream* os) { *os << v.name; }

class SelfUpgradeEndToEnd : public UpgradeEndToEnd, public ::testing::WithParamInterface<NewVersion> {};

// A new version that cannot start is rolled back after its starts run out: the previous one runs
// again with the files it had, and tells the cloud. One that comes up ends its trial.
TEST_P(SelfUpgradeEndToEnd, ANewVersionThatDoesNotComeUpIsRolledBackAndReportedOneThatDoesStays) {
  const NewVersion& v = GetParam();
  testsupport::WriteFile(inst.path("notes.txt"), "old notes\n");
  const std::string exitsAtOnce = inst.path("exits-at-once");
  testsupport::WriteFile(exitsAtOnce, "#!/bin/sh\nexit 1\n");
  auto board = startBoard(inst, "0");
  ServiceLoop service(inst);
  ASSERT_TRUE(listening()) << inst.log();
  const auto before = installedFiles(inst.path(""));

  const std::string script = R"(
import io, sys, tarfile
out, program = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:gz") as t:
    def add(name, data, mode=0o644):
        ti = tarfile.TarInfo(name); ti.size = len(data); ti.mode = mode; t.addfile(ti, io.BytesIO(data))
    add("notes.txt", b"new notes\n")
    add("voices/new.wav", b"RIFF")
    if program: add("zelvo-user-app", open(program, "rb").read(), 0o755)
)";
  const std::string program = v.program == "exits-at-once" ? exitsAtOnce : v.program;
  Process py({{"/usr/bin/python3", "-c", script, ftpRoot.path() + "/up/RTUUpgrade.tgz", program}});
  ASSERT_EQ(py.Wait(), 0);
  command(R"({"cmd":"dtu_update","ext":{}})");
  ASSERT_TRUE(answered(R"({"event":"RTU固件升级成功"})")) << inst.log();

  if (v.comesUp) {
    ASSERT_TRUE(WaitUntil([&] { return inst.log().find("[NIVARA_APP] the new version runs well: its trial ended") !=
                                       std::string::npos; }, 60s))
        << inst.log();
    EXPECT_EQ(ReadFile(inst.path("notes.txt")), "new notes\n");
    EXPECT_FALSE(Exists(inst.path("var/rollback/trial")));
    EXPECT_FALSE(Exists(inst.path("var/rollback/files")));
    return;
  }
  ASSERT_TRUE(answered(R"({"event":"RTU固件升级失败：the new version did not come up after 3 starts and was rolled back"})"))
      << inst.log() << ReadFile(inst.path("prestart.err"));
  EXPECT_EQ(installedFiles(inst.path("")), before);
  EXPECT_GE(service.starts(), 1 + 1 + 3);  // before, the new version's three, the previous again
  // The previous version runs and answers (the new one never connected); the note went once.
  EXPECT_TRUE(listening(1)) << inst.log();
  EXPECT_FALSE(Exists(inst.path("var/rollback/result")));
  EXPECT_FALSE(Exists(inst.path("var/rollback/trial")));
  EXPECT_EQ(answers("RTU固件升级失败："), 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, SelfUpgradeEndToEnd,
                         ::testing::Values(NewVersion{"ExitsAtOnce", "exits-at-once", false},
                                           NewVersion{"LacksALibrary", NEEDS_GONE_LIB, false},
                                           NewVersion{"ComesUp", "", true}),
                         [](const ::testing::TestParamInfo<NewVersion>& info) { return info.param.name; });

// SIGTERM in each state a stop can meet ends the program with status 0 within the stop's bound.
class StopEndToEnd;
struct StopState {
  std::string name;
  std::function<void(StopEndToEnd&)> prepare;  // before the start: files, configuration
  std::function<void(StopEndToEnd&)> enter;    // returns once the program is in the state
};

void PrintTo(const StopState& state, std::ostream* os) { *os << state.name; }

class StopEndToEnd : public UpgradeEndToEnd, public ::testing::WithParamInterface<StopState> {
 public:
  using UpgradeEndToEnd::answered;
  using UpgradeEndToEnd::command;
  using UpgradeEndToEnd::ftp;
  using UpgradeEndToEnd::ftpRoot;
  using UpgradeEndToEnd::inst;
  StopEndToEnd() { configure(ftp.Host()); }
  ~StopEndToEnd() override {
    for (int fd : slowClients) ::close(fd);
  }
  // The backfill server, and the MCU and HMI packages on the FTP server at host.
  void configure(const std::string& host) {
    const std::string base = "ftp://u:pw@" + host + "/up/";
    testsupport::WriteFile(
        inst.path("config/servers.json"),
        mqtttest::ServersJSON({{.name = "E", .dataBackfill = true, .port = broker.port(), .prefix = "/e"}}, "[]",
                              R"([{"enable":true,"hwtype":"mcu","sftype":"vur","getUrl":")" + base + R"(MCUUpgrade.rbl"},)"
                              R"({"enable":true,"hwtype":"hmi","sftype":"vur","getUrl":")" + base + R"(HMIUpgrade.zip"}])"));
  }
  void package(const std::string& name, size_t size) {
    testsupport::WriteFile(ftpRoot.path() + "/up/" + name, std::string(size, 'f'));
  }
  bool boardSays(const std::string& text) {
    return WaitUntil([&] { return ReadFile(inst.path("board.txt")).find(text) != std::string::npos; }, 60s);
  }
  int64_t fileSize(const std::string& rel) {
    struct stat st {};
    return ::stat(inst.path(rel).c_str(), &st) == 0 ? st.st_size : -1;
  }

  ftptest::PyServer silent{"hostile.py", {"silent"}};
  std::unique_ptr<Process> board;
  std::vector<int> slowClients;
};

const StopState kStopStates[] = {
    {"DownloadBeforeTheGreeting",
     [](StopEndToEnd& t) {
       t.silent.Start();
       t.configure(t.silent.Host());
     },
     [](StopEndToEnd& t) {
       t.command(R"({"cmd":"update","ext":{}})");
       ASSERT_TRUE(WaitUntil([&] { return t.silent.Log(0).find("accepted") != std::string::npos; }, 30s));
     }},
    {"DownloadMidway",
     [](StopEndToEnd& t) {
       t.package("MCUUpgrade.rbl", 4 << 20);
       t.ftp.Kill();
       t.ftp.Start({"20000"});
     },
     [](StopEndToEnd& t) {
       t.command(R"({"cmd":"update","ext":{}})");
       ASSERT_TRUE(WaitUntil([&] { return t.fileSize("var/MCUUpgrade.rbl") > 0; }, 30s)) << t.inst.log();
       t.ftp.Signal(SIGSTOP);  // silent from now on; killed with the fixture
     }},
    {"ShellCommand", nullptr,
     [](StopEndToEnd& t) {
       const std::string pids = t.inst.path("shell.pids");
       t.command(R"({"shell":"sleep 600 & echo $$ $! > )" + pids + R"(.new; mv )" + pids + ".new " + pids +
                 R"(; wait"})");
       ASSERT_TRUE(WaitUntil([&] { return Exists(pids); }, 30s)) << t.inst.log();
     }},
    {"MCUFirmwareTransfer", [](StopEndToEnd& t) { t.package("MCUUpgrade.rbl", 200 << 10); },
     [](StopEndToEnd& t) {
       t.command(R"({"cmd":"update","ext":{}})");
       ASSERT_TRUE(t.boardSays("boot loader: receiving MCUUpgrade.rbl")) << t.inst.log();
       t.board->Signal(SIGSTOP);  // the boot loader goes silent in the middle
     }},
    {"HMIUpgrade", [](StopEndToEnd& t) { t.package("HMIUpgrade.zip", 200 << 10); },
     [](StopEndToEnd& t) {
       t.command(R"({"cmd":"hmi_update","ext":{}})");
       ASSERT_TRUE(t.answered(R"({"result":"hmi start upgrading..."})")) << t.inst.log();
       ASSERT_TRUE(t.boardSays("hex_payload")) << t.inst.log();
       t.board->Signal(SIGSTOP);
     }},
    {"BoardStopsReading", nullptr,
     [](StopEndToEnd& t) {
       t.board->Signal(SIGSTOP);  // the line fills up and stays full: the first write fails within its bound
       // (a command passes mosquitto_pub as one argument: under 128 KiB, yet more than a pty holds)
       const std::string command = R"({"cmd":"ctrl","ext":{"pad":")" + std::string(120 << 10, 'p') + R"("}})";
       t.command(command);
       ASSERT_TRUE(WaitUntil([&] { return t.inst.log().find("calling MCU_SendRaw failed") != std::string::npos; }, 30s))
           << t.inst.log();
       t.command(command);  // the writer is held by the full line again when the stop comes
     }},
    {"ReplayOf1000Reports",
     [](StopEndToEnd& t) {
       std::string stored = "[";
       for (int i = 0; i < 1000; ++i) stored += (i ? "," : "") + fmt::format(R"({{"rcnt":{},"pad":"{:0>200}"}})", i, i);
       std::filesystem::create_directories(t.inst.path("zelvo_history/data"));
       testsupport::WriteFile(t.inst.path("zelvo_history/data/backfill.json"), stored + "]");
     },
     [](StopEndToEnd& t) {
       ASSERT_TRUE(WaitUntil([&] { return t.inst.log().find("[Reporter] 向MQTT服务器补报数据: ") != std::string::npos; }, 30s))
           << t.inst.log();
     }},
    {"FiftySlowAPIClients", nullptr,
     [](StopEndToEnd& t) {
       for (int i = 0; i < 50; ++i) {
         int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         t.slowClients.push_back(fd);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(7200);
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         const std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
         ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
       }
     }},
};

TEST_P(StopEndToEnd, SigtermEndsTheProgramPromptly) {
  const StopState& state = GetParam();
  if (state.prepare) state.prepare(*this);
  board = startBoard(inst, "0");
  auto program = inst.start();
  ASSERT_TRUE(listening()) << inst.log();
  state.enter(*this);
  if (HasFatalFailure()) return;

  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(5s), 0) << inst.log();  // Wait scales its bound for emulated runs
  EXPECT_NE(inst.log().find("[NIVARA_APP] 程序退出"), std::string::npos) << inst.log();
  if (Exists(inst.path("shell.pids"))) {
    pid_t shell = 0, child = 0;
    std::istringstream(ReadFile(inst.path("shell.pids"))) >> shell >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testsupport::ProcessGone(shell));
    EXPECT_TRUE(WaitUntil([&] { return testsupport::ProcessGone(child); }));
  }
}

INSTANTIATE_TEST_SUITE_P(States, StopEndToEnd, ::testing::ValuesIn(kStopStates),
                         [](const ::testing::TestParamInfo<StopState>& info) { return info.param.name; });

}  // namespace
