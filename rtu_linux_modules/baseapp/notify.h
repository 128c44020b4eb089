// Readiness and state messages to the service manager ($NOTIFY_SOCKET, the protocol behind
// systemd's Type=notify); nothing is sent when the program was not started that way.
#pragma once

#include <string_view>

#include "rtu_linux_modules/core/error.h"

namespace baseapp {

// Sends state ("READY=1", "STOPPING=1", "STATUS=…", newline-separated) as one datagram.
core::Error NotifyServiceManager(std::string_view state);

}  // namespace baseapp
