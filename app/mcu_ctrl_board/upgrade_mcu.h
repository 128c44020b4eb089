// What the firmware upgrades share: the file check and the lines that open an upgrade in the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtu_linux_modules/core/result.h"

namespace mcu_ctrl_board {

// The size of a non-empty regular file (links followed), or why it cannot be an upgrade file.
core::Result<int64_t> checkUpgradeFile(const std::string& path);
// The three warn lines that open an upgrade in the log; what is "MCU" or "HMI".
void logUpgradeStart(std::string_view what);

}  // namespace mcu_ctrl_board
