// What the board module shares with the modules that reach the board through it (the reporter):
// the queues they drain, the device's work states and the commands they may give the board.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/mcu_ctrl_board/board_data.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"

namespace mcu_ctrl_board {

struct PhotoRequest {};

// Told the HMI upgrade's result (none for success) on a task of its own; whatever else it needs
// it carries itself.
using HMIUpgradeDone = std::function<void(const core::Error& result)>;

// Marks results that mean the link to the board could not be (re)opened.
extern const core::Error ErrMCUComOpen;

struct BoardLink {
  core::Chan<mcu_ctrl_board::BoardData>& dataToMqtt;
  core::Chan<PhotoRequest>& requestPhoto;
  WorkStateMgr& workStates;
  std::function<core::Error(std::string_view data)> writeDataToUart;
  std::function<core::Error(const core::ContextPtr& ctx)> waitMCUUpgradeResult;
  std::function<core::Error(const std::string& path, HMIUpgradeDone done)> startHMIUpgrade;
};

}  // namespace mcu_ctrl_board
