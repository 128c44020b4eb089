// JSON-RPC 2.0 over HTTP POST: one request per HTTP request, dispatched by method name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_message.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"

namespace jsonrpc2 {

class HTTPServer;

class RPCServer {
 public:
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;
  ~RPCServer();

  // Cancels the contexts of running and later handlers; requests are still answered.
  void Stop();
  // Ignored unless n > 0.
  void SetMaxBodySize(int64_t n);
  // Adds all methods or none. A handler's context is cancelled when the HTTP exchange ends or
  // the server is stopped.
  core::Error RegisterMethods(const MethodMap& methods);
  // Sorted by bytes, "ping" included.
  std::vector<std::string> ListMethods() const;

  // Serves POST on path and answers every other method there with 405; bodies over the limit
  // are not read. This object must outlive the HTTP server's use of the route.
  void Mount(HTTPServer& server, const std::string& path);

  // The HTTP handler.
  void ServeHTTP(const HTTPRequest& req, HTTPResponse& res);

 private:
  friend core::Result<std::unique_ptr<RPCServer>> NewRPCServer(std::string name, applog::Logger* logger);
  RPCServer(std::string name, applog::Logger* logger);

  void writeResponse(HTTPResponse& res, const Response& response, const std::string& remote);

  const std::string name_;
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  Dispatcher dispatcher_;
  std::atomic<int64_t> maxBodySize_{1048576};
  applog::Logger* const logger_;
};

// A server with the built-in "ping"; a null logger gives "logger cannot be nil".
core::Result<std::unique_ptr<RPCServer>> NewRPCServer(std::string name, applog::Logger* logger);

}  // namespace jsonrpc2
