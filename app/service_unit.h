// The program's systemd service, one description for `-service` and for the package's unit.
#pragma once

#include <string>

#include "rtu_linux_modules/baseapp/app.h"

namespace app {

inline constexpr const char* kServiceName = "zelvo-user-app";

// The service of the executable baseDir/programName, run in baseDir.
baseapp::ServiceConfig ServiceConfigFor(const std::string& baseDir, const std::string& programName);

}  // namespace app
