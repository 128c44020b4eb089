// The reporter against real brokers and the device-services simulator, fed through its queue.
#include "app/mqtt_reporter/reporter.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <filesystem>
#include <regex>

#include "app/local_rpc/local_rpc.h"
#include "app/utils/device.h"
#include "tests/app/mqtt_reporter/broker.h"
#include "tests/app/mqtt_reporter/peers.h"
#include "tests/support/devsim.h"
#include "tests/rtu_linux_modules/utils/ftpclient/ftpd.h"
#include "tests/support/stubs.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using mqtttest::Broker;
using mqtttest::Listener;
using mqtttest::ServersJSON;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

const std::string kIMEI = "860000000000042";

class Reporter : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::Stubs::Get(); }

  void start(const std::vector<mqtttest::ServerEntry>& servers, mqtt_reporter::MQTTReporter::Options options = {},
             const std::string& imagServers = "[]", const std::string& upgrServers = "[]") {
    startWith(ServersJSON(servers, imagServers, upgrServers), options);
  }
  void startWith(const std::string& serversJSON, mqtt_reporter::MQTTReporter::Options options = {}) {
    testsupport::WriteFile(tree_.base() + "/config/servers.json", serversJSON);
    reporter_ = std::make_unique<mqtt_reporter::MQTTReporter>(core::Background(), link(), sounds_, options);
    ASSERT_TRUE(reporter_->ModuleInit());
  }
  mqtt_reporter::MQTTReporter* reporter() const { return reporter_.get(); }
  // A message from the board, as the board module queues it.
  void feed(const std::string& text) {
    ASSERT_TRUE(queue_.Send(core::Background(), mcu_ctrl_board::BoardData::Parse(text).value()));
  }

  // What the backfill store holds (backfill.json and its journal) as one compact array.
  std::string backfill() const { return mqtttest::StoredBackfill(mqtt_reporter::BackfillFilePath()); }
  // The store holding text as its file and nothing else.
  void storeBackfill(const std::string& text) const {
    std::filesystem::create_directories(tree_.base() + "/zelvo_history/data");
    testsupport::WriteFile(mqtt_reporter::BackfillFilePath(), text);
    std::filesystem::remove(mqtt_reporter::BackfillJournalPath(mqtt_reporter::BackfillFilePath()));
  }
  bool logged(const std::string& needle) const { return tree_.CountLog(needle) > 0; }
  static std::string pub(const std::string& prefix) { return prefix + "/pub/" + kIMEI; }
  static std::string history(const std::string& ext) { return R"({"cmd":"data-history","ext":)" + ext + "}"; }

  std::optional<testsupport::DevSim> devices_{std::in_place, std::vector<std::string>{"--imei", kIMEI}};
  testsupport::AppTree tree_;
  // The board as the reporter sees it: queues, work states, and a recorder of the commands it is given.
  mcu_ctrl_board::BoardLink link() {
    return {
        .dataToMqtt = queue_,
        .requestPhoto = photoRequests_,
        .workStates = workStates_,
        .writeDataToUart =
            [this](std::string_view data) {
              toBoard_.TrySend(std::string(data));
              return core::Error();
            },
        .waitMCUUpgradeResult =
            [this](const core::ContextPtr& ctx) {
              auto r = mcuResults_.Receive(ctx);
              return r ? *r : ctx->Err();
            },
        .startHMIUpgrade =
            [this](const std::string& path, mcu_ctrl_board::HMIUpgradeDone done) {
              hmiStarts_.TrySend({path, std::move(done)});
              return core::Error();
            },
    };
  }
  core::Chan<mcu_ctrl_board::BoardData> queue_{1};
  core::Chan<mcu_ctrl_board::PhotoRequest> photoRequests_{1};
  mcu_ctrl_board::WorkStateMgr workStates_;
  core::Chan<std::string> toBoard_{16};
  core::Chan<core::Error> mcuResults_{1};
  core::Chan<std::pair<std::string, mcu_ctrl_board::HMIUpgradeDone>> hmiStarts_{1};
  utils::Sounds sounds_{tree_.dirs().Voices()};
  std::unique_ptr<mqtt_reporter::MQTTReporter> reporter_;
};

TEST_F(Reporter, EveryReportReachesTheEnabledServersInFileOrderAndNoneTheDisabledOne) {
  Broker a, b, c;
  Listener la(a.port()), lb(b.port()), lc(c.port());
  start({{.name = "A", .port = a.port(), .prefix = "/a"},
         {.name = "B", .port = b.port(), .prefix = "/b"},
         {.name = "C", .enable = false, .port = c.port(), .prefix = "/c"}});
  auto r = reporter();
  ASSERT_EQ(r->Clients().size(), 3u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& [name, client] : r->Clients()) {
          if (!client->IsConnected()) return false;
        }
        return true;
      },
      30s));

  // The disabled server's client still takes commands on its sub topic.
  const std::string cmd = R"({"cmd":"ping","ext":{}})";
  ASSERT_TRUE(WaitUntil(
      [&] {
        mqtttest::PublishTo(c.port(), "/c/sub/" + kIMEI, cmd);
        return WaitUntil([&] { return logged("[Reporter] 收到MQTT服务器 C 下发的消息: " + cmd); }, 1s);
      },
      30s))
      << tree_.Log();

  const std::vector<std::string> reports = {R"({"cmd":"data", "ext":{"dtype":"3","rcnt":1}})",
                                            R"({"cmd":"data","ext":{"dtype":"3","rcnt":2,"note":"温度 \"x\""}})"};
  for (size_t i = 0; i < reports.size(); ++i) {
    feed(reports[i]);
    ASSERT_TRUE(WaitUntil([&] { return la.On(pub("/a")).size() > i && lb.On(pub("/b")).size() > i; }))
        << tree_.Log();
  }
  EXPECT_EQ(la.On(pub("/a")), reports);
  EXPECT_EQ(lb.On(pub("/b")), reports);
  EXPECT_TRUE(lc.On(pub("/c")).empty());
  EXPECT_EQ(lc.Messages().size(), lc.On("/c/sub/" + kIMEI).size());  // only the commands we sent

  // The success line follows the acknowledgement, so a listener may see the report before it.
  ASSERT_TRUE(WaitUntil([&] { return tree_.CountLog("-> B 成功") == reports.size(); })) << tree_.Log();
  const std::string log = tree_.Log();
  for (const char* compact : {R"({"cmd":"data","ext":{"dtype":"3","rcnt":1}})",
                              R"({"cmd":"data","ext":{"dtype":"3","rcnt":2,"note":"温度 \"x\""}})"}) {
    size_t toA = log.find(std::string("[Reporter] 向MQTT服务器发送数据: ") + compact + " -> A 成功");
    size_t toB = log.find(std::string("[Reporter] 向MQTT服务器发送数据: ") + compact + " -> B 成功");
    ASSERT_NE(toA, std::string::npos) << log;
    ASSERT_NE(toB, std::string::npos) << log;
    EXPECT_LT(toA, toB);
  }
  EXPECT_GT(reporter()->DataReportOKTime().Get(), std::chrono::system_clock::time_point{});
  EXPECT_EQ(backfill(), "<missing>");
}

TEST_F(Reporter, ReportsReachATLSBrokerAndTLSEntriesThatCannotWorkAreSkipped) {
  mqtttest::PKI pki;
  Broker b({.tls = mqtttest::TLSListener{.certFile = pki.server, .keyFile = pki.serverKey}});
  Listener l(b.port());
  std::filesystem::copy_file(pki.ca, tree_.base() + "/config/ca.pem");
  auto entry = [](const std::string& name, const std::string& url, const std::string& tls) {
    return R"({"enable":true,"name":")" + name + R"(","protocol":"zelvo-private","brokerAddress":")" + url +
           R"(","qos":1,)" + tls + R"("topics":{"pub":"/)" + name + R"(/pub/${id}","sub":"/)" + name + R"(/sub/${id}"}})";
  };
  startWith(R"({"mqttServers":[)" + entry("tls", b.TLSURL(), R"("caFile":"ca.pem",)") + "," +
            entry("half", b.TLSURL(), R"("caFile":"ca.pem","certFile":"client.pem",)") + "," +
            entry("plain", b.URL(), R"("CAFILE":"ca.pem",)") + "]}");
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 half 初始化失败: 创建客户端失败: mqtt certFile and keyFile must be given together!!"))
      << tree_.Log();
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 plain 初始化失败: 创建客户端失败: mqtt caFile, certFile and keyFile need a TLS "
                     "broker address (ssl://, mqtts://, wss://)!!"));
  ASSERT_EQ(reporter()->Clients().size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return reporter()->Clients().begin()->second->IsConnected(); }, 30s)) << tree_.Log();

  const std::string report = R"({"cmd":"data","ext":{"rcnt":1}})";
  feed(report);
  ASSERT_TRUE(WaitUntil([&] { return !l.On(pub("/tls")).empty(); })) << tree_.Log();
  EXPECT_EQ(l.On(pub("/tls")), std::vector<std::string>{report});
  EXPECT_TRUE(l.On(pub("/plain")).empty());
}

TEST_F(Reporter, FailedReportsAreStoredOnlyForTheBackfillServerWhileARunWaitsForItsConnection) {
  // Nothing listens on these ports: every publish fails, and the run started with the reporter
  // waits for a connection that never comes.
  const int down1 = testsupport::FreePort(), down2 = testsupport::FreePort();
  storeBackfill(R"([{"old":1}])");
  start({{.name = "A", .dataBackfill = true, .port = down1, .prefix = "/a"},
         {.name = "B", .port = down2, .prefix = "/b"}});

  feed(R"({"cmd":"data","ext":{"dtype":"3", "rcnt":7}})");
  ASSERT_TRUE(WaitUntil([&] { return backfill() == R"([{"old":1},{"dtype":"3","rcnt":7}])"; })) << backfill();
  EXPECT_TRUE(WaitUntil([&] {
    return logged(R"([Reporter] 向MQTT服务器发送数据: {"cmd":"data","ext":{"dtype":"3","rcnt":7}} -> B 失败: mqtt client not connected!!)");
  }));
  EXPECT_EQ(tree_.CountLog("-> A 失败: mqtt client not connected!!"), 1u);

  // A report the board's full queue dropped is stored before the next one is forwarded.
  reporter_->KeepDroppedData(mcu_ctrl_board::BoardData::Parse(R"({"cmd":"data","ext":{"rcnt":8}})").value());
  feed(R"({"cmd":"data","ext":{"rcnt":9}})");
  ASSERT_TRUE(WaitUntil([&] { return backfill() == R"([{"old":1},{"dtype":"3","rcnt":7},{"rcnt":8},{"rcnt":9}])"; }))
      << backfill();

  // Not a data report: fails on both servers and is not stored.
  feed(R"({"cmd":"warn","ext":{"w":"1"}})");
  ASSERT_TRUE(WaitUntil([&] { return logged(R"({"cmd":"warn","ext":{"w":"1"}} -> B 失败)"); })) << tree_.Log();
  EXPECT_EQ(backfill(), R"([{"old":1},{"dtype":"3","rcnt":7},{"rcnt":8},{"rcnt":9}])");
  EXPECT_FALSE(logged("保存MQTT服务器"));
  EXPECT_FALSE(logged("--数据补录结束--"));

  // Stopping the reporter ends the waiting run; nothing was sent and the file stays.
  reporter_->ModuleExit();
  EXPECT_TRUE(WaitUntil([&] { return logged("[Reporter] MQTT服务器 A --数据补录结束--, 上传条数: 0, 错误信息: "); }));
  EXPECT_EQ(backfill(), R"([{"old":1},{"dtype":"3","rcnt":7},{"rcnt":8},{"rcnt":9}])");
}

// The program's stop cancels the reporter before the board's link closes: reports the board hands
// over then, whether or not the data worker has ended yet, are stored by ModuleExit at the latest.
TEST_F(Reporter, ReportsArrivingAfterTheStopSignalAreStored) {
  testsupport::WriteFile(tree_.base() + "/config/servers.json",
                         ServersJSON({{.name = "A", .dataBackfill = true, .port = testsupport::FreePort(), .prefix = "/a"}}));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  reporter_ = std::make_unique<mqtt_reporter::MQTTReporter>(ctx, link(), sounds_);
  ASSERT_TRUE(reporter_->ModuleInit());
  cancel();
  reporter_->KeepDroppedData(mcu_ctrl_board::BoardData::Parse(R"({"cmd":"data","ext":{"rcnt":1}})").value());
  feed(R"({"cmd":"data","ext":{"rcnt":2}})");
  reporter_->ModuleExit();
  EXPECT_EQ(backfill(), R"([{"rcnt":1},{"rcnt":2}])");
}

TEST_F(Reporter, StoringKeepsTheNewestThousandAndRefusesWhatIsNoReport) {
  start({{.name = "A", .dataBackfill = true, .port = testsupport::FreePort(), .prefix = "/a"}});
  auto r = reporter();

  struct Case {
    const char* data;
    const char* err;  // nullptr: success; "": any error
  };
  for (const Case& c : std::vector<Case>{
           {R"({"cmd":"data"})", "invalid MCU data"},
           {R"({"cmd":"data","ext":null})", "invalid MCU data"},
           {R"({"cmd":"data","ext":{"a":}})", ""},
           {R"({"cmd":1,"ext":{}})", ""},
           {"not json", ""},
           {R"({"cmd":"warn","ext":{"a":1}})", nullptr},
           {R"({"cmd":"Data","ext":{"a":1}})", nullptr},
       }) {
    core::Error err = r->saveZELVOBackfillData(c.data);
    if (!c.err) {
      EXPECT_FALSE(err) << c.data << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.data;
      if (*c.err) {
        EXPECT_EQ(err.Message(), c.err) << c.data;
      }
    }
    EXPECT_EQ(backfill(), "<missing>") << c.data;
  }

  // The first report creates the directory and the file.
  ASSERT_FALSE(r->saveZELVOBackfillData(R"({"cmd":"data","ext": { "n" : 0 } })"));
  EXPECT_EQ(backfill(), R"([{"n":0}])");

  std::string full = "[";
  for (int i = 0; i < 1000; ++i) full += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + "}";
  storeBackfill(full + "]");
  ASSERT_FALSE(r->saveZELVOBackfillData(R"({"cmd":"data","ext":{"n":1000}})"));
  std::string want = "[";
  for (int i = 1; i <= 1000; ++i) want += (i > 1 ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + "}";
  EXPECT_EQ(backfill(), want + "]");

  // A file that cannot be read as a list is moved aside for a look, and storing starts afresh.
  storeBackfill("[{");
  EXPECT_FALSE(r->saveZELVOBackfillData(R"({"cmd":"data","ext":{"n":1}})"));
  EXPECT_EQ(backfill(), R"([{"n":1}])");
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(tree_.base() + "/zelvo_history/data")) {
    if (e.path().filename().string().starts_with("backfill.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), "[{");
  EXPECT_TRUE(logged("[Reporter] 补录数据文件 " + mqtt_reporter::BackfillFilePath() + " 无法解析, 已移至 " + aside[0]));
}

TEST_F(Reporter, RunSendsEveryStoredReportInOrderAndEmptiesTheList) {
  Broker a;
  Listener la(a.port());
  const std::vector<std::string> stored = {R"({"n":1})", R"({"n":2,"s":"温度"})", R"([3])"};
  storeBackfill("[" + stored[0] + "," + stored[1] + "," + stored[2] + "]");
  const std::string interrupted = tree_.base() + "/zelvo_history/data/.backfill.json.tmp-42";
  testsupport::WriteFile(interrupted, "[{\"n\":");  // left by a write a kill cut short
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}});
  EXPECT_FALSE(testsupport::Exists(interrupted));

  ASSERT_TRUE(WaitUntil([&] { return logged("--数据补录结束--"); }, 30s));
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A ++数据补录开始++"));
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A --数据补录结束--, 上传条数: 3, 错误信息: <nil>")) << tree_.Log();
  EXPECT_EQ(backfill(), "[]");
  ASSERT_TRUE(WaitUntil([&] { return la.On(pub("/a")).size() == 3; })) << tree_.Log();
  EXPECT_EQ(la.On(pub("/a")), (std::vector<std::string>{history(stored[0]), history(stored[1]), history(stored[2])}));
  EXPECT_TRUE(logged(R"([Reporter] 向MQTT服务器补报数据: {"cmd":"data-history","ext":{"n":1}} -> A 成功)"));
  EXPECT_GT(reporter()->DataReportOKTime().Get(), std::chrono::system_clock::time_point{});

  // The next run finds nothing.
  auto [sent, err] = reporter()->reportZELVOBackfillData();
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(backfill(), "[]");
  EXPECT_EQ(la.On(pub("/a")).size(), 3u);
}

TEST_F(Reporter, ABrokerDownForSeveralPeriodsGetsEachStoredReportOnce) {
  Broker a;
  Listener la(a.port());
  a.Stop();
  const std::vector<std::string> stored = {R"({"n":1})", R"({"n":2})", R"({"n":3})"};
  storeBackfill("[" + stored[0] + "," + stored[1] + "," + stored[2] + "]");
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}}, {.backfillInterval = 300ms});

  // Each new period ends the run still waiting for the broker and starts the next one.
  ASSERT_TRUE(WaitUntil([&] { return tree_.CountLog("--数据补录结束--, 上传条数: 0, 错误信息: context canceled") >= 3; }))
      << tree_.Log();
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return backfill() == "[]"; }, 30s)) << tree_.Log();
  // A few more periods: nothing is left to send twice.
  const size_t runs = tree_.CountLog("++数据补录开始++");
  ASSERT_TRUE(WaitUntil([&] { return tree_.CountLog("++数据补录开始++") >= runs + 3; }));
  for (const auto& ext : stored) {
    EXPECT_EQ(tree_.CountLog("补报数据: " + history(ext) + " -> A 成功"), 1u) << ext << tree_.Log();
  }
  ASSERT_TRUE(WaitUntil([&] { return la.Ready(); }, 30s));
  for (const auto& ext : stored) {
    const auto got = la.On(pub("/a"));
    EXPECT_LE(std::count(got.begin(), got.end(), history(ext)), 1) << ext;
  }
}

TEST_F(Reporter, ReportsMissedDuringAnOutageGoOutAsSoonAsTheBrokerIsBack) {
  Broker a;
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}});  // next run: a day later
  ASSERT_TRUE(WaitUntil([&] { return logged("--数据补录结束--, 上传条数: 0, 错误信息: <nil>"); }, 30s)) << tree_.Log();
  ASSERT_TRUE(WaitUntil([&] { return reporter()->Clients().at("A")->IsConnected(); }, 30s));
  a.Stop();
  feed(R"({"cmd":"data","ext":{"rcnt":5}})");
  ASSERT_TRUE(WaitUntil([&] { return backfill() == R"([{"rcnt":5}])"; }, 30s)) << tree_.Log();
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return backfill() == "[]"; }, 30s)) << tree_.Log();
  // The listener may still be reconnecting itself: the broker's acknowledgement is in the log.
  EXPECT_EQ(tree_.CountLog("补报数据: " + history(R"({"rcnt":5})") + " -> A 成功"), 1u);
}

// A link silent for less than the keep-alive never drops, so no reconnection starts a run: the first
// successful publish after a stored failure does.
TEST_F(Reporter, WhatASilentLinkMadeStoreGoesOutWithTheNextSuccessfulPublish) {
  mqtttest::Broker a;
  mqtttest::Listener la(a.port());
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}});
  ASSERT_TRUE(WaitUntil([&] { return logged("MQTT服务器 A 连接成功"); }, 30s)) << tree_.Log();
  feed(R"({"cmd":"data","ext":{"rcnt":1}})");
  ASSERT_TRUE(WaitUntil([&] { return logged(R"({"cmd":"data","ext":{"rcnt":1}} -> A 成功)"); }, 30s)) << tree_.Log();

  a.Pause();
  feed(R"({"cmd":"data","ext":{"rcnt":2}})");
  ASSERT_TRUE(WaitUntil([&] { return backfill() == R"([{"rcnt":2}])"; }, 30s)) << tree_.Log();
  a.Resume();
  feed(R"({"cmd":"data","ext":{"rcnt":3}})");
  ASSERT_TRUE(WaitUntil([&] { return logged("补报数据: " + history(R"({"rcnt":2})") + " -> A 成功"); }, 30s)) << tree_.Log();
  EXPECT_TRUE(WaitUntil([&] { return backfill() == "[]"; }));
  EXPECT_EQ(tree_.CountLog("MQTT服务器 A 连接成功"), 1u);  // no reconnection started it
}

TEST_F(Reporter, ADisabledBackfillServerSendsNothing) {
  storeBackfill(R"([{"n":1},{"n":2}])");
  start({{.name = "A", .enable = false, .dataBackfill = true, .port = testsupport::FreePort(), .prefix = "/a"}});
  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] MQTT服务器 A --数据补录结束--, 上传条数: 0, 错误信息: <nil>"); }));
  auto [sent, err] = reporter()->reportZELVOBackfillData();
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(backfill(), R"([{"n":1},{"n":2}])");
}

// A broker that drops any client sending a packet above 512 bytes.
class SmallPacketBroker {
 public:
  SmallPacketBroker() : port_(testsupport::FreePort()) {
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\nmax_packet_size 512\n";
    if (const passwd* pw = ::getpwuid(::geteuid())) conf += std::string("user ") + pw->pw_name + "\n";
    testsupport::WriteFile(dir_ / "mosquitto.conf", conf);
    testsupport::Process::Options o;
    o.argv = {"/usr/sbin/mosquitto", "-c", dir_ / "mosquitto.conf"};
    o.stderrPath = dir_ / "log";
    proc_ = std::make_unique<testsupport::Process>(o);
  }
  ~SmallPacketBroker() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  int port() const { return port_; }

 private:
  testsupport::TempDir dir_;
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

TEST_F(Reporter, RunStopsAtTheFirstFailedPublishAndKeepsTheRestInOrder) {
  SmallPacketBroker a;
  std::unique_ptr<Listener> la;
  // The broker may still be starting: a listener that found nobody has ended, so try again.
  ASSERT_TRUE(WaitUntil(
      [&] {
        try {
          la = std::make_unique<Listener>(a.port());
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      20s, 100ms));
  // The third report is too big for the broker, which drops the connection on it.
  const std::string big = R"({"n":3,"pad":")" + std::string(600, 'x') + R"("})";
  storeBackfill(R"([{"n":1},{"n":2},)" + big + R"(,{"n":4},{"n":5}])");
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}});

  ASSERT_TRUE(WaitUntil([&] { return logged("--数据补录结束--"); }, 30s));
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A --数据补录结束--, 上传条数: 2, 错误信息: <nil>")) << tree_.Log();
  EXPECT_TRUE(logged(R"([Reporter] 向MQTT服务器补报数据: {"cmd":"data-history","ext":{"n":3,"pad":"xxx)"));
  EXPECT_EQ(tree_.CountLog("补报数据: "), 3u);
  EXPECT_EQ(backfill(), "[" + big + R"(,{"n":4},{"n":5}])");
  ASSERT_TRUE(WaitUntil([&] { return la->On(pub("/a")).size() == 2; }));
  EXPECT_EQ(la->On(pub("/a")), (std::vector<std::string>{history(R"({"n":1})"), history(R"({"n":2})")}));
}

TEST(PhotoFileName, IsTheIdentityAndTheLocalStartTime) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 58;
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(mqtt_reporter::PhotoFileName(kIMEI, t).value(), kIMEI + "-20250131-235958.jpg");
  // What the modem reports must not lead the photo out of its directory.
  for (const char* id : {"", "..", "../x", "a/b", ".hidden"}) {
    EXPECT_FALSE(mqtt_reporter::PhotoFileName(id, t).ok()) << id;
  }
}

// The photo side: the camera of the device-services simulator, image servers on pyftpdlib.
class Photos : public Reporter {
 protected:
  Photos() { ftp_.Start(); }
  std::string camImg() const { return tree_.base() + "/cam_img"; }
  std::vector<std::string> photos(const std::string& dir) const {
    std::vector<std::string> names;
    if (!testsupport::Exists(dir)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> onServer() const { return photos(ftpRoot_.path() + "/" + kIMEI); }
  // One image server, in servers.json's words.
  std::string imag(const std::string& name, bool backfill, const std::string& password = "pw",
                   const std::string& scheme = "ftp") const {
    return R"({"enable":true,"name":")" + name + R"(","imagBackfill":)" + (backfill ? "true" : "false") +
           R"(,"putUrl":")" + scheme + "://u:" + password + "@" + ftp_.Host() + R"(/${id}"})";
  }
  void startWith(const std::string& imagServers) {
    start({{.name = "A", .dataBackfill = true, .port = testsupport::FreePort(), .prefix = "/a"}}, {}, imagServers);
  }
  // n photos in cam_img, one second apart in age, the last one newest.
  void storePhotos(int n, const std::string& prefix = "old-") const {
    std::filesystem::create_directories(camImg());
    const auto now = std::filesystem::file_time_type::clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string p = fmt::format("{}/{}{:04}.jpg", camImg(), prefix, i);
      testsupport::WriteFile(p, "photo " + std::to_string(i));
      std::filesystem::last_write_time(p, now - std::chrono::seconds(n - i));
    }
  }
  void request() { ASSERT_TRUE(photoRequests_.Send(core::Background(), {})); }

  testsupport::TempDir ftpRoot_;
  ftptest::PyServer ftp_{"ftpd.py", {ftpRoot_.path(), "u", "pw"}};
};

TEST_F(Photos, ATakenPhotoReachesTheImageServerByteForByteAndLeavesTheDevice) {
  startWith("[" + imag("F", true) + "]");
  const auto before = std::chrono::system_clock::now();
  request();
  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] 向图片服务器上传照片 "); }, 30s)) << tree_.Log();
  ASSERT_TRUE(WaitUntil([&] { return logged("-> F 成功, 耗时: "); }, 30s)) << tree_.Log();

  const auto names = onServer();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(kIMEI + R"(-\d{8}-\d{6}\.jpg)"))) << names[0];
  EXPECT_TRUE(logged("[Reporter] 拍照完成, 输出到本地文件: " + camImg() + "/" + names[0] + ", 耗时: "));
  // The simulated camera writes the same picture every time.
  ASSERT_TRUE(local_rpc::TakePhoto(core::Background(), tree_.base() + "/ref.jpg"));
  EXPECT_EQ(ReadFile(ftpRoot_.path() + "/" + kIMEI + "/" + names[0]), ReadFile(tree_.base() + "/ref.jpg"));
  ASSERT_TRUE(WaitUntil([&] { return photos(camImg()).empty(); }));
  EXPECT_GE(reporter()->PhotoUploadOKTime().Get(), before);
  EXPECT_FALSE(workStates_.Has(mcu_ctrl_board::WorkStateTakingPhoto));
  // The prompts play on tasks of their own, in no fixed order.
  for (const char* prompt : {"/voices/takephoto.wav", "/voices/takephotodone.wav", "/voices/pus.wav"}) {
    EXPECT_TRUE(WaitUntil([&] { return testsupport::Stubs::Get().Calls().find(prompt) != std::string::npos; })) << prompt;
  }
}

TEST_F(Photos, AFailedUploadKeepsThePhotoOnlyForABackfillServer) {
  struct Case {
    std::string servers;
    bool kept;
  } cases[] = {
      {"[" + imag("F", true, "wrong") + "]", true},
      {"[" + imag("F", false, "wrong") + "]", false},
      // Neither another scheme nor a URL that does not parse marks the photo.
      {"[" + imag("F", true, "pw", "sftp") + R"(,{"enable":true,"name":"G","imagBackfill":false,"putUrl":"ftp://h:x/"}])",
       false},
  };
  for (const auto& c : cases) {
    const size_t failures = tree_.CountLog(" -> F 失败: ");
    startWith(c.servers);
    request();
    ASSERT_TRUE(WaitUntil([&] { return tree_.CountLog(" -> F 失败: ") > failures; }, 60s)) << tree_.Log();
    reporter_->ModuleExit();  // the upload's end
    const auto left = photos(camImg());
    if (c.kept) {
      ASSERT_EQ(left.size(), 1u) << c.servers;
      EXPECT_TRUE(left[0].starts_with("history-" + kIMEI + "-")) << left[0];
    } else {
      EXPECT_TRUE(left.empty()) << c.servers << tree_.Log();
    }
    EXPECT_TRUE(onServer().empty());
    reporter_.reset();
    std::filesystem::remove_all(camImg());
    std::filesystem::create_directories(camImg());
  }
  EXPECT_EQ(tree_.CountLog(" -> F 失败: 不支持的上传协议 sftp!!"), 1u);
  EXPECT_EQ(tree_.CountLog(" -> G 失败: "), 1u);
}

TEST_F(Photos, ThePhotoBackfillUploadsTheTenNewestAndDeletesThem) {
  storePhotos(24);
  storePhotos(1, "history-");  // marked and newest
  startWith("[" + imag("F", false) + "]");
  ASSERT_TRUE(WaitUntil([&] { return logged("--照片补录结束--"); }, 60s)) << tree_.Log();
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A ++照片补录开始++"));
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A --照片补录结束--, 处理张数: 10, 错误信息: <nil>")) << tree_.Log();
  std::vector<std::string> want = {"history-0000.jpg"};
  for (int i = 15; i < 24; ++i) want.push_back(fmt::format("history-old-{:04}.jpg", i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(onServer(), want);
  EXPECT_EQ(photos(camImg()).size(), 15u);
  EXPECT_EQ(tree_.CountLog("[Reporter] 开始 向图片服务器补录照片: "), 10u);
}

TEST_F(Photos, ACaptureFirstPrunesToAThousandAndACameraErrorUploadsNothing) {
  storePhotos(1001);
  // No backfill server: no photo backfill run takes photos away meanwhile.
  start({{.name = "A", .port = testsupport::FreePort(), .prefix = "/a"}});
  ASSERT_TRUE(reporter()->takePhotoAndUploadToImagServers());
  // No image server: the new photo goes as well once its upload pass is over.
  ASSERT_TRUE(WaitUntil([&] { return photos(camImg()).size() == 1000u; }));
  const auto left = photos(camImg());
  EXPECT_EQ(left.front(), "old-0001.jpg");
  EXPECT_FALSE(logged("开始 向图片服务器上传照片"));

  devices_.reset();
  devices_.emplace(std::vector<std::string>{"--imei", kIMEI, "--rpc-error", "core.takePhoto"});
  EXPECT_FALSE(reporter()->takePhotoAndUploadToImagServers());
  EXPECT_EQ(tree_.CountLog("[Reporter] 拍照失败: "), 1u) << tree_.Log();
  EXPECT_EQ(tree_.CountLog("core.takePhoto failed (simulated)"), 1u) << tree_.Log();
  EXPECT_FALSE(workStates_.Has(mcu_ctrl_board::WorkStateTakingPhoto));
}

// Commands on a server's sub topic; answers on its pub topic.
class Commands : public Reporter {
 protected:
  void startServer(const std::string& upgrServers = "[]") {
    start({{.name = "A", .port = broker_.port(), .prefix = "/a"}}, {}, "[]", upgrServers);
    ASSERT_TRUE(WaitUntil([&] { return reporter()->Clients().at("A")->IsConnected(); }, 30s));
  }
  // Sends a command and waits for the n-th answer on pub (n counted from 1); the answer.
  std::string ask(const std::string& payload, size_t n, bool retained = false) {
    mqtttest::PublishTo(broker_.port(), sub(), payload, retained);
    if (!WaitUntil([&] { return answers().size() >= n; }, 30s)) return "<no answer>";
    return answers()[n - 1];
  }
  std::vector<std::string> answers() const { return cloud_.On(pub("/a")); }
  static std::string sub() { return "/a/sub/" + kIMEI; }

  Broker broker_;
  Listener cloud_{broker_.port()};
};

TEST_F(Commands, LegacyCommandsAndJSONRPCRequestsAreAnsweredOnPub) {
  startServer();
  EXPECT_EQ(ask(R"({"shell":"echo hi"})", 1), R"({"result":"exec \"echo hi\" success"})");
  EXPECT_TRUE(ask(R"({"shell":"exit 3","cmd":"ctrl"})", 2).starts_with(R"({"result":"exec \"exit 3\" failed: )"))
      << answers()[1];

  // Board commands go on byte for byte and get no answer here.
  const std::string ctrl = R"({"cmd":"ctrl", "ext":{"lamp":1, "v":1.50}})";
  mqtttest::PublishTo(broker_.port(), sub(), ctrl);
  auto [waitCtx, endWait] = core::WithTimeout(core::Background(), 30s);
  auto toBoard = toBoard_.Receive(waitCtx);
  endWait();
  ASSERT_TRUE(toBoard);
  EXPECT_EQ(*toBoard, ctrl);

  mqtttest::PublishTo(broker_.port(), sub(), R"({"cmd":"nope","ext":{}})");
  EXPECT_TRUE(WaitUntil([&] { return logged("[Reporter] 处理MQTT服务器 A 下发的消息失败: command not supported!!"); }));
  mqtttest::PublishTo(broker_.port(), sub(), "[1,2]");
  EXPECT_TRUE(WaitUntil([&] { return logged("[Reporter] 收到MQTT服务器 A 下发的Unsupported消息: [1,2]"); }));

  struct Case {
    std::string request, answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"echo","params":[1, 2.50,{"b":1,"a":2}],"id":7})",
       R"({"jsonrpc":"2.0","result":[1,2.50,{"b":1,"a":2}],"id":7})"},
      {R"({"jsonrpc":"2.0","method":"nope","id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":8})"},
      {R"({"jsonrpc":"2.0","method":5,"id":9})", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
  };
  size_t n = 2;
  for (const auto& c : cases) {
    mqtttest::PublishTo(broker_.port(), sub(), R"({"jsonrpc":"2.0","method":"echo","params":[0]})");  // no answer
    EXPECT_EQ(ask(c.request, ++n), c.answer);
  }
  EXPECT_EQ(answers().size(), n);
}

TEST_F(Commands, ARetainedCommandRunsOnceAndIsCleared) {
  mqtttest::PublishTo(broker_.port(), sub(), R"({"shell":"echo once"})", true);
  startServer();
  ASSERT_TRUE(WaitUntil([&] { return answers().size() == 1; }, 30s));
  EXPECT_TRUE(logged(R"([Reporter] 收到MQTT服务器 A 下发的Retained消息: {"shell":"echo once"})"));
  // A later connection finds nothing retained.
  reporter_->ModuleExit();
  reporter_.reset();
  startServer();
  EXPECT_EQ(ask(R"({"shell":"true"})", 2), R"({"result":"exec \"true\" success"})");
  EXPECT_EQ(answers().size(), 2u);
}

TEST_F(Commands, UpgradesWithoutAnEntryFailAndEveryCommandWaitsForARunningUpgrade) {
  // Only a disabled entry for each target.
  startServer(R"([{"enable":false,"hwtype":"mcu","sftype":"vur","getUrl":"ftp://h:21/m"},)"
              R"({"enable":false,"hwtype":"hmi","sftype":"vur","getUrl":"ftp://h:21/h"},)"
              R"({"enable":false,"hwtype":"rtu","sftype":"vur","getUrl":"ftp://h:21/r"}])");
  EXPECT_EQ(ask(R"({"cmd":"update","ext":{}})", 1), R"({"event":"MCU固件升级失败：未找到有效的升级配置"})");
  EXPECT_EQ(ask(R"({"cmd":"hmi_update","ext":{}})", 2), R"({"event":"HMI固件升级失败：未找到有效的升级配置"})");
  EXPECT_EQ(ask(R"({"cmd":"dtu_update","ext":{}})", 3), R"({"event":"RTU固件升级失败：未找到有效的升级配置"})");

  workStates_.Add(mcu_ctrl_board::WorkStateUpgrading);
  EXPECT_EQ(ask(R"({"cmd":"dtu_reboot","ext":{}})", 4), R"({"result":"系统升级中, 暂不接受外部指令, 请稍后重试"})");
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})", 5),
            R"({"result":"系统升级中, 暂不接受外部指令, 请稍后重试"})");
  EXPECT_EQ(testsupport::Stubs::Get().Calls().find("reboot"), std::string::npos);
  workStates_.Remove(mcu_ctrl_board::WorkStateUpgrading);
  EXPECT_EQ(ask(R"({"cmd":"dtu_reboot","ext":{}})", 6), R"({"result":"system will reboot"})");
  EXPECT_TRUE(WaitUntil([&] { return testsupport::Stubs::Get().Calls().find("reboot") != std::string::npos; }));
}

TEST_F(Commands, MCUAndHMIUpgradesFetchTheirPackageAndReportTheBoardsResult) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root.path() + "/up");
  testsupport::WriteFile(root.path() + "/up/fw.rbl", "mcu firmware");
  testsupport::WriteFile(root.path() + "/up/hmi.zip", "hmi package");
  ftptest::PyServer ftp{"ftpd.py", {root.path(), "u", "pw"}};
  ftp.Start();
  const std::string base = "ftp://u:pw@" + ftp.Host() + "/up/";
  startServer(R"([{"enable":true,"hwtype":"MCU","sftype":"vur","getUrl":")" + base + R"(fw.rbl"},)"
              R"({"enable":true,"hwtype":"hmi","sftype":"VUR","getUrl":")" + base + R"(hmi.zip"}])");

  const std::string update = R"({"cmd":"update", "ext":{"v":"2"}})";
  EXPECT_EQ(ask(update, 1), R"({"result":"mcu start upgrading..."})");
  EXPECT_EQ(ReadFile(tree_.base() + "/var/MCUUpgrade.rbl"), "mcu firmware");
  auto toBoard = toBoard_.TryReceive();
  ASSERT_TRUE(toBoard);
  EXPECT_EQ(*toBoard, update);
  ASSERT_TRUE(mcuResults_.TrySend(core::Error()));
  ASSERT_TRUE(WaitUntil([&] { return answers().size() == 2; }));
  EXPECT_EQ(answers()[1], R"({"event":"MCU固件升级成功"})");

  EXPECT_EQ(ask(R"({"cmd":"hmi_update","ext":{}})", 3), R"({"result":"hmi start upgrading..."})");
  auto started = hmiStarts_.TryReceive();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->first, tree_.base() + "/var/HMIUpgrade.zip");
  EXPECT_EQ(ReadFile(started->first), "hmi package");
  started->second(core::Error::New("board said no"));
  ASSERT_TRUE(WaitUntil([&] { return answers().size() == 4; }));
  EXPECT_EQ(answers()[3], R"({"event":"HMI固件升级失败：board said no"})");
}

}  // namespace
