// The module's three queues: the board's messages for the reporter, data for the board and the
// board's photo requests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/mcu_ctrl_board/board_data.h"
#include "app/mcu_ctrl_board/board_link.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/error.h"

namespace mcu_ctrl_board {

class BoardQueues {
 public:
  // Queue a copy; a full queue drops its oldest entry so the newest data wins.
  core::Error WriteDataToMqtt(BoardData data);
  core::Error WriteDataToUart(std::string_view data);
  // A full queue drops the new request.
  core::Error RequestPhoto();
  // Where a message goes that the full DataToMqtt queue drops, so that no report is lost with it.
  // Once this returns, the previous sink is no longer called.
  void SetDroppedDataSink(std::function<void(BoardData)> sink);

  // Board messages for the reporter, data the UART writer takes to the board, photo requests.
  core::Chan<BoardData>& DataToMqttCh() { return dataToMqttCh_; }
  core::Chan<std::string>& DataToUartCh() { return dataToUartCh_; }
  core::Chan<PhotoRequest>& RequestPhotoCh() { return requestPhotoCh_; }

 private:
  core::Chan<BoardData> dataToMqttCh_{1};
  core::Chan<std::string> dataToUartCh_{1};
  core::Chan<PhotoRequest> requestPhotoCh_{1};
  std::mutex droppedSinkMu_;  // over droppedSink_ and its calls
  std::function<void(BoardData)> droppedSink_;
};

}  // namespace mcu_ctrl_board
