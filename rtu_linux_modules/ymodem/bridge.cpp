#include "rtu_linux_modules/ymodem/bridge.h"

#include "rtu_linux_modules/ymodem/ymodem.h"

namespace ymodem {

int Send_file(const std::string& path, const std::string& device, const std::function<bool()>& aborted) {
  if (!aborted) return ymodem_send_file(path.c_str(), device.c_str());
  auto ask = [](void* user) { return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0; };
  return ymodem_send_file_abortable(path.c_str(), device.c_str(), ask, const_cast<std::function<bool()>*>(&aborted));
}

}  // namespace ymodem
