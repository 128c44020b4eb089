// The reporter against real brokers and the device-services simulator, fed through the board's
// queues as the board module fills them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/mqtt_reporter/reporter.h"
#include "tests/app/mqtt_reporter/broker.h"
#include "tests/app/mqtt_reporter/peers.h"
#include "tests/support/devsim.h"
#include "tests/support/stubs.h"
#include "tests/support/support.h"

namespace mqtttest {

inline const std::string kIMEI = "860000000000042";

class Reporter : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::Stubs::Get(); }

  // The options of the fixture's reporter: its tree, short pauses, exits recorded.
  mqtt_reporter::MQTTReporter::Options options() {
    using namespace std::chrono_literals;
    return {.dirs = tree_.dirs(), .reconnectWait = 200ms, .requestExit = [this](int status) { exits_.TrySend(status); }};
  }
  void start(const std::vector<ServerEntry>& servers, const std::string& imagServers = "[]",
             const std::string& upgrServers = "[]") {
    startWith(ServersJSON(servers, imagServers, upgrServers), options());
  }
  void startWith(const std::string& serversJSON, mqtt_reporter::MQTTReporter::Options opts) {
    testsupport::WriteFile(tree_.dirs().config + "/servers.json", serversJSON);
    reporter_ = std::make_unique<mqtt_reporter::MQTTReporter>(core::Background(), link(), sounds_, std::move(opts));
    ASSERT_TRUE(reporter_->ModuleInit());
  }
  mqtt_reporter::MQTTReporter* reporter() const { return reporter_.get(); }
  // A message from the board, as the board module queues it.
  void feed(const std::string& text) {
    ASSERT_TRUE(queue_.Send(core::Background(), mcu_ctrl_board::BoardData::Parse(text).value()));
  }

  std::string backfillFile() const { return mqtt_reporter::BackfillFilePath(tree_.dirs()); }
  // What the backfill store holds (backfill.json and its journal) as one compact array.
  std::string backfill() const { return StoredBackfill(backfillFile()); }
  // The store holding text as its file and nothing else.
  void storeBackfill(const std::string& text) const {
    std::filesystem::create_directories(tree_.base() + "/zelvo_history/data");
    testsupport::WriteFile(backfillFile(), text);
    std::filesystem::remove(mqtt_reporter::BackfillJournalPath(backfillFile()));
  }
  bool logged(const std::string& needle) const { return tree_.CountLog(needle) > 0; }
  static std::string pub(const std::string& prefix) { return prefix + "/pub/" + kIMEI; }
  static std::string history(const std::string& ext) { return R"({"cmd":"data-history","ext":)" + ext + "}"; }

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

  std::optional<testsupport::DevSim> devices_{std::in_place, std::vector<std::string>{"--imei", kIMEI}};
  testsupport::AppTree tree_;
  core::Chan<mcu_ctrl_board::BoardData> queue_{1};
  core::Chan<mcu_ctrl_board::PhotoRequest> photoRequests_{1};
  mcu_ctrl_board::WorkStateMgr workStates_;
  core::Chan<std::string> toBoard_{16};
  core::Chan<core::Error> mcuResults_{1};
  core::Chan<std::pair<std::string, mcu_ctrl_board::HMIUpgradeDone>> hmiStarts_{1};
  core::Chan<int> exits_{4};  // the statuses the reporter asked to end the program with
  utils::Sounds sounds_{tree_.dirs().Voices()};
  std::unique_ptr<mqtt_reporter::MQTTReporter> reporter_;
};

}  // namespace mqtttest
