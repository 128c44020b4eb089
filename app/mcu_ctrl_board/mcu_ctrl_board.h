// The application's single point of contact with the MCU control board: the link, its three
// queues, the messages the board sends, the JSON-RPC exchange and the firmware upgrades.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/mcu_ctrl_board/mcu_data.h"
#include "app/mcu_ctrl_board/board_link.h"
#include "app/mcu_ctrl_board/rpc2.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "app/utils/device.h"
#include "app/utils/sounds.h"
#include "app/utils/json.h"
#include "app/utils/safetime.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/tasks.h"
#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"

namespace mcu_ctrl_board {

inline constexpr const char* kTag = "MCUCtrlBoard";

// Board TEXT message → sound file relative to the base directory.
extern const std::map<std::string, std::string, std::less<>> textAudioFiles;

struct InitInfo {
  std::string Version;
};

// How long the answer to the board's "getinfo" may take, all its queries together: a device
// service that never answers must not stall the link.
inline constexpr auto kSyncDataDeadline = std::chrono::seconds(3);

class MCUCtrlBoard {
 public:
  // parent ends every wait of the module; sounds plays its prompts.
  MCUCtrlBoard(InitInfo info, const core::ContextPtr& parent, utils::Sounds& sounds);
  // Closes the link and joins every task of the module.
  ~MCUCtrlBoard();
  MCUCtrlBoard(const MCUCtrlBoard&) = delete;
  MCUCtrlBoard& operator=(const MCUCtrlBoard&) = delete;

  // (Re)opens the link: three attempts one second apart. Starts the UART writer on the first call.
  bool ModuleInit();
  // Closes the link; the queues and the writer stay.
  void ModuleExit();

  // Queue a copy; a full queue drops its oldest entry so the newest data wins.
  core::Error WriteDataToMqtt(mcu_ctrl_board::BoardData data);
  // Where a message goes that the full DataToMqtt queue drops, so that no report is lost with it.
  // Once this returns, the previous sink is no longer called.
  void SetDroppedDataSink(std::function<void(mcu_ctrl_board::BoardData)> sink);
  core::Error WriteDataToUart(std::string_view data);
  // A full queue drops the new request.
  core::Error RequestPhoto();

  // Board messages for the reporter, and the board's photo requests.
  core::Chan<mcu_ctrl_board::BoardData>& DataToMqttCh() { return dataToMqttCh_; }
  core::Chan<PhotoRequest>& RequestPhotoCh() { return requestPhotoCh_; }
  core::Chan<std::string>& DataToUartCh() { return dataToUartCh_; }
  WorkStateMgr& WorkStates() { return workStates_; }
  // The queues, work states and commands for the reporter; valid while this module lives.
  BoardLink Link();
  const InitInfo& ExtInfo() const { return extInfo_; }
  utils::SafeTime& LastActiveTime() { return lastActiveTime_; }
  // A copy of the latest accepted report (all empty before the first).
  MCUData GetMCUData() const;

  // "upgrade busy" while any upgrade runs; otherwise starts the upgrade task and returns at once.
  // The file is deleted when the upgrade ends, whatever the result.
  core::Error StartMCUUpgrade(const std::string& path);
  core::Error StartHMIUpgrade(const std::string& path, HMIUpgradeDone done = nullptr);
  // The next MCU upgrade result, or the context's error when it ends first (the result then stays).
  core::Error WaitMCUUpgradeResult(const core::ContextPtr& ctx);
  // Queues an MCU upgrade's result; only the newest waits.
  void sendMCUUpgradeResult(const core::Error& result);

  // Writes the request on the line and waits up to timeout for the board's response with its id.
  // The caller holds the line (an upgrade), so queued data stays off it meanwhile.
  core::Result<jsonrpc2::Response> SendRPC2Request(const jsonrpc2::Request& request, core::Clock::duration timeout);
  // Our requests waiting for the board's answers.
  PendingTable& PendingRPC2() { return pending_; }

  // Keeps the UART writer off the line while held, as an upgrade does.
  std::unique_lock<std::mutex> HoldUartLine() { return std::unique_lock(uartUseMu_); }

  // The framing's handlers: one complete message each, on the receive thread.
  std::optional<std::string> handleJson(std::string_view text);
  std::optional<std::string> handleText(std::string_view text);

 private:
  // Message handling.
  std::optional<std::string> processJson(std::string_view text, const utils::JsonHead& head);
  std::optional<std::string> processRPC2(std::string_view text, const utils::JsonHead& head);
  std::optional<std::string> processText(std::string_view text);
  std::string getSyncData();
  bool playTextAudio(std::string_view text);
  // Makes the `ext` of a "data" message the latest report.
  core::Error parseMCUData(const utils::JsonHead& head);

  // The board's JSON-RPC calls to us.
  void registerRPC2Methods();
  core::Error handleRPC2Response(std::string_view text);

  // The link.
  core::Error reopenLink();
  void uartWriter();

  // Upgrades.
  core::Error startUpgradeTask(std::function<void()> task);
  core::Error runMCUUpgrade(const std::string& path);
  core::Error transferMCUFirmware(const std::string& path);
  void runHMIUpgrade(const std::string& path, const HMIUpgradeDone& done);
  core::Error startHMIUpgrade(const std::string& path);
  core::Error sendFilePackets(const std::string& path);
  core::Result<rawjson::RawJSON> callHMI(const nlohmann::ordered_json& params);
  void logUpgradeEnd(std::string_view what, const core::Error& result, std::chrono::steady_clock::time_point start);

  const InitInfo extInfo_;
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  utils::Sounds& sounds_;

  core::Chan<mcu_ctrl_board::BoardData> dataToMqttCh_{1};
  core::Chan<std::string> dataToUartCh_{1};
  core::Chan<PhotoRequest> requestPhotoCh_{1};
  core::Chan<core::Error> mcuUpgradeResultCh_{1};
  std::mutex droppedSinkMu_;  // over droppedSink_ and its calls
  std::function<void(mcu_ctrl_board::BoardData)> droppedSink_;
  std::mutex uartUseMu_;  // held per UART write, and by an upgrade for its whole run
  utils::SafeTime lastActiveTime_;
  WorkStateMgr workStates_;

  mutable std::shared_mutex dataMu_;
  MCUData latest_;

  PendingTable pending_;
  jsonrpc2::Dispatcher rpc2Methods_;

  std::once_flag writerStarted_;
  // Last member: destroyed first, so every task ends before the state it uses.
  core::TaskGroup tasks_;
};

}  // namespace mcu_ctrl_board
