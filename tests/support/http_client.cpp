#include "tests/support/http_client.h"

#include <tuple>

#include "tests/support/support.h"

namespace testsupport {

namespace {

// The body of a test reply is never larger than this.
constexpr uint64_t kMaxBody = uint64_t{64} << 20;

}  // namespace

HTTPClient::~HTTPClient() {
  conn_.reset();
  if (cancel_) cancel_();
}

core::Result<HTTPReply> HTTPClient::Post(const std::string& path, const std::string& body,
                                         const std::string& contentType, const HTTPHeaders& headers) {
  jsonrpc2::ClientRequest req{.method = "POST", .target = path, .headers = headers, .body = body};
  req.headers.emplace_back("Content-Type", contentType);
  return Send(std::move(req));
}

core::Result<HTTPReply> HTTPClient::Put(const std::string& path, const std::string& body,
                                        const std::string& contentType) {
  return Send({.method = "PUT", .target = path, .headers = {{"Content-Type", contentType}}, .body = body});
}

core::Result<HTTPReply> HTTPClient::Get(const std::string& path) {
  return Send({.method = "GET", .target = path, .headers = {}, .body = {}});
}

core::Result<HTTPReply> HTTPClient::Delete(const std::string& path) {
  return Send({.method = "DELETE", .target = path, .headers = {}, .body = {}});
}

core::Result<HTTPReply> HTTPClient::Send(jsonrpc2::ClientRequest req) {
  if (!keepAlive_) req.headers.emplace_back("Connection", "close");
  // A kept connection is used while at least half of its time is left for the exchange.
  if (conn_ && conn_->KeepAlive() && *ctx_->Deadline() - core::Clock::now() > Scaled(timeout_) / 2) {
    // The server may have closed it while it was idle: then once more on a new one.
    if (auto res = conn_->Send(req)) return readBody(std::move(*res));
  }
  conn_.reset();
  if (cancel_) cancel_();
  std::tie(ctx_, cancel_) = core::WithTimeout(core::Background(), Scaled(timeout_));
  auto conn = jsonrpc2::ClientConn::Dial(ctx_, host_, port_);
  if (!conn) return conn.error();
  conn_ = std::move(*conn);
  auto res = conn_->Send(req);
  if (!res) {
    conn_.reset();
    return res.error();
  }
  return readBody(std::move(*res));
}

core::Result<HTTPReply> HTTPClient::readBody(HTTPReply res) {
  auto err = conn_->ReadBody(res, kMaxBody);
  if (!keepAlive_ || !conn_->KeepAlive()) conn_.reset();
  if (err) return err;
  return res;
}

}  // namespace testsupport
