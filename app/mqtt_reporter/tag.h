// The log tag of the cloud reporting module.
#pragma once

#include <string_view>

#include "rtu_linux_modules/baseapp/log.h"

namespace mqtt_reporter {

inline constexpr const char* kTag = "Reporter";

// The failure handler of the module's task groups: what ended a task by unwinding goes to the log.
inline void LogTaskFailure(std::string_view what) { applog::Error("[{}] {}", kTag, what); }

}  // namespace mqtt_reporter
