// The local API's log-level methods.
#pragma once

#include <optional>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"

namespace servicelib {

// "basic.getLogLevel": {"log_level": name}; the name is empty while the logger is down.
std::optional<jsonrpc2::Response> GetLogLevel(core::ContextPtr ctx, const jsonrpc2::Request& req);
// "basic.setLogLevel" with {"log_level": text}: changes the running level.
std::optional<jsonrpc2::Response> SetLogLevel(core::ContextPtr ctx, const jsonrpc2::Request& req);
// "basic.saveLogConf": writes the running settings into config.ini.
std::optional<jsonrpc2::Response> SaveLogConf(core::ContextPtr ctx, const jsonrpc2::Request& req);

}  // namespace servicelib
