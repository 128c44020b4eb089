#include "app/mcu_ctrl_board/board_link.h"

namespace mcu_ctrl_board {

const core::Error ErrMCUComOpen = core::Error::New("打开与MCU控制板通信的串口失败");

}  // namespace mcu_ctrl_board
