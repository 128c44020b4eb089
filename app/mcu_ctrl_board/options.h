// What the board module is given when the program makes it: the program's version and the
// settings it reads once at start.
#pragma once

#include <chrono>
#include <string>

#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/baseapp/watchdog.h"

namespace mcu_ctrl_board {

// The first placeholder of every log line of the module.
inline constexpr const char* kTag = "MCUCtrlBoard";

// The board's serial device when the program is told of no other.
inline constexpr const char* kDefaultDevice = "/dev/ttymxc2";

struct InitInfo {
  std::string Version;
};

struct Options {
  // The board's serial device, for the link and for the YMODEM sender alike.
  std::string device = kDefaultDevice;
  // var holds MCUUpgrade.rbl, config the board's parameter backup, base the TEXT prompts' files.
  baseapp::AppDirs dirs;
  // After a failed attempt to open the link at start, and to reopen it after an MCU upgrade.
  std::chrono::milliseconds openRetryPause{1000};
  std::chrono::milliseconds reopenRetryPause{1000};
  // How long each "upgradehmi" call waits for the board's answer.
  std::chrono::milliseconds hmiCallTimeout{3000};
  // How long the answer to the board's "getinfo" may take, all its device-service queries
  // together: a service that never answers must not stall the link.
  std::chrono::milliseconds syncDataDeadline{3000};
  // The serial receive thread's, for the program's watchdog; may be null.
  baseapp::Heartbeat* receiveHeartbeat = nullptr;
};

}  // namespace mcu_ctrl_board
