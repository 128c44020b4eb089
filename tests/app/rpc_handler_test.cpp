// The local API's "core.*" methods against a board module of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/rpc_handler.h"
#include "app/upgrade/signature.h"
#include "app/utils/safetime.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"
#include "tests/app/mcu_ctrl_board/board_peer.h"
#include "tests/support/signing.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

constexpr const char* kNoParams = "";
const std::string noFile = std::strerror(ENOENT);

// A point in local time.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class CoreMethodsTest : public ::testing::Test {
 protected:
  // The upgrade-result waiters end with the stop signal; the methods' end joins them.
  ~CoreMethodsTest() override { cancel_(); }

  // The compact reply to a request with id 1; params "" means none.
  std::string call(const std::string& method, const std::string& params) {
    jsonrpc2::Request req{.JSONRPC = "2.0", .Method = method, .Params = rawjson::RawJSON(params), .ID = 1};
    auto it = methods_.find(method);
    if (it == methods_.end()) return "no such method";
    auto resp = it->second(ctx_, req);
    if (!resp) return "no response";
    return resp->String().value_or("unprintable");
  }
  static std::string ok(const std::string& result) { return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})"; }
  static std::string fail(int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":1})";
  }
  nlohmann::json runStatus() {
    auto reply = nlohmann::json::parse(call("core.getRunStatus", kNoParams));
    return reply.at("result");
  }
  std::optional<std::string> queuedForBoard() { return module_->Queues().DataToUartCh().TryReceive(); }

  testsupport::Stubs& stubs_ = testsupport::Stubs::Get();  // no sound reaches a real player
  testsupport::AppTree tree_;
  std::string serversFile_ = baseapp::JoinPath(tree_.dirs().config, "servers.json");
  std::string rbl_ = baseapp::JoinPath(tree_.dirs().var, "MCUUpgrade.rbl");
  boardpeer::Module module_{boardpeer::Options(tree_)};
  utils::SafeTime dataOK_, photoOK_;
  std::pair<core::ContextPtr, core::CancelFunc> stop_ = core::WithCancel(core::Background());
  core::ContextPtr ctx_ = stop_.first;
  core::CancelFunc cancel_ = stop_.second;
  std::atomic<int> linkLost_{0};
  app::CoreMethods core_{app::CoreDeps{
      .name = "NIVARA_APP",
      .board = *module_,
      .dataReportOKTime = dataOK_,
      .photoUploadOKTime = photoOK_,
      .serversFile = serversFile_,
      .varDir = tree_.dirs().var,
      .upgradeKey = upgrade::SigningKeyPath(tree_.dirs().config),
      .stop = ctx_,
      .linkLost = [this] { ++linkLost_; },
  }};
  jsonrpc2::MethodMap methods_ = core_.Methods();
};

TEST_F(CoreMethodsTest, ServerConfigIsWrittenAsReceivedAndReadBackCompact) {
  const std::string cfg = "{ \"mqttServers\": [ {\"name\": \"A\", \"qos\": 1} ],\n  \"extra\": {\"kept\": true} }";
  EXPECT_EQ(call("core.setServerCfg", cfg), ok(R"("success")"));
  EXPECT_EQ(ReadFile(serversFile_), cfg);
  EXPECT_EQ(call("core.getServerCfg", kNoParams),
            ok(R"({"mqttServers":[{"name":"A","qos":1}],"extra":{"kept":true}})"));
}

TEST_F(CoreMethodsTest, NonConfigurationsNeverReplaceTheFile) {
  const std::string before = R"({"mqttServers":[]})";
  WriteFile(serversFile_, before);
  EXPECT_EQ(call("core.setServerCfg", R"({"mqttServers":5})"),
            fail(-32602, "json: cannot unmarshal number into field ConfigFile.mqttServers of type []MQTTServer"));
  for (const char* params : {"null", "[]", "\"x\"", "7", kNoParams, R"({"imagServers":[{"enable":"yes"}]})"}) {
    auto reply = nlohmann::json::parse(call("core.setServerCfg", params));
    EXPECT_EQ(reply["error"]["code"], -32602) << params;
    EXPECT_NE(reply["error"]["message"], "") << params;
  }
  EXPECT_EQ(ReadFile(serversFile_), before);
}

TEST_F(CoreMethodsTest, ServerConfigThatCannotBeReadIsAnInternalError) {
  EXPECT_EQ(call("core.getServerCfg", kNoParams), fail(-32603, "open " + serversFile_ + ": " + noFile));
  WriteFile(serversFile_, R"({"mqttServers":[})");
  EXPECT_EQ(call("core.getServerCfg", kNoParams), fail(-32603, "invalid character '}' looking for beginning of value"));
  WriteFile(serversFile_, "{} {}");
  EXPECT_EQ(nlohmann::json::parse(call("core.getServerCfg", kNoParams))["error"]["code"], -32603);
}

// What both upgrade methods refuse before anything is moved or started.
TEST_F(CoreMethodsTest, UpgradeFilesThatCannotBeUsedAreRefused) {
  const std::string dir = tree_.base() + "/adir";
  std::filesystem::create_directory(dir);
  struct Case {
    std::string params;
    std::string reply;
  };
  const Case cases[] = {
      {kNoParams, fail(-32602, "unexpected end of JSON input")},
      {R"({"filePath":5})", fail(-32602, "json: cannot unmarshal number into field UpgradeParams.filePath of type string")},
      {R"(["x"])", fail(-32602, "json: cannot unmarshal array into value of type UpgradeParams")},
      {R"({"filePath":""})", fail(-32603, "stat : " + noFile)},
      {"null", fail(-32603, "stat : " + noFile)},
      {R"({"filePath":"/nonexistent/fw"})", fail(-32603, "stat /nonexistent/fw: " + noFile)},
      {R"({"FILEPATH":")" + dir + R"("})", fail(-32603, "升级文件无效: " + dir)},
      {R"({"filePath":"/dev/zero"})", fail(-32603, "升级文件无效: /dev/zero")},
  };
  for (const char* method : {"core.doHMIUpgrade", "core.doMCUUpgrade"}) {
    for (const auto& c : cases) EXPECT_EQ(call(method, c.params), c.reply) << method << " " << c.params;
  }
  EXPECT_FALSE(Exists(rbl_));
  EXPECT_FALSE(queuedForBoard());
  EXPECT_FALSE(module_->WorkStates().Has(mcu_ctrl_board::WorkStateUpgrading));
}

TEST_F(CoreMethodsTest, UpgradesAreRefusedWhileOneRuns) {
  const std::string file = tree_.base() + "/fw.bin";
  WriteFile(file, "firmware");
  module_->WorkStates().Add(mcu_ctrl_board::WorkStateUpgrading);
  EXPECT_EQ(call("core.doHMIUpgrade", R"({"filePath":")" + file + R"("})"), fail(-32603, "upgrade busy"));
  // The running upgrade may be sending the very file a move would overwrite.
  WriteFile(rbl_, "being sent");
  EXPECT_EQ(call("core.doMCUUpgrade", R"({"filePath":")" + file + R"("})"), fail(-32603, "upgrade busy"));
  EXPECT_EQ(ReadFile(rbl_), "being sent");
  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE(queuedForBoard());
}

TEST_F(CoreMethodsTest, EmptyHMIFileIsRefused) {
  const std::string file = tree_.base() + "/empty.zip";
  WriteFile(file, "");
  EXPECT_EQ(call("core.doHMIUpgrade", R"({"filePath":")" + file + R"("})"), fail(-32603, "升级文件为空: " + file));
  EXPECT_FALSE(module_->WorkStates().Has(mcu_ctrl_board::WorkStateUpgrading));
}

TEST_F(CoreMethodsTest, MCUFirmwareIsMovedAndTheBoardToldToUpdate) {
  const std::string file = tree_.base() + "/new.rbl";
  WriteFile(file, "firmware bytes");
  WriteFile(rbl_, "an older firmware, longer than the new one");
  EXPECT_EQ(call("core.doMCUUpgrade", R"({"filePath":")" + file + R"("})"), ok(R"("success")"));
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(ReadFile(rbl_), "firmware bytes");
  EXPECT_EQ(queuedForBoard(), R"({"cmd":"update"})");

  // The waiter ends the process only for a link that cannot be reopened.
  const core::Error& comOpen = mcu_ctrl_board::ErrMCUComOpen;
  module_->Upgrades().MCUResults().Send(core::Wrapf(comOpen, "{}: open failed", comOpen));
  ASSERT_TRUE(WaitUntil([&] { return linkLost_ == 1; }));
  EXPECT_EQ(tree_.CountLog("[error]: [NIVARA_APP] 打开与MCU控制板通信的串口失败: open failed!!"), 1u) << tree_.Log();
}

TEST_F(CoreMethodsTest, EmptyMCUFileIsMovedButNotAnnounced) {
  const std::string file = tree_.base() + "/empty.rbl";
  WriteFile(file, "");
  EXPECT_EQ(call("core.doMCUUpgrade", R"({"filePath":")" + file + R"("})"), fail(-32603, "升级文件为空: " + rbl_));
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(Exists(rbl_));
  EXPECT_FALSE(queuedForBoard());
}

// With the key configured, a firmware needs its signature beside the named file.
TEST_F(CoreMethodsTest, WithAKeyOnlyFirmwareItsSignatureMatchesGoesOn) {
  testsupport::SigningKey key, other;
  WriteFile(upgrade::SigningKeyPath(tree_.dirs().config), key.PublicKey());
  const std::string file = tree_.base() + "/fw.bin", firmware = "firmware bytes";
  const std::string hmiCopy = baseapp::JoinPath(tree_.dirs().var, "HMIUpgrade.zip");
  struct Case {
    std::string name;
    std::function<void()> sign;
    std::string refusal;  // "" for a firmware that goes on
  };
  const std::vector<Case> cases = {
      {"signed", [&] { key.Sign(file); }, ""},
      {"unsigned", [] {}, "signature missing"},
      {"signed by another key", [&] { other.Sign(file); }, "signature does not match"},
      {"changed after signing", [&] { key.Sign(file); WriteFile(file, "firmware byteS"); }, "signature does not match"},
  };
  for (const char* method : {"core.doMCUUpgrade", "core.doHMIUpgrade"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      WriteFile(file, firmware);
      c.sign();
      const std::string reply = call(method, R"({"filePath":")" + file + R"("})");
      EXPECT_FALSE(Exists(file + ".sig"));
      if (!c.refusal.empty()) {
        EXPECT_EQ(reply, fail(-32603, c.refusal));
        EXPECT_FALSE(Exists(file));
        EXPECT_FALSE(Exists(rbl_));
        EXPECT_FALSE(Exists(hmiCopy));
        EXPECT_FALSE(queuedForBoard());
        EXPECT_FALSE(module_->WorkStates().Has(mcu_ctrl_board::WorkStateUpgrading));
        continue;
      }
      EXPECT_EQ(reply, ok(R"("success")"));
      if (std::string(method) == "core.doMCUUpgrade") {
        EXPECT_EQ(ReadFile(rbl_), firmware);
        EXPECT_EQ(queuedForBoard(), R"({"cmd":"update"})");
        std::filesystem::remove(rbl_);
      } else {
        // Started from a copy of its own: without a board link it ends at its first call, and
        // takes the copy with it.
        EXPECT_FALSE(Exists(file));
        EXPECT_TRUE(WaitUntil([&] { return !module_->WorkStates().Has(mcu_ctrl_board::WorkStateUpgrading); }));
        EXPECT_TRUE(WaitUntil([&] { return !Exists(hmiCopy); }));
      }
    }
  }
  // A running upgrade may be sending the very copy another would overwrite.
  module_->WorkStates().Add(mcu_ctrl_board::WorkStateUpgrading);
  WriteFile(hmiCopy, "being sent");
  WriteFile(file, firmware);
  key.Sign(file);
  EXPECT_EQ(call("core.doHMIUpgrade", R"({"filePath":")" + file + R"("})"), fail(-32603, "upgrade busy"));
  EXPECT_EQ(ReadFile(hmiCopy), "being sent");
}

TEST_F(CoreMethodsTest, DataForTheBoardIsQueuedAsReceived) {
  EXPECT_EQ(call("core.writeMCUData", R"({"cmd": "getinfo" , "n":1.50})"), ok(R"("success")"));
  EXPECT_EQ(queuedForBoard(), R"({"cmd": "getinfo" , "n":1.50})");
  EXPECT_EQ(call("core.writeMCUData", "7"), ok(R"("success")"));
  EXPECT_EQ(queuedForBoard(), "7");
  EXPECT_EQ(call("core.writeMCUData", kNoParams), fail(-32603, "data is empty"));
  EXPECT_FALSE(queuedForBoard());
}

TEST_F(CoreMethodsTest, RunStatusBeforeAnyReport) {
  EXPECT_EQ(call("core.getRunStatus", kNoParams),
            ok(R"({"mcuLastActiveTime":"--","dataReportOKTime":"--","photoUploadOKTime":"--","firmwareVersion":"",)"
               R"("workMode":"--","upds":"--","dnds":"--","hs":"--","tps":"--","rps":"--","lps":"--",)"
               R"("batStatus":"--","ws":"--","st":"","et":"","stamp":"--"})"));
}

TEST_F(CoreMethodsTest, RunStatusOfAReport) {
  dataOK_.Set(localTime(2026, 3, 4, 5, 6, 7));
  photoOK_.Set(localTime(2026, 12, 31, 23, 59, 59));
  ASSERT_FALSE(module_->Messages().HandleJson(
      R"({"cmd":"data","ext":{"dtype":"3","dver":"2.1.7","ts":"1","upds":"0","dnds":"1","hs":"0","tps":"1","rps":"0",)"
      R"("lps":"1","batStatus":"1","ws":"0","st":"18:00","et":"06:00","stamp":"20261215083009"}})"));
  auto reply = call("core.getRunStatus", kNoParams);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply, m, std::regex(R"re(.*"mcuLastActiveTime":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)",.*)re"))) << reply;
  EXPECT_EQ(reply, ok(R"({"mcuLastActiveTime":")" + m[1].str() +
                      R"(","dataReportOKTime":"2026-03-04 05:06:07","photoUploadOKTime":"2026-12-31 23:59:59",)"
                      R"("firmwareVersion":"2.1.7","workMode":"时控","upds":"关闭","dnds":"打开","hs":"停止","tps":"温控",)"
                      R"("rps":"正常","lps":"光控","batStatus":"欠压","ws":"待机","st":"18:00","et":"06:00",)"
                      R"("stamp":"2026-12-15 08:30:09"})"));
}

TEST_F(CoreMethodsTest, WordTables) {
  struct Row {
    const char* key;
    const char* off;
    const char* on;
  };
  const Row rows[] = {{"ts", "光控", "时控"},   {"upds", "关闭", "打开"},      {"dnds", "关闭", "打开"},
                      {"hs", "停止", "开启"},   {"tps", "正常", "温控"},       {"rps", "正常", "雨控"},
                      {"lps", "正常", "光控"},  {"batStatus", "正常", "欠压"}, {"ws", "待机", "工作"}};
  for (const auto& row : rows) {
    const std::string field = std::string(row.key) == "ts" ? "workMode" : row.key;
    for (auto [code, word] : {std::pair<std::string, std::string>{"0", row.off}, {"1", row.on}, {"2", "--"},
                              {"", "--"}, {" 1", "--"}, {"01", "--"}}) {
      ASSERT_FALSE(module_->Messages().HandleJson(R"({"cmd":"data","ext":{"dtype":"3",")" + std::string(row.key) + R"(":")" + code + R"("}})"));
      EXPECT_EQ(runStatus()[field], word) << row.key << "=" << code;
    }
  }
}

TEST_F(CoreMethodsTest, StampIsShownOnlyWhenItIsAValidFourteenDigitTime) {
  const std::pair<std::string, std::string> cases[] = {
      {"20261215083009", "2026-12-15 08:30:09"},
      {"20240229000000", "2024-02-29 00:00:00"},  // a leap day
      {"2026121508300", "--"},                    // 13 bytes
      {"202612150830090", "--"},                  // 15 bytes
      {"1765790000", "--"},                       // seconds since the epoch
      {"20261315083009", "--"},                   // month 13
      {"20261200083009", "--"},                   // month 0
      {"20250229000000", "--"},                   // no leap day that year
      {"20261231240000", "--"},                   // hour 24
      {"20261231235960", "--"},                   // second 60
      {"2026-12-15 08:3", "--"},
      {"+2026121508300", "--"},
      {"", "--"},
  };
  for (const auto& [stamp, text] : cases) {
    ASSERT_FALSE(module_->Messages().HandleJson(R"({"cmd":"data","ext":{"dtype":"3","stamp":")" + stamp + R"("}})"));
    EXPECT_EQ(runStatus()["stamp"], text) << stamp;
  }
}

// A running upgrade: the board is asked whether the HMI may take it.
TEST(CoreMethodsHMI, UpgradeStartsAndRunsInTheBackground) {
  testsupport::Stubs::Get();  // no sound reaches a real player
  testsupport::AppTree tree;
  boardpeer::BoardPty pty(tree.base() + "/tty");
  boardpeer::Module module(boardpeer::Options(tree, pty));
  ASSERT_TRUE(module->ModuleInit());
  utils::SafeTime dataOK, photoOK;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  app::CoreMethods core(app::CoreDeps{.name = "NIVARA_APP", .board = *module, .dataReportOKTime = dataOK,
                                     .photoUploadOKTime = photoOK, .serversFile = tree.base() + "/servers.json",
                                     .varDir = tree.dirs().var, .upgradeKey = tree.base() + "/no.pub", .stop = ctx, .linkLost = [] { ADD_FAILURE(); }});
  const std::string file = tree.base() + "/hmi.zip";
  WriteFile(file, "hmi firmware");
  jsonrpc2::Request req{.JSONRPC = "2.0", .Method = "core.doHMIUpgrade",
                        .Params = rawjson::RawJSON(R"({"filePath":")" + file + R"("})"), .ID = 9};
  auto resp = core.Methods().at("core.doHMIUpgrade")(ctx, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->String().value_or(""), R"({"jsonrpc":"2.0","result":"success","id":9})");

  auto asked = pty.ReadJson();
  ASSERT_TRUE(asked);
  auto call = jsonrpc2::ParseRequest(*asked);
  ASSERT_TRUE(call) << *asked;
  EXPECT_EQ(call->Method, "upgradehmi");
  pty.Write(R"({"jsonrpc":"2.0","result":{"allow":false},"id":)" + std::to_string(call->ID.value_or(0)) + "}");
  EXPECT_TRUE(WaitUntil([&] { return !module->WorkStates().Has(mcu_ctrl_board::WorkStateUpgrading); }));
  cancel();
}

}  // namespace
