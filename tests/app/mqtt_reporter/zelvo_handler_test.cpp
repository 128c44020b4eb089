// Commands on a server's sub topic, answers on its pub topic; the board and the program's end are
// recorders.
#include "app/mqtt_reporter/zelvo_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/app/mqtt_reporter/reporter_fixture.h"
#include "tests/rtu_linux_modules/utils/ftpclient/ftpd.h"

using namespace std::chrono_literals;
using mqtttest::Broker;
using mqtttest::kIMEI;
using mqtttest::Listener;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

// Commands on a server's sub topic; answers on its pub topic.
class Commands : public mqtttest::Reporter {
 protected:
  // Connected is not yet subscribed: a command sent in between would be lost.
  void startServer(const std::string& upgrServers = "[]") {
    const size_t before = broker_.Subscriptions(sub());
    start({{.name = "A", .port = broker_.port(), .prefix = "/a"}}, "[]", upgrServers);
    ASSERT_TRUE(WaitUntil([&] { return broker_.Subscriptions(sub()) > before; }, 30s)) << broker_.Log();
  }
  // Sends a command and waits for the n-th answer on pub (n counted from 1); the answer.
  std::string ask(const std::string& payload, size_t n, bool retained = false) {
    mqtttest::PublishTo(broker_.port(), sub(), payload, retained);
    if (!WaitUntil([&] { return answers().size() >= n; }, 30s)) return "<no answer>; the log:\n" + tree_.Log();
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
  const std::string failed = ask(R"({"shell":"exit 3","cmd":"ctrl"})", 2);
  EXPECT_TRUE(failed.starts_with(R"({"result":"exec \"exit 3\" failed: )")) << failed;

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

// The answer quotes the whole command line; the log lines show its first 4096 bytes and its length.
TEST_F(Commands, ALongCommandIsAnsweredWholeAndLoggedCut) {
  startServer();
  const std::string line = "true " + std::string(100000, 'x');
  const std::string cmd = R"({"shell":")" + line + R"("})";
  const std::string answer = R"({"result":"exec \")" + line + R"(\" success"})";
  EXPECT_EQ(ask(cmd, 1), answer);
  auto cut = [](const std::string& s) { return s.substr(0, 4096) + "...(共" + std::to_string(s.size()) + "字节)"; };
  EXPECT_TRUE(logged("[Reporter] 收到MQTT服务器 A 下发的消息: " + cut(cmd)));
  EXPECT_TRUE(WaitUntil([&] { return logged("[Reporter] 向MQTT服务器发送数据: " + cut(answer) + " -> A 成功"); }));
  EXPECT_FALSE(logged(std::string(4097, 'x')));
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

TEST_F(Commands, MCUAndHMIUpgradesReportTheBoardsResultAndALinkNotReopenedEndsTheProgram) {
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
  EXPECT_FALSE(exits_.TryReceive());

  // The board link could not be reopened after the upgrade: the program is asked to end with 1.
  EXPECT_EQ(ask(update, 5), R"({"result":"mcu start upgrading..."})");
  ASSERT_TRUE(mcuResults_.TrySend(core::Wrapf(mcu_ctrl_board::ErrMCUComOpen, "reopen: {}", mcu_ctrl_board::ErrMCUComOpen)));
  ASSERT_TRUE(WaitUntil([&] { return answers().size() == 6; }));
  EXPECT_EQ(answers()[5], R"({"event":"MCU固件升级失败：reopen: 打开与MCU控制板通信的串口失败"})");
  auto [waitCtx, endWait] = core::WithTimeout(core::Background(), testsupport::Scaled(30s));
  EXPECT_EQ(exits_.Receive(waitCtx), 1);
  endWait();
  EXPECT_TRUE(logged("[Reporter] reopen: 打开与MCU控制板通信的串口失败!!"));
}

// A package that fails leaves the program running and taking commands; one that installs replaces
// the files, asks the program to end with 0 and refuses commands until it has.
TEST_F(Commands, ASelfUpgradeThatInstallsEndsTheProgram) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root.path() + "/up");
  const std::string package = root.path() + "/up/RTUUpgrade.tgz";
  testsupport::WriteFile(package, "not a tar archive");
  ftptest::PyServer ftp{"ftpd.py", {root.path(), "u", "pw"}};
  ftp.Start();
  testsupport::WriteFile(tree_.base() + "/notes.txt", "old notes\n");
  startServer(R"([{"enable":true,"hwtype":"rtu","sftype":"vur","getUrl":"ftp://u:pw@)" + ftp.Host() +
              R"(/up/RTUUpgrade.tgz"}])");

  EXPECT_EQ(ask(R"({"cmd":"dtu_update","ext":{}})", 1), R"({"result":"rtu start upgrading..."})");
  ASSERT_TRUE(WaitUntil([&] { return answers().size() == 2; }));
  EXPECT_TRUE(answers()[1].starts_with(R"({"event":"RTU固件升级失败：)")) << answers()[1];
  EXPECT_EQ(ask(R"({"shell":"true"})", 3), R"({"result":"exec \"true\" success"})");
  EXPECT_FALSE(exits_.TryReceive());

  testsupport::Process py({{"/usr/bin/python3", "-c",
                            "import io, sys, tarfile\n"
                            "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
                            "    ti = tarfile.TarInfo('notes.txt'); ti.size = 10\n"
                            "    t.addfile(ti, io.BytesIO(b'new notes\\n'))\n",
                            package}});
  ASSERT_EQ(py.Wait(), 0);
  EXPECT_EQ(ask(R"({"cmd":"dtu_update","ext":{}})", 4), R"({"result":"rtu start upgrading..."})");
  ASSERT_TRUE(WaitUntil([&] { return answers().size() == 5; }));
  EXPECT_EQ(answers()[4], R"({"event":"RTU固件升级成功"})");
  auto [waitCtx, endWait] = core::WithTimeout(core::Background(), testsupport::Scaled(30s));
  EXPECT_EQ(exits_.Receive(waitCtx), 0);
  endWait();
  EXPECT_EQ(ReadFile(tree_.base() + "/notes.txt"), "new notes\n");
  EXPECT_FALSE(testsupport::Exists(tree_.base() + "/var/RTUUpgrade.tgz"));
  EXPECT_EQ(ask(R"({"shell":"true"})", 6), R"({"result":"系统升级中, 暂不接受外部指令, 请稍后重试"})");
}

}  // namespace
