// The HMI firmware upgrade against a scripted board on a pty.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"
#include "tests/app/mcu_ctrl_board/board_peer.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using namespace mcu_ctrl_board;

namespace {

// The board's side of "upgradehmi": answers each call with what the script returns for it.
class HMIBoard {
 public:
  // Given the call's params and the bytes received so far, the result to answer with.
  using Script = std::function<std::string(const nlohmann::json& params, int64_t received)>;

  HMIBoard(boardpeer::BoardPty& pty, Script script) : pty_(pty), script_(std::move(script)) {
    th_ = std::thread([this] { loop(); });
  }
  ~HMIBoard() {
    stop_ = true;
    th_.join();
  }
  std::vector<nlohmann::json> Params() {
    std::lock_guard lk(mu_);
    return params_;
  }

 private:
  void loop() {
    int64_t received = 0;
    while (!stop_) {
      auto msg = pty_.ReadJson(50ms);
      if (!msg) continue;
      auto req = jsonrpc2::ParseRequest(*msg);
      if (!req || req->Method != "upgradehmi") continue;
      auto params = nlohmann::json::parse(req->Params.text);
      if (params.contains("hex_payload")) received += static_cast<int64_t>(params["hex_payload"].get<std::string>().size() / 2);
      {
        std::lock_guard lk(mu_);
        params_.push_back(params);
      }
      // A script's answer is the result, or a whole "error" member.
      std::string answer = script_(params, received);
      if (!answer.starts_with(R"("error")")) answer = R"("result":)" + answer;
      pty_.Write(R"({"jsonrpc":"2.0",)" + answer + R"(,"id":)" + std::to_string(*req->ID) + "}");
    }
  }

  boardpeer::BoardPty& pty_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<nlohmann::json> params_;
  std::thread th_;
};

std::string fileOf(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  data[0] = '\x0A';
  data[1] = '\xFF';
  return data;
}

std::string upperHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

class HMIUpgrade : public ::testing::Test {
 protected:
  // callTimeout: each call's wait for the board's answer.
  explicit HMIUpgrade(std::chrono::milliseconds callTimeout = Options{}.hmiCallTimeout)
      : module(withCallTimeout(boardpeer::Options(tree, pty), callTimeout), "1.0") {}
  static Options withCallTimeout(Options opts, std::chrono::milliseconds t) {
    opts.hmiCallTimeout = t;
    return opts;
  }
  void SetUp() override { ASSERT_TRUE(module->ModuleInit()); }
  void TearDown() override {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !module->WorkStates().Has(WorkStateUpgrading); }));
  }

  // Starts the upgrade of a file of `content` and waits for its result.
  core::Error Run(const std::string& content) {
    testsupport::WriteFile(file, content);
    core::Chan<core::Error> done(1);
    if (auto err = module->Upgrades().StartHMIUpgrade(file, [&done](const core::Error& result) { done.TrySend(result); })) return err;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 30s);
    auto result = done.Receive(ctx);
    cancel();
    if (!result) return core::Error::New("no completion notice");
    // The upgrade's end follows its notice: the file goes, then the state is cleared.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return !testsupport::Exists(file) && !module->WorkStates().Has(WorkStateUpgrading); }));
    return *result;
  }

  testsupport::Stubs& stubs = testsupport::Stubs::Get();
  testsupport::AppTree tree{"debug"};
  boardpeer::BoardPty pty{tree.base() + "/ttyMCU"};
  boardpeer::Module module;
  std::string file = tree.base() + "/var/HMIUpgrade.zip";
};

std::string progressOf(int64_t received, int64_t total) {
  return fmt::format(R"({{"received":{},"total":{},"progress":{}}})", received, total, received * 100 / total);
}

TEST_F(HMIUpgrade, FileGoesInHexPiecesWithProgress) {
  const std::string content = fileOf(2500);
  HMIBoard board(pty, [](const nlohmann::json& p, int64_t received) {
    return p.contains("fs") ? std::string(R"({"allow":true})") : progressOf(received, 2500);
  });
  // The busy check and the bit are one step: a second start right away is refused.
  testsupport::WriteFile(file, content);
  core::Chan<core::Error> done(1);
  ASSERT_FALSE(module->Upgrades().StartHMIUpgrade(file, [&done](const core::Error& r) { done.TrySend(r); }));
  EXPECT_EQ(module->Upgrades().StartHMIUpgrade(tree.base() + "/other").Message(), "upgrade busy");
  auto result = done.Receive(core::WithTimeout(core::Background(), 30s).first);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->Message();

  auto params = board.Params();
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0], nlohmann::json::parse(R"({"fs":2500})"));
  std::string hex;
  for (size_t i = 1; i < 4; ++i) hex += params[i]["hex_payload"].get<std::string>();
  EXPECT_EQ(params[1]["hex_payload"].get<std::string>().size(), 2048u);
  EXPECT_EQ(params[2]["hex_payload"].get<std::string>().size(), 2048u);
  EXPECT_EQ(params[3]["hex_payload"].get<std::string>().size(), 904u);
  EXPECT_EQ(hex.substr(0, 4), "0AFF");
  EXPECT_EQ(hex, upperHex(content));

  for (auto line : {"====[ HMI UPGRADE PROGRESS ]====: 40% (1024/2500)", "====[ HMI UPGRADE PROGRESS ]====: 81% (2048/2500)",
                    "====[ HMI UPGRADE PROGRESS ]====: 100% (2500/2500)",
                    "#############   HMI FIRMWARE UPGRADE START   #############",
                    "====[ HMI UPGRADE FILE ]====, file=", "====[ HMI UPGRADING... ]====",
                    "====[ HMI UPGRADE SUCCESS ]====, 用时: "}) {
    EXPECT_EQ(tree.CountLog(line), 1u) << line << "\n" << tree.Log();
  }
  EXPECT_EQ(tree.CountLog(std::string(58, '#')), 2u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !testsupport::Exists(file); }));
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto calls = stubs.Calls();
    return calls.find("voices/startupdate.wav") != std::string::npos &&
           calls.find("voices/updatesuccess.wav") != std::string::npos;
  })) << stubs.Calls();
}

TEST_F(HMIUpgrade, BoardRefusalAndCountMismatchEndIt) {
  struct Case {
    std::string name;
    HMIBoard::Script script;
    size_t calls;
    std::string error;
  } cases[] = {
      {"refused", [](const nlohmann::json&, int64_t) { return std::string(R"({"allow":false})"); }, 1,
       "控制板拒绝开始升级"},
      {"mismatch",
       [](const nlohmann::json& p, int64_t) {
         return p.contains("fs") ? std::string(R"({"allow":true})") : progressOf(1000, 2500);
       },
       2, "upgrade progress mismatch: sender=1024/2500 receiver=1000/2500"},
      {"wrong total",
       [](const nlohmann::json& p, int64_t received) {
         return p.contains("fs") ? std::string(R"({"allow":true})") : progressOf(received, 3000);
       },
       2, "upgrade progress mismatch: sender=1024/2500 receiver=1024/3000"},
      {"bad answer", [](const nlohmann::json&, int64_t) { return std::string(R"({"allow":"yes"})"); }, 1,
       "json: cannot unmarshal string into field hmiStartResult.allow of type bool"},
      // The board's own reason, not a decoding error.
      {"start error",
       [](const nlohmann::json&, int64_t) { return std::string(R"("error":{"code":-32001,"message":"电量不足"})"); },
       1, "控制板拒绝开始升级: -32001 电量不足"},
      {"piece error",
       [](const nlohmann::json& p, int64_t) {
         return p.contains("fs") ? std::string(R"({"allow":true})")
                                 : std::string(R"("error":{"code":3,"message":"flash write failed"})");
       },
       2, "控制板拒绝升级数据: 3 flash write failed"},
  };
  for (auto& c : cases) {
    HMIBoard board(pty, c.script);
    EXPECT_EQ(Run(fileOf(2500)).Message(), c.error) << c.name;
    EXPECT_EQ(board.Params().size(), c.calls) << c.name;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !module->WorkStates().Has(WorkStateUpgrading); }));
  }
  EXPECT_EQ(tree.CountLog("!!!![ HMI UPGRADE FAILED ]!!!!, 控制板拒绝开始升级"), 2u) << tree.Log();
  EXPECT_EQ(tree.CountLog("!!!![ HMI UPGRADE FAILED ]!!!!, 控制板拒绝开始升级: -32001 电量不足"), 1u);
}

// Nothing answers: the first call times out, after the call time-out the module was given.
class HMIUpgradeSilentBoard : public HMIUpgrade {
 protected:
  HMIUpgradeSilentBoard() : HMIUpgrade(300ms) {}
};

TEST_F(HMIUpgradeSilentBoard, TheFirstCallTimesOut) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Run(fileOf(10)).Message().ends_with(" timed out after 300ms"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(HMIUpgrade, BadFiles) {
  EXPECT_EQ(Run("").Message(), "升级文件为空: " + file);
  const std::string dir = tree.base() + "/var/adir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  core::Chan<core::Error> done(1);
  ASSERT_FALSE(module->Upgrades().StartHMIUpgrade(dir, [&done](const core::Error& r) { done.TrySend(r); }));
  auto result = done.Receive(core::WithTimeout(core::Background(), 30s).first);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Message(), "升级文件无效: " + dir);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !module->WorkStates().Has(WorkStateUpgrading); }));
  EXPECT_TRUE(testsupport::Exists(dir));  // only files are deleted
}

}  // namespace
