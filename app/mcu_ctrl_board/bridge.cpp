#include "app/mcu_ctrl_board/bridge.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

namespace {

// The reply in the form the framing sends and frees.
char* toCReply(const std::optional<std::string>& reply) {
  if (!reply) return nullptr;
  char* out = static_cast<char*>(std::malloc(reply->size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, reply->data(), reply->size());
  out[reply->size()] = '\0';
  return out;
}

char* handle_serial_json_info(void* user, const char* text) {
  if (!user || !text) return nullptr;
  return toCReply(static_cast<MCUCtrlBoard*>(user)->handleJson(text));
}

char* handle_serial_text_info(void* user, const char* text) {
  if (!user || !text) return nullptr;
  return toCReply(static_cast<MCUCtrlBoard*>(user)->handleText(text));
}

}  // namespace

core::Error mcuCtrlBoard_ComInit(const mcu_handlers_t& handlers) {
  int code = MCU_ComInit(&handlers);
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

core::Error MCUCtrlBoard::reopenLink() {
  const mcu_handlers_t handlers{handle_serial_json_info, handle_serial_text_info, this};
  core::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    (void)mcuCtrlBoard_ComExit();
    last = mcuCtrlBoard_ComInit(handlers);
    if (!last) return {};
    if (!core::SleepFor(ctx_, std::chrono::seconds(1))) break;
  }
  return last;
}

std::optional<std::string> MCUCtrlBoard::handleJson(std::string_view text) {
  lastActiveTime_.Set(std::chrono::system_clock::now());
  const utils::JsonHead head = utils::ClassifyJson(text);
  if (head.kind == utils::kJsonData) return processJson(text, head);
  if (head.kind == utils::kJsonRPC2) return processRPC2(text, head);
  return std::nullopt;
}

std::optional<std::string> MCUCtrlBoard::handleText(std::string_view text) {
  lastActiveTime_.Set(std::chrono::system_clock::now());
  return processText(text);
}

}  // namespace mcu_ctrl_board
