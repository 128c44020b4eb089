// The config.ini written on first start.
#pragma once

#include <string>
#include <string_view>

#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/result.h"

namespace servicelib {

// The default logging settings, as the file holds them.
extern const std::string_view kDefaultLogConfig;

// Makes sure config.ini exists in the config directory (writing the default when missing; an existing
// file is never touched) and gives its path.
core::Result<std::string> EnsureDefaultLogConfig(const baseapp::AppDirs& dirs);

}  // namespace servicelib
