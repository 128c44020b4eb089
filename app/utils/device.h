// The device-level services: shell commands, audio prompts, the CPU temperature.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/result.h"

namespace utils {

inline constexpr std::string_view kCPUTemperaturePath = "/sys/class/thermal/thermal_zone0/temp";

// Runs `sh -c line` with our standard output and error and waits for it.
core::Error ExecShell(const std::string& line);

// The trap's voice prompts. One prompt worker starts a player for every call at once (prompts
// may overlap) and reaps the players, so a call only hands over the path and no prompt has a
// thread of its own. The owner's destruction waits for those still playing.
class Sounds {
 public:
  Sounds();
  ~Sounds();
  Sounds(const Sounds&) = delete;
  Sounds& operator=(const Sounds&) = delete;

  // Plays a sound file with aplay; a failure is only logged.
  void PlayAudioAsync(const std::string& path);
  // welcome.wav of the voices directory under the base directory.
  void PlayWelcomeAudio();
  // A file of the voices directory under the base directory.
  static std::string Voice(std::string_view name);

 private:
  void run();

  core::Fd wake_;       // eventfd: a request or the stop is waiting
  core::Error broken_;  // why no prompt can play (no eventfd or no worker)
  std::mutex mu_;       // requests_, stopping_
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::thread worker_;
};

// Degrees Celsius from a thermal zone file holding millidegrees.
core::Result<double> GetCPUTemperature(std::string_view path = kCPUTemperaturePath);

}  // namespace utils
