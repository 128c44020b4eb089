// A small HTTP client for tests that talk to a server on loopback.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_client.h"

namespace testsupport {

using HTTPReply = jsonrpc2::ClientResponse;
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// Each request on a new connection that it asks to close, or with SetKeepAlive on one kept
// connection for as long as the server keeps it. Every exchange ends within the time-out (scaled).
class HTTPClient {
 public:
  HTTPClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~HTTPClient();
  HTTPClient(HTTPClient&&) = default;

  void SetKeepAlive(bool on) { keepAlive_ = on; }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  core::Result<HTTPReply> Post(const std::string& path, const std::string& body, const std::string& contentType,
                               const HTTPHeaders& headers = {});
  core::Result<HTTPReply> Put(const std::string& path, const std::string& body, const std::string& contentType);
  core::Result<HTTPReply> Get(const std::string& path);
  core::Result<HTTPReply> Delete(const std::string& path);
  core::Result<HTTPReply> Send(jsonrpc2::ClientRequest req);

 private:
  core::Result<HTTPReply> readBody(HTTPReply res);

  std::string host_;
  int port_;
  bool keepAlive_ = false;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(30);
  // The kept connection and the context that bounds it.
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  std::unique_ptr<jsonrpc2::ClientConn> conn_;
};

}  // namespace testsupport
