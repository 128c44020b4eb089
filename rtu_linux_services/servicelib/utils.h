// Small helpers of the service entry.
#pragma once

#include <string>

#include "rtu_linux_modules/core/error.h"

namespace servicelib {

// True when a listening socket cannot be opened on address ("127.0.0.1:7200"); network is "tcp".
bool IsAddrInUse(const std::string& network, const std::string& address);

// Writes version and a line feed to dir/version.txt through a ".tmp" sibling and a rename.
core::Error WriteVersionFile(const std::string& dir, const std::string& version);

}  // namespace servicelib
