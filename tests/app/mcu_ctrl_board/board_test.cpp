// The board module: its queues, the UART writer, the link's start-up attempts and the work states.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/mcu_data.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "tests/app/mcu_ctrl_board/board_peer.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using namespace mcu_ctrl_board;

namespace {

BoardData data(const std::string& text) { return *BoardData::Parse(text); }

std::optional<std::string> received(core::Chan<BoardData>& ch) {
  auto d = ch.TryReceive();
  return d ? std::optional(d->text) : std::nullopt;
}

TEST(Board, DataQueuesKeepTheNewestAndPhotoQueueTheOldest) {
  testsupport::AppTree tree;
  boardpeer::BoardPty line(tree.base() + "/tty");
  boardpeer::Module b(boardpeer::Options(tree, line), "1.0");
  ASSERT_TRUE(b->ModuleInit());
  BoardQueues& q = b->Queues();

  EXPECT_EQ(q.WriteDataToMqtt(BoardData{}).Message(), "data is empty");
  std::vector<std::string> dropped;
  b->SetDroppedDataSink([&](BoardData d) { dropped.push_back(d.text); });
  EXPECT_FALSE(q.WriteDataToMqtt(data(R"({"n":1})")));
  EXPECT_FALSE(q.WriteDataToMqtt(data(R"({"n":2})")));
  EXPECT_EQ(tree.CountLog(R"([warning]: [MCUCtrlBoard] DataToMqtt 通道满, 丢弃一条老数据! : {"n":1})"), 1u) << tree.Log();
  EXPECT_EQ(dropped, std::vector<std::string>{R"({"n":1})"});  // handed on, not lost
  b->SetDroppedDataSink(nullptr);
  EXPECT_EQ(received(q.DataToMqttCh()), R"({"n":2})") << tree.Log();
  EXPECT_EQ(received(q.DataToMqttCh()), std::nullopt);

  EXPECT_FALSE(q.RequestPhoto());
  EXPECT_EQ(q.RequestPhoto().Message(), "channel is full");
  EXPECT_EQ(tree.CountLog("[MCUCtrlBoard] RequestPhoto 通道满, 丢弃一次拍照请求!"), 1u);
  EXPECT_TRUE(q.RequestPhotoCh().TryReceive());
  EXPECT_FALSE(q.RequestPhotoCh().TryReceive());

  // A later start keeps the module and its version, and reopens the link.
  ASSERT_TRUE(b->ModuleInit());
  EXPECT_EQ(b->ExtInfo().Version, "1.0");
}

TEST(Board, WriterWaitsForTheLineAndThenWritesOnlyTheNewest) {
  testsupport::AppTree tree;
  boardpeer::BoardPty line(tree.base() + "/tty");
  boardpeer::Module b(boardpeer::Options(tree, line), "1.0");
  ASSERT_TRUE(b->ModuleInit());
  BoardQueues& q = b->Queues();
  const std::string droppedB = R"(DataToUart 通道满, 丢弃一条老数据! : {"cmd":"b"})";
  {
    auto hold = b->Serial().HoldUartLine();  // as an upgrade does
    ASSERT_FALSE(q.WriteDataToUart(R"({"cmd":"a"})"));
    // The writer takes the first buffer and waits for the line.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return q.DataToUartCh().Size() == 0; }));
    ASSERT_FALSE(q.WriteDataToUart(R"({"cmd":"b"})"));
    ASSERT_FALSE(q.WriteDataToUart(R"({ "cmd" : "c" })"));
    EXPECT_EQ(tree.CountLog(droppedB), 1u);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return line.Received() == R"({"cmd":"a"}{ "cmd" : "c" })"; }))
      << line.Received();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tree.CountLog(R"(向MCU控制板发送数据: {"cmd":"c"} 成功)") == 1; }));
  // The first buffer went out only once the line was free, after "b" had been dropped behind it.
  const std::string log = tree.Log();
  const size_t sentA = log.find(R"(向MCU控制板发送数据: {"cmd":"a"} 成功)");
  ASSERT_NE(sentA, std::string::npos) << log;
  EXPECT_LT(log.find(droppedB), sentA) << log;

  // A closed link makes the write fail; the failure is logged and the buffer dropped.
  b->ModuleExit();
  ASSERT_FALSE(q.WriteDataToUart(R"({"cmd":"d"})"));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return tree.CountLog(R"([error]: [MCUCtrlBoard] 向MCU控制板发送数据: {"cmd":"d"} 失败: calling MCU_SendRaw failed (-1)!!)") == 1;
  })) << tree.Log();
}

TEST(Board, MissingDeviceFailsAfterThreeAttempts) {
  testsupport::AppTree tree;
  auto opts = boardpeer::Options(tree, "/nonexistent/ttyX");
  opts.openRetryPause = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  boardpeer::Module b(opts, "1.0");
  EXPECT_FALSE(b->ModuleInit());
  // The pause follows every failed attempt, the third included.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3 * 200ms);
  EXPECT_EQ(tree.CountLog(R"x(failed to open the "/nonexistent/ttyX:115200(none parity)" device: No such file or directory (ZELVO_MCU_DEVICE names the board's device, default /dev/ttymxc2)!!)x"), 3u);
  EXPECT_EQ(tree.CountLog("[error]: [MCUCtrlBoard] 打开与MCU控制板通信的串口失败: calling MCU_ComInit failed (-1)!!"), 1u)
      << tree.Log();
  EXPECT_FALSE(b->Queues().WriteDataToUart("x"));  // queues and writer stay usable
}

TEST(Board, WorkStatesAndEmptyData) {
  WorkStateMgr ws;
  ws.Add(WorkStateTakingPhoto);
  EXPECT_TRUE(ws.Has(WorkStateTakingPhoto | WorkStateUpgrading));
  ws.Remove(WorkStateUpgrading);
  EXPECT_TRUE(ws.Has(WorkStateTakingPhoto));
  EXPECT_TRUE(ws.TryAdd(WorkStateUpgrading));
  EXPECT_FALSE(ws.TryAdd(WorkStateUpgrading));
  ws.Remove(WorkStateTakingPhoto | WorkStateUpgrading);
  EXPECT_FALSE(ws.Has(3));

  testsupport::AppTree tree;
  boardpeer::Module b(boardpeer::Options(tree));
  MCUData d = b->Messages().GetMCUData();
  EXPECT_EQ(d.Dver, "");
  EXPECT_EQ(d.Rcnt, 0);
}

}  // namespace
