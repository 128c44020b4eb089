#include "app/mcu_ctrl_board/bridge.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "app/mcu_ctrl_board/framing/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/handlers.h"
#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

namespace {

char* toReply(const std::optional<std::string>& reply) {
  if (!reply) return nullptr;
  char* out = static_cast<char*>(std::malloc(reply->size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, reply->data(), reply->size());
  out[reply->size()] = '\0';
  return out;
}

}  // namespace

core::Error mcuCtrlBoard_ComInit() {
  int code = MCU_ComInit();
  if (code != 0) return core::Errorf("calling MCU_ComInit failed ({})", code);
  return {};
}

core::Error mcuCtrlBoard_ComExit() {
  int code = MCU_ComExit();
  if (code != 0) return core::Errorf("calling MCU_ComExit failed ({})", code);
  return {};
}

core::Error reopenLink() {
  core::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    (void)mcuCtrlBoard_ComExit();
    last = mcuCtrlBoard_ComInit();
    if (!last) return {};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return last;
}

core::Result<int> mcuCtrlBoard_Write(std::string_view data) {
  int n = MCU_SendRaw(data.empty() ? nullptr : data.data(), static_cast<int>(data.size()));
  if (n != static_cast<int>(data.size())) return core::Errorf("calling MCU_SendRaw failed ({})", n);
  return n;
}

char* errorToReply(const core::Error& err) {
  if (!err) return nullptr;
  return toReply("{\"error\":" + rawjson::EncodeString(err.Message()) + "}");
}

}  // namespace mcu_ctrl_board

using namespace mcu_ctrl_board;

extern "C" char* handle_serial_json_info(const char* text) {
  MCUCtrlBoard* board = Instance();
  if (!board || !text) return nullptr;
  board->LastActiveTime.Set(std::chrono::system_clock::now());
  std::string_view msg(text);
  auto kind = utils::DetectJsonType(msg);
  if (kind == "jsondata") return toReply(processJson(msg));
  if (kind == "jsonrpc2") return toReply(processRPC2(msg));
  return nullptr;
}

extern "C" char* handle_serial_text_info(const char* text) {
  MCUCtrlBoard* board = Instance();
  if (!board || !text) return nullptr;
  board->LastActiveTime.Set(std::chrono::system_clock::now());
  return toReply(processText(text));
}
