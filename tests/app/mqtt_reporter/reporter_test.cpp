// The reporter's data path against real brokers: every report to every enabled server, what the
// backfill server missed kept for later, nothing lost at the stop.
#include "app/mqtt_reporter/reporter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/app/mqtt_reporter/reporter_fixture.h"

using namespace std::chrono_literals;
using mqtttest::Broker;
using mqtttest::kIMEI;
using mqtttest::Listener;
using mqtttest::Reporter;
using mqtttest::ServersJSON;
using testsupport::WaitUntil;

namespace {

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
            entry("plain", b.URL(), R"("CAFILE":"ca.pem",)") + "]}",
            options());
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

// A misspelt brokerAddress leaves the backfill server without a client: its reports are stored all
// the same, for the corrected configuration to send. What reaches neither a broker nor the store is
// logged, and the "data uploaded" prompt plays only for a report that a broker took.
TEST_F(Reporter, ABackfillServerWithoutAClientStillKeepsItsReports) {
  Broker b;
  Listener l(b.port());
  b.Stop();
  startWith(R"({"mqttServers":[{"enable":true,"name":"A","protocol":"zelvo-private","dataBackfill":true,)"
            R"("brokerAdress":"tcp://127.0.0.1:1","qos":1,"topics":{"pub":"/a/pub/${id}","sub":"/a/sub/${id}"}},)"
            R"({"enable":true,"name":"B","protocol":"zelvo-private","brokerAddress":")" + b.URL() +
                R"(","qos":1,"topics":{"pub":"/b/pub/${id}","sub":"/b/sub/${id}"}}]})",
            options());
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A 初始化失败: 创建客户端失败: mqtt broker is empty!!")) << tree_.Log();
  ASSERT_EQ(reporter()->Clients().size(), 1u);
  const std::string prompt = "aplay " + tree_.dirs().Voices() + "/dataupload.wav";
  auto prompts = [&] {
    const std::string calls = testsupport::Stubs::Get().Calls();
    size_t n = 0;
    for (size_t at = calls.find(prompt); at != std::string::npos; at = calls.find(prompt, at + 1)) ++n;
    return n;
  };

  // B is down: the report is stored for A (no client) and not lost; no prompt.
  feed(R"({"cmd":"data","ext":{"rcnt":1}})");
  ASSERT_TRUE(WaitUntil([&] { return backfill() == R"([{"rcnt":1}])"; })) << backfill() << tree_.Log();
  // Not a data report: neither sent nor stored, so it is logged as lost.
  feed(R"({"cmd":"warn","ext":{"w":"1"}})");
  ASSERT_TRUE(WaitUntil([&] {
    return logged(R"([Reporter] 数据未送达任何MQTT服务器且未保存待补录, 已丢失: cmd="warn", 长度=30字节!!)");
  })) << tree_.Log();
  EXPECT_EQ(tree_.CountLog("已丢失"), 1u);

  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return reporter()->Clients().at("B")->IsConnected(); }, 30s)) << tree_.Log();
  feed(R"({"cmd":"data","ext":{"rcnt":2}})");
  ASSERT_TRUE(WaitUntil([&] { return !l.On(pub("/b")).empty(); })) << tree_.Log();
  ASSERT_TRUE(WaitUntil([&] { return backfill() == R"([{"rcnt":1},{"rcnt":2}])"; })) << backfill();
  ASSERT_TRUE(WaitUntil([&] { return prompts() == 1; })) << testsupport::Stubs::Get().Calls();
  EXPECT_EQ(l.On(pub("/b")), std::vector<std::string>{R"({"cmd":"data","ext":{"rcnt":2}})"});
  EXPECT_EQ(tree_.CountLog("已丢失"), 1u);
}

// The program's stop cancels the reporter before the board's link closes: reports the board hands
// over then, whether or not the data worker has ended yet, are stored by ModuleExit at the latest.
TEST_F(Reporter, ReportsArrivingAfterTheStopSignalAreStored) {
  testsupport::WriteFile(tree_.base() + "/config/servers.json",
                         ServersJSON({{.name = "A", .dataBackfill = true, .port = testsupport::FreePort(), .prefix = "/a"}}));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  reporter_ = std::make_unique<mqtt_reporter::MQTTReporter>(ctx, link(), sounds_, options());
  ASSERT_TRUE(reporter_->ModuleInit());
  cancel();
  reporter_->KeepDroppedData(mcu_ctrl_board::BoardData::Parse(R"({"cmd":"data","ext":{"rcnt":1}})").value());
  feed(R"({"cmd":"data","ext":{"rcnt":2}})");
  reporter_->ModuleExit();
  EXPECT_EQ(backfill(), R"([{"rcnt":1},{"rcnt":2}])");
}

TEST_F(Reporter, AServersFleetSettingsReachItsClient) {
  Broker a;
  const std::string down = "tcp://127.0.0.1:" + std::to_string(testsupport::FreePort());
  std::string json = ServersJSON({{.name = "F", .port = a.port(), .prefix = "/f"}});
  const std::string qos = R"("qos":1,)";
  json.replace(json.find(qos), qos.size(),
               qos + R"("brokerAddresses":[")" + down + R"(",")" + a.URL() +
                   R"("],"reconnect":{"minDelay":0.2,"maxDelay":0.4,"jitter":false},)");
  startWith(json, options());
  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] MQTT服务器 F 已连接到 " + a.URL()); }, 30s)) << tree_.Log();
  EXPECT_TRUE(logged("[Reporter] 尝试连接MQTT服务器: F " + down + ", " + a.URL() + " ...")) << tree_.Log();

  a.Stop();
  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] MQTT服务器 F 0.200秒后重试"); }, 30s)) << tree_.Log();
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return tree_.CountLog("[Reporter] MQTT服务器 F 已连接到 " + a.URL()) == 2; }, 30s))
      << tree_.Log();
  EXPECT_FALSE(logged("未知的成员")) << tree_.Log();
}

}  // namespace
