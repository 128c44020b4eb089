#pragma once

#include <functional>
#include <string>

namespace ymodem {

// Sends the file at path to the MCU boot loader over the MCU serial line, the serial device named
// device. Returns the file size on success, otherwise the sender's (negative or 0) result code.
// A transfer ends early, with YMODEM_ERR_ABORTED, once aborted (when given) returns true.
int Send_file(const std::string& path, const std::string& device, const std::function<bool()>& aborted = {});

}  // namespace ymodem
