// The log tag of the cloud reporting module.
#pragma once

namespace mqtt_reporter {

inline constexpr const char* kTag = "Reporter";

}  // namespace mqtt_reporter
