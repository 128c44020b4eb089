// The JSON-RPC exchange with the board on a pty: its calls to us, our calls to it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/rpc2.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"
#include "tests/app/mcu_ctrl_board/board_peer.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using namespace mcu_ctrl_board;

namespace {

class RPC2 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module->ModuleInit()); }

  // Sends a message as the board and gives the module's reply.
  std::string Call(const std::string& msg) {
    board.Write(msg);
    return board.ReadJson().value_or("<no reply>");
  }

  testsupport::Stubs& stubs = testsupport::Stubs::Get();
  testsupport::AppTree tree{"debug"};
  boardpeer::BoardPty board{tree.base() + "/ttyMCU"};
  boardpeer::Module module{boardpeer::Options(tree, board), "1.0"};
};

TEST_F(RPC2, BoardCallsAreAnswered) {
  const std::string cfg = tree.base() + "/config/mcu_config.json";
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"echo","params":[1, 2],"id":1})", R"({"jsonrpc":"2.0","result":[1,2],"id":1})"},
      {R"({"jsonrpc":"2.0","method":"echo","id":2})", R"({"jsonrpc":"2.0","result":null,"id":2})"},
      // A notification is answered too, with id null.
      {R"({"jsonrpc":"2.0","method":"echo","params":"hi"})", R"({"jsonrpc":"2.0","result":"hi","id":null})"},
      {R"({"jsonrpc":"2.0","method":"recover_param","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"open )" + cfg +
           R"(: No such file or directory"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"sync_param","params":{"lamp": [1, "on"]},"id":5})",
       R"({"jsonrpc":"2.0","result":"success","id":5})"},
      // Without params the stored backup stays as it was.
      {R"({"jsonrpc":"2.0","method":"sync_param","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"invalid params"},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"recover_param","id":6})", R"({"jsonrpc":"2.0","result":{"lamp":[1,"on"]},"id":6})"},
      {R"({"jsonrpc":"2.0","method":"sync_param","params":"","id":7})", R"({"jsonrpc":"2.0","result":"success","id":7})"},
      {R"({"jsonrpc":"2.0","method":"nosuch","id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":8})"},
      {R"({"jsonrpc":"2.0","method":"echo","id":"9"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unmarshal request: json: cannot unmarshal string into field Request.id of type int64"},"id":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.request), c.reply) << c.request;
  // The file holds the params as the board sent them, whole; the empty text replaced the object.
  EXPECT_EQ(testsupport::ReadFile(cfg), R"("")");
}

TEST_F(RPC2, MonitorReportsGoToTheCloudWithoutAnswer) {
  board.Write(R"({"jsonrpc":"2.0", "method":"sys_monitor","params":{"t": 20},"id":11})");
  // The next reply on the line is the echo's: the report got none.
  EXPECT_EQ(Call(R"({"jsonrpc":"2.0","method":"echo","params":1,"id":12})"), R"({"jsonrpc":"2.0","result":1,"id":12})");
  auto report = module->Queues().DataToMqttCh().TryReceive();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text, R"({"jsonrpc":"2.0","method":"sys_monitor","params":{"t":20},"id":11})");
  EXPECT_FALSE(module->Queues().DataToMqttCh().TryReceive());
}

// The coarse wall clock, which stamps file changes.
std::chrono::nanoseconds coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

TEST_F(RPC2, RebootRunsAfterTheAnswer) {
  ASSERT_EQ(stubs.Calls().find("reboot"), std::string::npos);
  const auto asked = coarseNow();
  EXPECT_EQ(Call(R"({"jsonrpc":"2.0","method":"reboot","id":21})"), R"({"jsonrpc":"2.0","result":"success","id":21})");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stubs.Calls().find("reboot") != std::string::npos; }))
      << stubs.Calls();
  // Not before a second has passed since the request, by the time the stub recorded its call
  // (less a tick of the coarse clock), however late this test saw it.
  EXPECT_GE(modified(stubs.CallsPath()) - asked, 1s - 20ms);
}

TEST_F(RPC2, ResponsesReachTheirSenderAndStraysAreLogged) {
  // Answered: the board's response comes back to the sender.
  std::thread boardSide([&] {
    auto req = board.ReadJson();
    ASSERT_TRUE(req);
    auto parsed = jsonrpc2::ParseRequest(*req);
    ASSERT_TRUE(parsed);
    board.Write(R"({"jsonrpc":"2.0","result":{"allow":true},"id":)" + std::to_string(*parsed->ID) + "}");
  });
  auto req = jsonrpc2::BuildRequest("upgradehmi", nlohmann::ordered_json{{"fs", 3}});
  ASSERT_TRUE(req);
  auto resp = module->RPC2().SendRPC2Request(*req, 5s);
  boardSide.join();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Result.text, R"({"allow":true})");

  // Nobody waits: logged, never answered.
  board.Write(R"({"jsonrpc":"2.0","result":1,"id":99})");
  // A second answer before the sender took the first is dropped.
  {
    auto entry = module->RPC2().Pending().Add(7);
    board.Write(R"({"jsonrpc":"2.0","result":1,"id":7})");
    board.Write(R"({"jsonrpc":"2.0","error":{"code":-1,"message":"x"},"id":7})");
    EXPECT_EQ(Call(R"({"jsonrpc":"2.0","method":"echo","id":30})"), R"({"jsonrpc":"2.0","result":null,"id":30})");
    auto first = entry.Receive(core::Background());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Result.text, "1");
  }
  board.Write(R"({"jsonrpc":"2.0","result":1})");  // not parseable as a response
  EXPECT_EQ(Call(R"({"jsonrpc":"2.0","method":"echo","id":31})"), R"({"jsonrpc":"2.0","result":null,"id":31})");
  const std::string prefix = "[MCUCtrlBoard] 解析(主动)请求返回的应答时发生错误: ";
  EXPECT_EQ(tree.CountLog(prefix + "orphan response id=99, no pending request"), 1u) << tree.Log();
  EXPECT_EQ(tree.CountLog(prefix + "response dropped for id=7, channel not receiving"), 1u);
  EXPECT_EQ(tree.CountLog(prefix + "an error occurred while parsing JSON-RPC response: "
                                       R"("id" must exist and cannot be null for successful response)"),
            1u);
}

TEST_F(RPC2, UnansweredRequestTimesOut) {
  auto req = jsonrpc2::BuildRequest("upgradehmi", nlohmann::ordered_json{{"fs", 1}}, 5);
  ASSERT_TRUE(req);
  auto t0 = std::chrono::steady_clock::now();
  auto resp = module->RPC2().SendRPC2Request(*req, 300ms);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "request 5 timed out after 300ms");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(board.ReadJson(), R"({"jsonrpc":"2.0","method":"upgradehmi","params":{"fs":1},"id":5})");

  // The late answer finds nobody.
  board.Write(R"({"jsonrpc":"2.0","result":{},"id":5})");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return tree.CountLog("orphan response id=5, no pending request") == 1; }));

  jsonrpc2::Request noID{"2.0", "upgradehmi", {}, std::nullopt};
  auto refused = module->RPC2().SendRPC2Request(noID, 3s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid request");
  EXPECT_EQ(board.ReadJson(200ms), std::nullopt);
}

}  // namespace
