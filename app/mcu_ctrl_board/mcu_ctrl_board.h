// The application's single point of contact with the MCU control board.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/utils/safetime.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/error.h"

namespace mcu_ctrl_board {

inline constexpr const char* kTag = "MCUCtrlBoard";

// Marks results that mean the link to the board could not be (re)opened.
extern const core::Error ErrMCUComOpen;

// Board TEXT message → sound file relative to the base directory.
extern const std::map<std::string, std::string, std::less<>> textAudioFiles;

struct InitInfo {
  std::string Version;
};

struct PhotoRequest {};

class MCUCtrlBoard {
 public:
  explicit MCUCtrlBoard(InitInfo info) : extInfo(std::move(info)) {}

  core::Chan<std::string> DataToMqttCh{1};   // board messages for the reporter
  core::Chan<std::string> DataToUartCh{1};   // data for the board
  core::Chan<PhotoRequest> RequestPhotoCh{1};
  std::mutex uartUseMu;  // held per UART write, and by an upgrade for its whole run
  const InitInfo extInfo;
  utils::SafeTime LastActiveTime;

  // Queue a copy; a full queue drops its oldest entry so the newest data wins.
  core::Error WriteDataToMqtt(std::string_view data);
  core::Error WriteDataToUart(std::string_view data);
  // A full queue drops the new request.
  core::Error RequestPhoto();
  // Starts the task that drains DataToUartCh onto the line; once.
  void StartUartWriter();

 private:
  core::Error queueNewest(core::Chan<std::string>& ch, const char* name, std::string_view data);
  void uartWriter();

  std::once_flag writerStarted_;
  std::thread writer_;
};

// The module instance; null until the first ModuleInit.
MCUCtrlBoard* Instance();

// Creates the instance on the first call and (re)opens the link: three attempts one second apart.
bool ModuleInit(const std::string& version);
// Closes the link; the instance, its queues and the writer stay.
void ModuleExit();

}  // namespace mcu_ctrl_board
