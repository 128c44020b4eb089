#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "rtu_linux_modules/ymodem/ymodem.h"

namespace ymodem {

struct SendOptions {
  // Each wait for the receiver's answer.
  std::chrono::milliseconds answerTimeout{YMODEM_ANSWER_TIMEOUT_MS};
  // When given, a transfer ends early, with YMODEM_ERR_ABORTED, once it returns true.
  std::function<bool()> aborted{};
};

// Sends the file at path to the MCU boot loader over the MCU serial line, the serial device named
// device. Returns the file size on success, otherwise the sender's (negative or 0) result code.
int Send_file(const std::string& path, const std::string& device, const SendOptions& opts = {});

}  // namespace ymodem
