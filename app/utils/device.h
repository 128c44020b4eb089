// The device-level services: shell commands, audio prompts, the CPU temperature.
#pragma once

#include <string>
#include <string_view>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/tasks.h"

namespace utils {

inline constexpr std::string_view kCPUTemperaturePath = "/sys/class/thermal/thermal_zone0/temp";

// Runs `sh -c line` with our standard output and error and waits for it.
core::Error ExecShell(const std::string& line);

// The trap's voice prompts. Each plays on a task of its own, so none holds up its caller; the
// owner's destruction waits for those still playing.
class Sounds {
 public:
  Sounds();
  // Plays a sound file with aplay; a failure is only logged.
  void PlayAudioAsync(const std::string& path);
  // welcome.wav of the voices directory under the base directory.
  void PlayWelcomeAudio();
  // A file of the voices directory under the base directory.
  static std::string Voice(std::string_view name);

 private:
  core::TaskGroup tasks_;
};

// Degrees Celsius from a thermal zone file holding millidegrees.
core::Result<double> GetCPUTemperature(std::string_view path = kCPUTemperaturePath);

}  // namespace utils
