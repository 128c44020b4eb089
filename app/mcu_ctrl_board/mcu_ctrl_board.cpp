#include "app/mcu_ctrl_board/mcu_ctrl_board.h"

#include <atomic>
#include <chrono>

#include "app/mcu_ctrl_board/bridge.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"

namespace mcu_ctrl_board {

const core::Error ErrMCUComOpen = core::Error::New("打开与MCU控制板通信的串口失败");

const std::map<std::string, std::string, std::less<>> textAudioFiles{
    {"button", "voices/button.wav"},       {"reset.mp3", "voices/reset.wav"},
    {"save", "voices/save.wav"},           {"takephoto.mp3", "voices/takephoto.wav"},
    {"workstart.mp3", "voices/workstart.wav"}, {"workdone", "voices/workdone.wav"},
};

namespace {

std::atomic<MCUCtrlBoard*> g_instance{nullptr};
std::mutex g_initMu;

}  // namespace

MCUCtrlBoard* Instance() { return g_instance.load(); }

core::Error MCUCtrlBoard::queueNewest(core::Chan<std::string>& ch, const char* name, std::string_view data) {
  if (data.empty()) return core::Error::New("data is empty");
  std::string copy(data);
  if (ch.TrySend(copy)) return {};
  if (auto old = ch.TryReceive()) applog::Warn("[{}] {} 通道满, 丢弃一条老数据! : {}", kTag, name, *old);
  if (ch.TrySend(std::move(copy))) return {};
  return core::Error::New("channel is full");
}

core::Error MCUCtrlBoard::WriteDataToMqtt(std::string_view data) { return queueNewest(DataToMqttCh, "DataToMqtt", data); }

core::Error MCUCtrlBoard::WriteDataToUart(std::string_view data) { return queueNewest(DataToUartCh, "DataToUart", data); }

core::Error MCUCtrlBoard::RequestPhoto() {
  if (RequestPhotoCh.TrySend(PhotoRequest{})) return {};
  applog::Warn("[{}] RequestPhoto 通道满, 丢弃一次拍照请求!", kTag);
  return core::Error::New("channel is full");
}

void MCUCtrlBoard::StartUartWriter() {
  std::call_once(writerStarted_, [this] {
    writer_ = std::thread([this] { uartWriter(); });
    writer_.detach();  // lives as long as the process
  });
}

void MCUCtrlBoard::uartWriter() {
  while (auto data = DataToUartCh.Receive(core::Background())) {
    core::Error err;
    {
      std::lock_guard lk(uartUseMu);
      err = mcuCtrlBoard_Write(*data).error();
    }
    std::string text = utils::FormatCompactJSON(*data);
    if (err) {
      applog::Error("[{}] 向MCU控制板发送数据: {} 失败: {}!!", kTag, text, err);
    } else {
      applog::Info("[{}] 向MCU控制板发送数据: {} 成功", kTag, text);
    }
  }
}

bool ModuleInit(const std::string& version) {
  {
    std::lock_guard lk(g_initMu);
    if (!g_instance.load()) {
      auto* board = new MCUCtrlBoard(InitInfo{version});  // lives as long as the process
      g_instance.store(board);
      board->StartUartWriter();
    }
  }
  if (auto err = reopenLink()) {
    applog::Error("[{}] 打开与MCU控制板通信的串口失败: {}!!", kTag, err);
    return false;
  }
  return true;
}

void ModuleExit() { (void)mcuCtrlBoard_ComExit(); }

}  // namespace mcu_ctrl_board
