// Commands from the servers' sub topics: legacy commands for the board, the device and the
// upgrades, and JSON-RPC requests. Answers go back on the pub topic of the server that asked.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/mcu_ctrl_board/board_link.h"
#include "app/mqtt_reporter/client.h"
#include "app/mqtt_reporter/servers.h"
#include "app/utils/sounds.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/tasks.h"
#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"

namespace mqtt_reporter {

// Free of the handler, so that a completion running on the board's task after the reporter is
// gone still has everything it uses.
void zelvo_sendResponse(const ClientPtr& client, std::string_view text);
// {"event":"<TARGET>固件升级成功"} or {"event":"<TARGET>固件升级失败：<err>"}.
void zelvo_notifyUpgradeResult(const ClientPtr& client, std::string_view target, const core::Error& err);
void zelvo_onHMIUpgradeComplete(const ClientPtr& client, const core::Error& err);

class CommandHandler {
 public:
  struct Options {
    std::string baseDir;  // the self-upgrade's files replace those here
    std::string varDir;   // upgrade packages are downloaded here
    // The signing key: present, every package needs its signature (upgrade::DownloadUpgradeFile).
    std::string upgradeKey;
    // Asked to end the program with this status: after a successful self-upgrade (0) and when the
    // board link could not be reopened after an MCU upgrade (1). It returns at once.
    std::function<void(int status)> requestExit;
  };

  // ctx is the reporter's stop signal; servers, board and sounds outlive this.
  CommandHandler(core::ContextPtr ctx, const Servers& servers, mcu_ctrl_board::BoardLink board, utils::Sounds& sounds,
                 Options options);
  // Joins the waits for MCU upgrade results.
  ~CommandHandler();
  CommandHandler(const CommandHandler&) = delete;
  CommandHandler& operator=(const CommandHandler&) = delete;

  // The handler of every sub topic; it may run on several tasks at once.
  void zelvo_handleMessage(const ClientPtr& client, const Message& msg);

  // The answer to a message the client refused because too many were waiting already.
  void zelvo_refuseBusy(const ClientPtr& client);

  // After the stop signal: joins the waits for MCU upgrade results.
  void Wait();

 private:
  void zelvo_execLocalFunc(const ClientPtr& client, const Message& msg);
  core::Error zelvo_execLegacyCmd(const ClientPtr& client, const Message& msg);
  core::Error zelvo_handleRPC2Req(const ClientPtr& client, const Message& msg);
  // The package of an upgrade server entry, downloaded into the var directory as file.
  core::Result<std::string> downloadUpgrade(std::string_view hwtype, std::string_view file);
  core::Error upgradeMCU(const ClientPtr& client, std::string_view payload);
  core::Error upgradeHMI(const ClientPtr& client);
  core::Error upgradeRTU(const ClientPtr& client);
  void zelvo_waitMCUUpgradeFinish(const ClientPtr& client);
  void requestExit(int status);

  const core::ContextPtr ctx_;
  const Servers& servers_;
  const mcu_ctrl_board::BoardLink board_;
  utils::Sounds& sounds_;
  const Options options_;
  jsonrpc2::Dispatcher rpc2Methods_;  // the methods of the servers' JSON-RPC requests

  core::TaskGroup tasks_;  // the waits for MCU upgrade results; last, so that they end before the rest goes
};

}  // namespace mqtt_reporter
