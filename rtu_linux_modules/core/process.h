// Running external programs without a shell in between.
#pragma once

#include <string>
#include <vector>

#include "rtu_linux_modules/core/error.h"

namespace core {

// Runs argv[0] (looked up in PATH) with the given arguments, without a shell, sharing our stdout and stderr,
// and waits for it. The child gets no input, none of our descriptors beyond stdout and stderr,
// and the signal state of a fresh process. Errors read like Go's: "exit status 3", "signal: killed".
Error RunProcess(const std::vector<std::string>& argv);

}  // namespace core
