// The application's single point of contact with the MCU control board: an owner of the module's
// parts, each with one job (the queues, the link, the JSON-RPC exchange, the upgrades, the
// messages), made and wired once.
#pragma once

#include <functional>

#include "app/mcu_ctrl_board/board_data.h"
#include "app/mcu_ctrl_board/board_link.h"
#include "app/mcu_ctrl_board/messages.h"
#include "app/mcu_ctrl_board/options.h"
#include "app/mcu_ctrl_board/queues.h"
#include "app/mcu_ctrl_board/rpc2.h"
#include "app/mcu_ctrl_board/serial_link.h"
#include "app/mcu_ctrl_board/upgrades.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "app/utils/sounds.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/tasks.h"

namespace mcu_ctrl_board {

class MCUCtrlBoard {
 public:
  // parent ends every wait of the module; sounds plays its prompts.
  MCUCtrlBoard(InitInfo info, Options opts, const core::ContextPtr& parent, utils::Sounds& sounds);
  // Closes the link and joins every task of the module.
  ~MCUCtrlBoard();
  MCUCtrlBoard(const MCUCtrlBoard&) = delete;
  MCUCtrlBoard& operator=(const MCUCtrlBoard&) = delete;

  // (Re)opens the link: three attempts, the open pause apart. Starts the UART writer on the first call.
  bool ModuleInit();
  // Closes the link; the queues and the writer stay.
  void ModuleExit();

  // The queues, work states and commands for the reporter; valid while this module lives.
  BoardLink Link();
  void SetDroppedDataSink(std::function<void(BoardData)> sink) { queues_.SetDroppedDataSink(std::move(sink)); }
  const InitInfo& ExtInfo() const { return extInfo_; }

  BoardQueues& Queues() { return queues_; }
  WorkStateMgr& WorkStates() { return workStates_; }
  SerialLink& Serial() { return link_; }
  RPC2Exchange& RPC2() { return rpc2_; }
  FirmwareUpgrades& Upgrades() { return upgrades_; }
  MessageHandler& Messages() { return messages_; }

 private:
  const InitInfo extInfo_;
  const Options opts_;
  core::CancelFunc cancel_;  // before ctx_, which sets it
  core::ContextPtr ctx_;
  // Every task of the parts; the destructor joins them before any part goes.
  core::TaskGroup tasks_;

  WorkStateMgr workStates_;
  BoardQueues queues_;
  SerialLink link_;
  RPC2Exchange rpc2_;
  FirmwareUpgrades upgrades_;
  MessageHandler messages_;
};

}  // namespace mcu_ctrl_board
