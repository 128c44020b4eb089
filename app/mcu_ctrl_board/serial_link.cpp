#include "app/mcu_ctrl_board/serial_link.h"

#include <cstdlib>
#include <cstring>

#include "app/mcu_ctrl_board/bridge.h"
#include "app/mcu_ctrl_board/options.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"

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
  const auto* handlers = static_cast<const SerialLink::Handlers*>(user);
  if (!handlers || !text || !handlers->json) return nullptr;
  return toCReply(handlers->json(text));
}

char* handle_serial_text_info(void* user, const char* text) {
  const auto* handlers = static_cast<const SerialLink::Handlers*>(user);
  if (!handlers || !text || !handlers->text) return nullptr;
  return toCReply(handlers->text(text));
}

void show_serial_progress(void* user) {
  if (auto* heart = static_cast<const SerialLink::Handlers*>(user)->receiveHeartbeat) heart->Beat();
}

}  // namespace

SerialLink::SerialLink(std::string device, Handlers handlers, core::Chan<std::string>& dataToUart,
                       core::ContextPtr ctx, core::TaskGroup& tasks)
    : device_(std::move(device)),
      handlers_(std::move(handlers)),
      dataToUart_(dataToUart),
      ctx_(std::move(ctx)),
      tasks_(tasks) {}

core::Error SerialLink::Reopen(std::chrono::milliseconds pause) {
  const mcu_handlers_t handlers{handle_serial_json_info, handle_serial_text_info, &handlers_, show_serial_progress};
  core::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Close();
    last = mcuCtrlBoard_ComInit(handlers, device_);
    if (!last) {
      if (handlers_.receiveHeartbeat) handlers_.receiveHeartbeat->Start();
      return {};
    }
    if (!core::SleepFor(ctx_, pause)) break;
  }
  return last;
}

void SerialLink::Close() {
  // A closed link has no receive thread to watch (an MCU upgrade holds the line meanwhile).
  if (handlers_.receiveHeartbeat) handlers_.receiveHeartbeat->Stop();
  (void)mcuCtrlBoard_ComExit();
}

core::Result<int> SerialLink::Write(std::string_view data) { return mcuCtrlBoard_Write(data); }

void SerialLink::StartUartWriter() {
  std::call_once(writerStarted_, [this] {
    if (auto err = tasks_.Go([this] { uartWriter(); })) {
      applog::Error("[{}] UART写任务启动失败: {}!!", kTag, err);
    }
  });
}

void SerialLink::uartWriter() {
  while (auto data = dataToUart_.Receive(ctx_)) {
    core::Error err;
    {
      std::lock_guard lk(uartUseMu_);
      err = mcuCtrlBoard_Write(*data).error();
    }
    const utils::CompactJSON text{*data};
    if (err) {
      applog::Error("[{}] 向MCU控制板发送数据: {} 失败: {}!!", kTag, text, err);
    } else {
      applog::Info("[{}] 向MCU控制板发送数据: {} 成功", kTag, text);
    }
  }
}

}  // namespace mcu_ctrl_board
