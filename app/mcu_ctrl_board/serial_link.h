// The link to the board: the framing on the board's serial device, whose messages go to the
// module's handlers, and the UART writer that takes the queued data to the board.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rtu_linux_modules/baseapp/watchdog.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/tasks.h"

namespace mcu_ctrl_board {

class SerialLink {
 public:
  // A complete message from the board, on the receive thread; the reply to write back, if any.
  using Handler = std::function<std::optional<std::string>(std::string_view text)>;
  struct Handlers {
    Handler json;
    Handler text;
    // Beats on every turn of the receive thread; watched while the link is open. May be null.
    baseapp::Heartbeat* receiveHeartbeat = nullptr;
  };

  // dataToUart is drained by the UART writer, which runs in tasks until ctx ends.
  SerialLink(std::string device, Handlers handlers, core::Chan<std::string>& dataToUart, core::ContextPtr ctx,
             core::TaskGroup& tasks);
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // Up to three attempts of closing and opening the link, with the pause after each failed one;
  // the last failure when none succeeded.
  core::Error Reopen(std::chrono::milliseconds pause);
  void Close();
  // Writes on the line at once, past the queue and uartUseMu: our requests, which an upgrade sends
  // while it holds the line.
  core::Result<int> Write(std::string_view data);
  // Starts the UART writer; later calls do nothing.
  void StartUartWriter();
  // Keeps the UART writer off the line while held, as an upgrade does.
  std::unique_lock<std::mutex> HoldUartLine() { return std::unique_lock(uartUseMu_); }

 private:
  void uartWriter();

  const std::string device_;
  Handlers handlers_;  // what the framing's callbacks are given
  core::Chan<std::string>& dataToUart_;
  core::ContextPtr ctx_;
  core::TaskGroup& tasks_;
  std::mutex uartUseMu_;  // held per UART write, and by an upgrade for its whole run
  std::once_flag writerStarted_;
};

}  // namespace mcu_ctrl_board
