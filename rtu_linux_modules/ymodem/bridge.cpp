#include "rtu_linux_modules/ymodem/bridge.h"

#include "rtu_linux_modules/ymodem/ymodem.h"

namespace ymodem {

int Send_file(const std::string& path, const std::string& device) {
  return ymodem_send_file(path.c_str(), device.c_str());
}

}  // namespace ymodem
