#include "app/mcu_ctrl_board/mcu_ctrl_board.h"

#include "rtu_linux_modules/baseapp/log.h"

namespace mcu_ctrl_board {

namespace {

// A context of the module's own under parent; cancel ends it.
core::ContextPtr child(const core::ContextPtr& parent, core::CancelFunc& cancel) {
  auto [ctx, c] = core::WithCancel(parent);
  cancel = std::move(c);
  return ctx;
}

}  // namespace

MCUCtrlBoard::MCUCtrlBoard(InitInfo info, Options opts, const core::ContextPtr& parent, utils::Sounds& sounds)
    : extInfo_(std::move(info)),
      opts_(std::move(opts)),
      ctx_(child(parent, cancel_)),
      tasks_([](std::string_view what) { applog::Error("[{}] {}", kTag, what); }),
      link_(opts_.device,
            SerialLink::Handlers{
                .json = [this](std::string_view text) { return messages_.HandleJson(text); },
                .text = [this](std::string_view text) { return messages_.HandleText(text); },
                .receiveHeartbeat = opts_.receiveHeartbeat,
            },
            queues_.DataToUartCh(), ctx_, tasks_),
      rpc2_(opts_.dirs.config, link_, queues_, ctx_, tasks_),
      upgrades_(FirmwareUpgrades::Parts{
          .device = opts_.device,
          .reopenRetryPause = opts_.reopenRetryPause,
          .hmiCallTimeout = opts_.hmiCallTimeout,
          .link = link_,
          .rpc2 = rpc2_,
          .workStates = workStates_,
          .sounds = sounds,
          .tasks = tasks_,
          .ctx = ctx_,
      }),
      messages_(MessageHandler::Parts{
          .info = extInfo_,
          .dirs = opts_.dirs,
          .syncDataDeadline = opts_.syncDataDeadline,
          .queues = queues_,
          .workStates = workStates_,
          .rpc2 = rpc2_,
          .upgrades = upgrades_,
          .sounds = sounds,
          .ctx = ctx_,
      }) {}

MCUCtrlBoard::~MCUCtrlBoard() {
  cancel_();
  ModuleExit();
  tasks_.Wait();
  // An MCU upgrade that ended meanwhile may have reopened the link: no message may reach the parts
  // once they go.
  ModuleExit();
}

bool MCUCtrlBoard::ModuleInit() {
  link_.StartUartWriter();
  if (auto err = link_.Reopen(opts_.openRetryPause)) {
    applog::Error("[{}] 打开与MCU控制板通信的串口失败: {}!!", kTag, err);
    return false;
  }
  return true;
}

void MCUCtrlBoard::ModuleExit() { link_.Close(); }

BoardLink MCUCtrlBoard::Link() {
  return BoardLink{
      .dataToMqtt = queues_.DataToMqttCh(),
      .requestPhoto = queues_.RequestPhotoCh(),
      .workStates = workStates_,
      .writeDataToUart = [this](std::string_view data) { return queues_.WriteDataToUart(data); },
      .waitMCUUpgradeResult = [this](const core::ContextPtr& ctx) { return upgrades_.WaitMCUUpgradeResult(ctx); },
      .startHMIUpgrade = [this](const std::string& path, HMIUpgradeDone done) {
        return upgrades_.StartHMIUpgrade(path, std::move(done));
      },
  };
}

}  // namespace mcu_ctrl_board
