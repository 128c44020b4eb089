// The firmware upgrades of the MCU (YMODEM over the board's serial device, with the link closed)
// and of the HMI (JSON-RPC calls through the open link). Either holds the line for its whole run
// and sets the upgrading work state; one runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/mcu_ctrl_board/board_link.h"
#include "app/utils/sounds.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/tasks.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

class RPC2Exchange;
class SerialLink;
class WorkStateMgr;

// The size of a non-empty regular file (links followed), or why it cannot be an upgrade file.
core::Result<int64_t> checkUpgradeFile(const std::string& path);

// The MCU upgrades' results, for whoever waits for them; only the newest waits.
class UpgradeResults {
 public:
  void Send(const core::Error& result);
  // The next result, or the context's error when it ends first (the result then stays).
  core::Error Wait(const core::ContextPtr& ctx);

 private:
  core::Chan<core::Error> ch_{1};
};

class FirmwareUpgrades {
 public:
  struct Parts {
    std::string device;  // the board's serial device, for the YMODEM sender
    std::chrono::milliseconds reopenRetryPause;
    std::chrono::milliseconds hmiCallTimeout;  // each "upgradehmi" call's wait for the answer
    SerialLink& link;
    RPC2Exchange& rpc2;
    WorkStateMgr& workStates;
    utils::Sounds& sounds;
    core::TaskGroup& tasks;  // runs the upgrades and the HMI completion notices
    core::ContextPtr ctx;    // the stop: ends a firmware transfer
  };
  explicit FirmwareUpgrades(Parts parts) : p_(std::move(parts)) {}
  FirmwareUpgrades(const FirmwareUpgrades&) = delete;
  FirmwareUpgrades& operator=(const FirmwareUpgrades&) = delete;

  // "upgrade busy" while any upgrade runs; otherwise starts the upgrade task and returns at once.
  // The file is deleted when the upgrade ends, whatever the result.
  core::Error StartMCUUpgrade(const std::string& path);
  core::Error StartHMIUpgrade(const std::string& path, HMIUpgradeDone done = nullptr);
  // The next MCU upgrade result, or the context's error when it ends first (the result then stays).
  core::Error WaitMCUUpgradeResult(const core::ContextPtr& ctx) { return mcuResults_.Wait(ctx); }
  UpgradeResults& MCUResults() { return mcuResults_; }

 private:
  core::Error startUpgradeTask(std::function<void()> task);
  core::Error runMCUUpgrade(const std::string& path);
  core::Error transferMCUFirmware(const std::string& path);
  void sendMCUUpgradeResult(const core::Error& result) { mcuResults_.Send(result); }
  void runHMIUpgrade(const std::string& path, const HMIUpgradeDone& done);
  core::Error startHMIUpgrade(const std::string& path);
  core::Error sendFilePackets(const std::string& path);
  core::Result<rawjson::RawJSON> callHMI(const nlohmann::ordered_json& params, std::string_view refusal);
  // The warn lines that open an upgrade in the log, and the sound and line that end it; what is
  // "MCU" or "HMI".
  static void logUpgradeStart(std::string_view what);
  void logUpgradeEnd(std::string_view what, const core::Error& result, std::chrono::steady_clock::time_point start);

  Parts p_;
  UpgradeResults mcuResults_;
};

}  // namespace mcu_ctrl_board
