// The board's messages: plain JSON messages are answered, kept, forwarded or turned into photo
// requests and MCU upgrades, TEXT messages play their prompts, JSON-RPC messages go to the
// exchange. Each message is classified once, here.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcu_ctrl_board/mcu_data.h"
#include "app/mcu_ctrl_board/options.h"
#include "app/utils/json.h"
#include "app/utils/safetime.h"
#include "app/utils/sounds.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

class BoardQueues;
class FirmwareUpgrades;
class RPC2Exchange;
class WorkStateMgr;

// Board TEXT message → sound file relative to the base directory.
extern const std::map<std::string, std::string, std::less<>> textAudioFiles;

class MessageHandler {
 public:
  // The parts of the module a message may reach. ctx ends the device-service queries of "getinfo",
  // and so does syncDataDeadline.
  struct Parts {
    const InitInfo& info;
    const baseapp::AppDirs& dirs;
    std::chrono::milliseconds syncDataDeadline;
    BoardQueues& queues;
    WorkStateMgr& workStates;
    RPC2Exchange& rpc2;
    FirmwareUpgrades& upgrades;
    utils::Sounds& sounds;
    core::ContextPtr ctx;
  };
  explicit MessageHandler(Parts parts) : p_(std::move(parts)) {}
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // One complete message from the link, on the receive thread; the reply to write back, if any.
  std::optional<std::string> HandleJson(std::string_view text);
  std::optional<std::string> HandleText(std::string_view text);

  // A copy of the latest accepted report (all empty before the first).
  MCUData GetMCUData() const;
  // When the board last sent a message.
  const utils::SafeTime& LastActiveTime() const { return lastActiveTime_; }

 private:
  std::optional<std::string> processJson(std::string_view text, const utils::JsonHead& json);
  std::optional<std::string> processText(std::string_view text);
  std::string getSyncData();
  bool playTextAudio(std::string_view text);
  // Makes the `ext` of a "data" message, given by its members, the latest report.
  core::Error parseMCUData(const std::vector<rawjson::Member>& ext);

  Parts p_;
  utils::SafeTime lastActiveTime_;
  mutable std::shared_mutex dataMu_;
  MCUData latest_;
};

}  // namespace mcu_ctrl_board
