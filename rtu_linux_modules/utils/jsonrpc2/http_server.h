// An HTTP server for a local API that holds under slow and idle clients.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace jsonrpc2 {

struct HTTPLimits {
  // From the end of the previous exchange (or the accept) until the handler has read its request.
  std::chrono::milliseconds requestDeadline{10000};
  // Connections beyond this many wait for a worker.
  size_t maxWorkers = 64;
};

// Every connection gets a worker of its own up to a limit, a request must arrive whole within a
// deadline (a client sending a byte now and then is cut off), and Shutdown also cuts the
// connections that wait for a request, so that stopping never waits for a client.
class HTTPServer : public httplib::Server {
 public:
  explicit HTTPServer(HTTPLimits limits = {});
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  ~HTTPServer() override;

  // bind_to_port that remembers the bound port (0 binds any free port). The listening socket
  // takes address reuse only: the library's default SO_REUSEPORT would let a second copy listen
  // beside us.
  bool Bind(const std::string& host, int port);
  int Port() const;

  // stop(), and the connections not inside a handler are shut down now.
  void Shutdown();

  // A handler calls this once it has read its request: the deadline then waits for the response.
  static void RequestRead();

  class Connections;

 private:
  std::shared_ptr<Connections> conns_;
  int listenFd_ = -1;
};

}  // namespace jsonrpc2
