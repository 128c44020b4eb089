// Handlers of the local API's own methods.
#pragma once

#include <string>

#include "rtu_linux_modules/utils/jsonrpc2/server.h"

namespace app {

// "basic.getBuildVer": {"build_time": buildTime, "version": version}.
jsonrpc2::MethodHandler MakeGetBuildVer(std::string version, std::string buildTime);

}  // namespace app
