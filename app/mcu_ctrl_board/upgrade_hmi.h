// Firmware upgrade of the HMI touch panel behind the board: the file goes to the board in
// "upgradehmi" calls over the open link, 1024 bytes a call.
#pragma once

#include <functional>
#include <string>

#include "rtu_linux_modules/core/error.h"

namespace mcu_ctrl_board {

// Told the upgrade's result (none for success) on a task of its own; whatever else it needs it
// carries itself.
using HMIUpgradeDone = std::function<void(const core::Error& result)>;

// "upgrade busy" while any upgrade runs; otherwise starts the upgrade task and returns at once.
// The file is deleted when the upgrade ends, whatever the result.
core::Error StartHMIUpgrade(const std::string& path, HMIUpgradeDone done = nullptr);

// The two steps of the task: announce the size and get the board's permission, then send the pieces.
core::Error startHMIUpgrade(const std::string& path);
core::Error sendFilePackets(const std::string& path);

}  // namespace mcu_ctrl_board
