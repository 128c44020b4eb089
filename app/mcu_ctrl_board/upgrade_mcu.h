// Firmware upgrade of the MCU control board: the link hands the line over to a YMODEM transfer
// of the file and is reopened afterwards. Also the pieces every firmware upgrade shares.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <chrono>
#include <string>
#include <string_view>

#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace mcu_ctrl_board {

// The result of the last MCU upgrade until somebody takes it; none means success.
extern core::Chan<core::Error> mcuUpgradeResultCh;

// "upgrade busy" while any upgrade runs; otherwise starts the upgrade task and returns at once.
// The file is deleted when the upgrade ends, whatever the result.
core::Error StartMCUUpgrade(const std::string& path);
// Keeps only the newest result.
void sendMCUUpgradeResult(const core::Error& result);
// The next result, or the context's error when it ends first (the result then stays queued).
core::Error WaitMCUUpgradeResult(const core::ContextPtr& ctx);

// Shared by the firmware upgrades.

// The size of a non-empty regular file (links followed), or why it cannot be an upgrade file.
core::Result<int64_t> checkUpgradeFile(const std::string& path);
// Sets WorkStateUpgrading in the same step as the busy check and runs task on a task of its own;
// task clears the bit when it ends.
core::Error startUpgradeTask(std::function<void()> task);
// Sound file of the voices directory.
std::string upgradeVoice(std::string_view name);
// The three warn lines that open an upgrade in the log; what is "MCU" or "HMI".
void logUpgradeStart(std::string_view what);
// The failure or success sound and line of an upgrade that began at start.
void logUpgradeEnd(std::string_view what, const core::Error& result, std::chrono::steady_clock::time_point start);
// Keeps the UART writer off the line; holds nothing before the module exists.
std::unique_lock<std::mutex> holdUartLine();

}  // namespace mcu_ctrl_board
