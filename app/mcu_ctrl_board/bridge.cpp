#include "app/mcu_ctrl_board/bridge.h"

#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

core::Error mcuCtrlBoard_ComInit(const mcu_handlers_t& handlers, const std::string& device) {
  int code = MCU_ComInit(&handlers, device.c_str());
  if (code != 0) return core::Errorf("calling MCU_ComInit failed ({})", code);
  return {};
}

core::Error mcuCtrlBoard_ComExit() {
  int code = MCU_ComExit();
  if (code != 0) return core::Errorf("calling MCU_ComExit failed ({})", code);
  return {};
}

core::Result<int> mcuCtrlBoard_Write(std::string_view data) {
  int n = MCU_SendRaw(data.empty() ? nullptr : data.data(), static_cast<int>(data.size()));
  if (n != static_cast<int>(data.size())) return core::Errorf("calling MCU_SendRaw failed ({})", n);
  return n;
}

std::optional<std::string> errorToReply(const core::Error& err) {
  if (!err) return std::nullopt;
  return "{\"error\":" + rawjson::EncodeString(err.Message()) + "}";
}

}  // namespace mcu_ctrl_board
