// The board module's side of the serial framing: open, close and write wrappers, the message
// handlers the framing calls on the receive thread, and the error reply.
#pragma once

#include <string_view>

#include "app/mcu_ctrl_board/framing/handlers_c.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace mcu_ctrl_board {

core::Error mcuCtrlBoard_ComInit();
core::Error mcuCtrlBoard_ComExit();
// Closes and opens the link, up to three attempts one second apart; the last open error when all fail.
core::Error reopenLink();
// The count written, or the failure.
core::Result<int> mcuCtrlBoard_Write(std::string_view data);

// The error reply {"error":"<text>"} allocated with malloc for the framing to send and free; null for no error.
char* errorToReply(const core::Error& err);

}  // namespace mcu_ctrl_board
