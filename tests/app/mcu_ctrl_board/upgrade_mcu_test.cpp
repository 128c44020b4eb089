// The MCU firmware upgrade: the link hands the line to a YMODEM transfer (lrzsz's rb as the boot
// loader) and comes back; results, busy refusal, files and the work state.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/upgrades.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "tests/app/mcu_ctrl_board/board_peer.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using namespace mcu_ctrl_board;

namespace {

// The boot loader: lrzsz's rb on a pair of named pipes (a pty would let its last ACK be flushed
// away as it exits), joined to the board's end of the line while the link has let go of it.
class BootLoader {
 public:
  BootLoader(const std::string& dir, int line) : line_(line) {
    const std::string in = dir + "/rb.in", out = dir + "/rb.out";
    if (::mkfifo(in.c_str(), 0600) != 0 || ::mkfifo(out.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Read-write opens of a FIFO do not wait for the other end.
    toRb_ = ::open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    fromRb_ = ::open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    testsupport::Process::Options opt;
    opt.argv = {"/bin/sh", "-c", "exec rb -q < rb.in > rb.out"};
    opt.cwd = dir;
    opt.stderrPath = dir + "/rb.err";
    rb_ = std::make_unique<testsupport::Process>(opt);
    th_ = std::thread([this] { loop(); });
  }
  ~BootLoader() {
    stop_ = true;
    th_.join();
    rb_.reset();
    ::close(toRb_);
    ::close(fromRb_);
  }
  int Wait() { return rb_->Wait(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p[2] = {{line_, POLLIN, 0}, {fromRb_, POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      bool moved = false;
      moved |= (p[0].revents & POLLIN) && copy(line_, toRb_);
      moved |= (p[1].revents & POLLIN) && copy(fromRb_, line_);
      if (!moved) std::this_thread::sleep_for(2ms);  // the line's slave is closed between link and sender
    }
  }
  bool copy(int from, int to) {
    char buf[4096];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n && !stop_;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w > 0) off += w;
      else if (errno == EAGAIN || errno == EINTR) std::this_thread::sleep_for(1ms);
      else break;
    }
    return true;
  }

  int line_;
  int toRb_ = -1, fromRb_ = -1;
  std::unique_ptr<testsupport::Process> rb_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

class MCUUpgrade : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module->ModuleInit()); }
  void TearDown() override {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !module->WorkStates().Has(WorkStateUpgrading); }));
  }

  // The link answers the board again.
  void ExpectLinkBack() {
    pty.Write(R"({"jsonrpc":"2.0","method":"echo","params":"back","id":1})");
    EXPECT_EQ(pty.ReadJson(), R"({"jsonrpc":"2.0","result":"back","id":1})");
  }

  core::Error Wait(std::chrono::seconds bound) {
    return module->Upgrades().WaitMCUUpgradeResult(core::WithTimeout(core::Background(), bound).first);
  }

  testsupport::Stubs& stubs = testsupport::Stubs::Get();
  testsupport::AppTree tree;
  boardpeer::BoardPty pty{tree.base() + "/ttyMCU"};
  boardpeer::Module module{boardpeer::Options(tree, pty), "1.0"};
  std::string file = tree.base() + "/var/MCUUpgrade.rbl";
};

std::string firmware(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return data;
}

TEST_F(MCUUpgrade, FileGoesToTheBootLoaderAndTheLinkComesBack) {
  const std::string recvDir = tree.base() + "/loader";
  ASSERT_EQ(::mkdir(recvDir.c_str(), 0755), 0);

  const std::string content = firmware(3000);
  testsupport::WriteFile(file, content);
  auto waiter = std::async(std::launch::async, [this] { return Wait(180s); });
  ASSERT_FALSE(module->Upgrades().StartMCUUpgrade(file));
  EXPECT_EQ(module->Upgrades().StartMCUUpgrade(file).Message(), "upgrade busy");

  ASSERT_TRUE(testsupport::WaitUntil([&] { return tree.CountLog("====[ MCU UPGRADING... ]====") == 1; })) << tree.Log();
  {
    BootLoader loader(recvDir, pty.master());
    ASSERT_EQ(waiter.wait_for(180s), std::future_status::ready);
    core::Error result = waiter.get();
    EXPECT_FALSE(result) << result.Message() << "\n" << tree.Log();
    EXPECT_EQ(loader.Wait(), 0) << testsupport::ReadFile(recvDir + "/rb.err");
  }
  EXPECT_EQ(testsupport::ReadFile(recvDir + "/MCUUpgrade.rbl"), content);
  EXPECT_FALSE(testsupport::Exists(file));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !module->WorkStates().Has(WorkStateUpgrading); }));
  ExpectLinkBack();

  for (auto line : {"#############   MCU FIRMWARE UPGRADE START   #############",
                    "====[ MCU UPGRADE FILE ]====, file=", "====[ MCU UPGRADE SUCCESS ]====, 用时: "}) {
    EXPECT_EQ(tree.CountLog(line), 1u) << line << "\n" << tree.Log();
  }
  EXPECT_EQ(tree.CountLog("size=3000Bytes"), 1u);
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto calls = stubs.Calls();
    return calls.find("voices/startupdate.wav") != std::string::npos &&
           calls.find("voices/updatesuccess.wav") != std::string::npos;
  })) << stubs.Calls();
}

TEST_F(MCUUpgrade, LinkThatCannotBeReopenedIsReportedAsSuch) {
  testsupport::WriteFile(file, firmware(100));
  ASSERT_FALSE(module->Upgrades().StartMCUUpgrade(file));
  // The open link keeps its descriptor; neither the sender nor the reopening finds the device.
  ASSERT_EQ(::unlink(pty.link().c_str()), 0);
  core::Error result = Wait(60s);
  EXPECT_TRUE(core::Is(result, ErrMCUComOpen));
  EXPECT_EQ(result.Message(),
            "MCU升级文件发送失败, written=-5Bytes, expect=100Bytes\n"
            "打开与MCU控制板通信的串口失败: calling MCU_ComInit failed (-1)");
  EXPECT_EQ(tree.CountLog("!!!![ MCU UPGRADE FAILED ]!!!!, MCU升级文件发送失败, written=-5Bytes, expect=100Bytes"), 1u)
      << tree.Log();
  EXPECT_FALSE(testsupport::Exists(file));
}

TEST_F(MCUUpgrade, EmptyFileFailsAndTheLinkRestarts) {
  testsupport::WriteFile(file, "");
  ASSERT_FALSE(module->Upgrades().StartMCUUpgrade(file));
  core::Error result = Wait(60s);
  EXPECT_EQ(result.Message(), "升级文件为空: " + file);
  EXPECT_FALSE(core::Is(result, ErrMCUComOpen));
  EXPECT_FALSE(testsupport::Exists(file));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !module->WorkStates().Has(WorkStateUpgrading); }));
  ExpectLinkBack();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return stubs.Calls().find("voices/updatefailed.wav") != std::string::npos; }))
      << stubs.Calls();
}

TEST(MCUUpgradeResult, OnlyTheNewestResultWaits) {
  UpgradeResults results;
  // A waiter whose context ends first gets the context's error and takes nothing.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_EQ(results.Wait(ctx).Message(), "context canceled");
  later.join();

  results.Send(core::Error::New("first"));
  results.Send(core::Error());
  EXPECT_FALSE(results.Wait(core::Background()));  // the second, a success
  EXPECT_EQ(results.Wait(core::WithTimeout(core::Background(), 100ms).first).Message(), "context deadline exceeded");
}

}  // namespace
