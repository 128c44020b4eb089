#pragma once

#include <string>

namespace ymodem {

// Sends the file at path to the MCU boot loader over the MCU serial line, the serial device named
// device. Returns the file size on success, otherwise the sender's (negative or 0) result code.
int Send_file(const std::string& path, const std::string& device);

}  // namespace ymodem
