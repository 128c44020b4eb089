#include "app/mcu_ctrl_board/mcu_ctrl_board.h"

#include "app/mcu_ctrl_board/bridge.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"

namespace mcu_ctrl_board {

const std::map<std::string, std::string, std::less<>> textAudioFiles{
    {"button", "voices/button.wav"},       {"reset.mp3", "voices/reset.wav"},
    {"save", "voices/save.wav"},           {"takephoto.mp3", "voices/takephoto.wav"},
    {"workstart.mp3", "voices/workstart.wav"}, {"workdone", "voices/workdone.wav"},
};

namespace {

std::string_view textOf(const std::string& s) { return s; }
std::string_view textOf(const mcu_ctrl_board::BoardData& d) { return d.text; }

// A full queue drops its oldest entry, so the newest data wins; the dropped entry goes to
// onDropped when there is one.
template <typename T>
core::Error queueNewest(core::Chan<T>& ch, const char* name, T data,
                        const std::function<void(T)>& onDropped = nullptr) {
  if (textOf(data).empty()) return core::Error::New("data is empty");
  std::optional<T> dropped;
  if (!ch.SendNewest(std::move(data), dropped)) return core::Error::New("channel is full");
  if (dropped) {
    applog::Warn("[{}] {} 通道满, 丢弃一条老数据! : {}", kTag, name, textOf(*dropped));
    if (onDropped) onDropped(std::move(*dropped));
  }
  return {};
}

}  // namespace

MCUCtrlBoard::MCUCtrlBoard(InitInfo info, const core::ContextPtr& parent, utils::Sounds& sounds)
    : extInfo_(std::move(info)),
      sounds_(sounds),
      tasks_([](std::string_view what) { applog::Error("[{}] {}", kTag, what); }) {
  std::tie(ctx_, cancel_) = core::WithCancel(parent);
  registerRPC2Methods();
}

MCUCtrlBoard::~MCUCtrlBoard() {
  cancel_();
  ModuleExit();
  tasks_.Wait();
}

core::Error MCUCtrlBoard::WriteDataToMqtt(mcu_ctrl_board::BoardData data) {
  std::lock_guard lk(droppedSinkMu_);
  return queueNewest(dataToMqttCh_, "DataToMqtt", std::move(data), droppedSink_);
}

void MCUCtrlBoard::SetDroppedDataSink(std::function<void(mcu_ctrl_board::BoardData)> sink) {
  std::lock_guard lk(droppedSinkMu_);
  droppedSink_ = std::move(sink);
}

core::Error MCUCtrlBoard::WriteDataToUart(std::string_view data) {
  return queueNewest(dataToUartCh_, "DataToUart", std::string(data));
}

core::Error MCUCtrlBoard::RequestPhoto() {
  if (requestPhotoCh_.TrySend(PhotoRequest{})) return {};
  applog::Warn("[{}] RequestPhoto 通道满, 丢弃一次拍照请求!", kTag);
  return core::Error::New("channel is full");
}

BoardLink MCUCtrlBoard::Link() {
  return BoardLink{
      .dataToMqtt = dataToMqttCh_,
      .requestPhoto = requestPhotoCh_,
      .workStates = workStates_,
      .writeDataToUart = [this](std::string_view data) { return WriteDataToUart(data); },
      .waitMCUUpgradeResult = [this](const core::ContextPtr& ctx) { return WaitMCUUpgradeResult(ctx); },
      .startHMIUpgrade = [this](const std::string& path, HMIUpgradeDone done) {
        return StartHMIUpgrade(path, std::move(done));
      },
  };
}

void MCUCtrlBoard::uartWriter() {
  while (auto data = dataToUartCh_.Receive(ctx_)) {
    core::Error err;
    {
      std::lock_guard lk(uartUseMu_);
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

bool MCUCtrlBoard::ModuleInit() {
  std::call_once(writerStarted_, [this] {
    if (auto err = tasks_.Go([this] { uartWriter(); })) applog::Error("[{}] UART写任务启动失败: {}!!", kTag, err);
  });
  if (auto err = reopenLink()) {
    applog::Error("[{}] 打开与MCU控制板通信的串口失败: {}!!", kTag, err);
    return false;
  }
  return true;
}

void MCUCtrlBoard::ModuleExit() { (void)mcuCtrlBoard_ComExit(); }

MCUData MCUCtrlBoard::GetMCUData() const {
  std::shared_lock lk(dataMu_);
  return latest_;
}

core::Error MCUCtrlBoard::parseMCUData(const utils::JsonHead& head) {
  MCUData data;
  if (const rawjson::Member* ext = rawjson::Find(head.members, "ext")) {
    auto d = decodeMCUData(ext->raw);
    if (!d) return d.error();
    data = std::move(*d);
  }
  std::unique_lock lk(dataMu_);
  latest_ = std::move(data);
  return {};
}

}  // namespace mcu_ctrl_board
