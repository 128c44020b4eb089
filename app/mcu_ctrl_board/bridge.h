// The board module's side of the serial framing: open, close and write wrappers, and the error reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/mcu_ctrl_board/framing/mcu_ctrl_board.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace mcu_ctrl_board {

core::Error mcuCtrlBoard_ComInit(const mcu_handlers_t& handlers, const std::string& device);
core::Error mcuCtrlBoard_ComExit();
// The count written, or the failure.
core::Result<int> mcuCtrlBoard_Write(std::string_view data);

// The error reply {"error":"<text>"}; none for no error.
std::optional<std::string> errorToReply(const core::Error& err);

}  // namespace mcu_ctrl_board
