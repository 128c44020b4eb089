// The device-level services: shell commands and the CPU temperature.
#pragma once

#include <string>
#include <string_view>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace utils {

inline constexpr std::string_view kCPUTemperaturePath = "/sys/class/thermal/thermal_zone0/temp";

// Runs `sh -c line` with our standard output and error and waits for it.
core::Error ExecShell(const std::string& line);

// Degrees Celsius from a thermal zone file holding millidegrees.
core::Result<double> GetCPUTemperature(std::string_view path = kCPUTemperaturePath);

}  // namespace utils
