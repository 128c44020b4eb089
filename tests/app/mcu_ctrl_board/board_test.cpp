// The board module: its queues, the UART writer, the link's start-up attempts and the work states.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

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

// A pty whose far side plays the board; the module opens the near side by its path.
class BoardLine {
 public:
  BoardLine() {
    int slave = -1;
    char name[128];
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::close(slave);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ::setenv("ZELVO_MCU_DEVICE", name, 1);
  }
  ~BoardLine() { ::close(master_); }
  // Everything the board has received so far.
  std::string Received() {
    char buf[512];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    return got_;
  }

 private:
  int master_ = -1;
  std::string got_;
};

}  // namespace

mcu_ctrl_board::BoardData data(const std::string& text) { return *mcu_ctrl_board::BoardData::Parse(text); }

std::optional<std::string> received(core::Chan<mcu_ctrl_board::BoardData>& ch) {
  auto d = ch.TryReceive();
  return d ? std::optional(d->text) : std::nullopt;
}

TEST(Board, DataQueuesKeepTheNewestAndPhotoQueueTheOldest) {
  testsupport::AppTree tree;
  BoardLine line;
  boardpeer::Module b("1.0");
  ASSERT_TRUE(b->ModuleInit());

  EXPECT_EQ(b->WriteDataToMqtt(mcu_ctrl_board::BoardData{}).Message(), "data is empty");
  std::vector<std::string> dropped;
  b->SetDroppedDataSink([&](mcu_ctrl_board::BoardData d) { dropped.push_back(d.text); });
  EXPECT_FALSE(b->WriteDataToMqtt(data(R"({"n":1})")));
  EXPECT_FALSE(b->WriteDataToMqtt(data(R"({"n":2})")));
  EXPECT_EQ(tree.CountLog(R"([warning]: [MCUCtrlBoard] DataToMqtt 通道满, 丢弃一条老数据! : {"n":1})"), 1u) << tree.Log();
  EXPECT_EQ(dropped, std::vector<std::string>{R"({"n":1})"});  // handed on, not lost
  b->SetDroppedDataSink(nullptr);
  EXPECT_EQ(received(b->DataToMqttCh()), R"({"n":2})") << tree.Log();
  EXPECT_EQ(received(b->DataToMqttCh()), std::nullopt);

  EXPECT_FALSE(b->RequestPhoto());
  EXPECT_EQ(b->RequestPhoto().Message(), "channel is full");
  EXPECT_EQ(tree.CountLog("[MCUCtrlBoard] RequestPhoto 通道满, 丢弃一次拍照请求!"), 1u);
  EXPECT_TRUE(b->RequestPhotoCh().TryReceive());
  EXPECT_FALSE(b->RequestPhotoCh().TryReceive());

  // A later start keeps the module and its version, and reopens the link.
  ASSERT_TRUE(b->ModuleInit());
  EXPECT_EQ(b->ExtInfo().Version, "1.0");
}

TEST(Board, WriterWaitsForTheLineAndThenWritesOnlyTheNewest) {
  testsupport::AppTree tree;
  BoardLine line;
  boardpeer::Module b("1.0");
  ASSERT_TRUE(b->ModuleInit());
  {
    auto hold = b->HoldUartLine();  // as an upgrade does
    ASSERT_FALSE(b->WriteDataToUart(R"({"cmd":"a"})"));
    // The writer takes the first buffer and waits for the line.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return b->DataToUartCh().Size() == 0; }));
    ASSERT_FALSE(b->WriteDataToUart(R"({"cmd":"b"})"));
    ASSERT_FALSE(b->WriteDataToUart(R"({ "cmd" : "c" })"));
    EXPECT_EQ(tree.CountLog(R"(DataToUart 通道满, 丢弃一条老数据! : {"cmd":"b"})"), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(line.Received(), "");
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return line.Received() == R"({"cmd":"a"}{ "cmd" : "c" })"; }))
      << line.Received();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tree.CountLog(R"(向MCU控制板发送数据: {"cmd":"c"} 成功)") == 1; }));

  // A closed link makes the write fail; the failure is logged and the buffer dropped.
  b->ModuleExit();
  ASSERT_FALSE(b->WriteDataToUart(R"({"cmd":"d"})"));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return tree.CountLog(R"([error]: [MCUCtrlBoard] 向MCU控制板发送数据: {"cmd":"d"} 失败: calling MCU_SendRaw failed (-1)!!)") == 1;
  })) << tree.Log();
}

TEST(Board, MissingDeviceFailsAfterThreeAttempts) {
  testsupport::AppTree tree;
  ::setenv("ZELVO_MCU_DEVICE", "/nonexistent/ttyX", 1);
  auto t0 = std::chrono::steady_clock::now();
  boardpeer::Module b("1.0");
  EXPECT_FALSE(b->ModuleInit());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_EQ(tree.CountLog(R"x(failed to open the "/nonexistent/ttyX:115200(none parity)" device: No such file or directory (ZELVO_MCU_DEVICE names the board's device, default /dev/ttymxc2)!!)x"), 3u);
  EXPECT_EQ(tree.CountLog("[error]: [MCUCtrlBoard] 打开与MCU控制板通信的串口失败: calling MCU_ComInit failed (-1)!!"), 1u)
      << tree.Log();
  EXPECT_FALSE(b->WriteDataToUart("x"));  // queues and writer stay usable
  EXPECT_EQ(ErrMCUComOpen.Message(), "打开与MCU控制板通信的串口失败");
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

  boardpeer::Module b;
  MCUData d = b->GetMCUData();
  EXPECT_EQ(d.Dver, "");
  EXPECT_EQ(d.Rcnt, 0);
}
