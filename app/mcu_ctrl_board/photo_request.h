// What the board module queues for the reporter's image worker when the board asks for a photo.
#pragma once

namespace mcu_ctrl_board {

struct PhotoRequest {};

}  // namespace mcu_ctrl_board
