#include "app/mcu_ctrl_board/handlers.h"

namespace mcu_ctrl_board {

// The board's plain JSON messages are answered once their handling lands; until then nothing is
// answered (the framing has logged the message).
std::optional<std::string> processJson(std::string_view) { return std::nullopt; }

}  // namespace mcu_ctrl_board
