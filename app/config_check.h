// -check-config: the configuration files read as a start reads them, every fault with its place.
#pragma once

#include <cstdio>

#include "rtu_linux_modules/baseapp/path.h"

namespace app {

// Reads the configuration in dirs.config as a start would and writes to out one line per fault
// ("<file>: <place>: <what>"), a line for each thing a start would do about a missing file, and a
// last line with the verdict. Creates and changes nothing. 0 when a start would run with exactly
// this configuration, 1 otherwise.
int CheckConfig(const baseapp::AppDirs& dirs, std::FILE* out);

}  // namespace app
