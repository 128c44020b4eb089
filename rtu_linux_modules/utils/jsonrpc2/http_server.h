// The HTTP/1.1 server of a local API: one event thread reads the requests of every connection
// without blocking, a bounded pool of workers runs the handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_message.h"

namespace jsonrpc2 {

struct HTTPLimits {
  // From the accept or the end of the previous exchange until the whole request has been read;
  // a connection that has not sent it by then is closed.
  std::chrono::milliseconds requestDeadline{10000};
  // Handlers that run at once; further requests wait for a worker.
  size_t maxWorkers = 64;
};

struct HTTPRoute {
  // The largest body read for a request; a longer one is not read (the request's bodyError says
  // so) and the connection is closed after the reply.
  std::function<uint64_t()> maxBodySize;
  // Runs on a worker; the requests of one connection one after the other.
  std::function<void(const HTTPRequest&, HTTPResponse&)> serve;
};

// Keeps serving however many clients hold connections open or send a byte now and then: those
// cost a descriptor and a buffer, never a worker. Other paths get 404.
class HTTPServer {
 public:
  explicit HTTPServer(HTTPLimits limits = {});
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  // Serve must have returned.
  ~HTTPServer();

  // Before Serve.
  void Handle(const std::string& path, HTTPRoute route);

  // Binds and listens (port 0: any free port). Address reuse only: with port reuse a second copy
  // could listen beside this one.
  core::Error Listen(const std::string& host, int port);
  int Port() const;

  // Serves until Shutdown; returns once every connection is closed and every handler has returned.
  core::Error Serve();

  // Stops accepting and closes every connection not inside a handler at once, the others once
  // their reply is written, so that the end never waits for a client. From any thread, at any time.
  void Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jsonrpc2
