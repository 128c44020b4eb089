// The device-level services: shell commands and the CPU temperature.
#pragma once

#include <string>
#include <string_view>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace utils {

inline constexpr std::string_view kCPUTemperaturePath = "/sys/class/thermal/thermal_zone0/temp";

// Runs `sh -c line` with our standard output and error, in a process group of its own, and waits
// for it; when ctx (null: never) ends first, the group is ended (core::RunProcessGroup).
core::Error ExecShell(const std::string& line, const core::ContextPtr& ctx = nullptr);

// Degrees Celsius from a thermal zone file holding millidegrees.
core::Result<double> GetCPUTemperature(std::string_view path = kCPUTemperaturePath);

}  // namespace utils
