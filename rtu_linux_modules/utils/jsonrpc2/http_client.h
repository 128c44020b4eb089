// The client side of HTTP/1.1 on one TCP connection: a request out, its reply in, and the next
// request on the same connection when the reply allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/socket.h"

namespace jsonrpc2 {

struct ClientRequest {
  std::string method;  // "POST"
  std::string target;  // "/rpc"
  // Host and Content-Length are the connection's own: given ones are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // filled by ReadBody

  // The first value of the header, its name compared without regard to case; empty if absent.
  std::string_view Header(std::string_view name) const;
};

// "http: response body too large": the body passed the caller's limit.
extern const core::Error ErrBodyTooLarge;

// One connection; every wait on it ends with the context it was dialed with.
class ClientConn {
 public:
  static constexpr size_t kMaxHeadBytes = 64 * 1024;

  // Connects to host (a name or a numeric address, IPv6 without brackets) and port.
  static core::Result<std::unique_ptr<ClientConn>> Dial(const core::ContextPtr& ctx, const std::string& host, int port);

  // Sends the request and reads the head of its final reply (interim 1xx heads are passed
  // over). The body is left on the connection for ReadBody; a caller that does not want it just
  // drops the connection.
  core::Result<ClientResponse> Send(const ClientRequest& req);
  // Reads the body of the reply Send returned into res.body; longer than limit is ErrBodyTooLarge.
  core::Error ReadBody(ClientResponse& res, uint64_t limit);

  // The connection can carry the next request: the last reply was HTTP/1.1, framed by its
  // length or chunks, read whole and did not ask to close.
  bool KeepAlive() const { return keepAlive_ && framing_ == Framing::Done; }

  ClientConn(std::unique_ptr<core::Socket> sock, std::string hostHeader)
      : sock_(std::move(sock)), hostHeader_(std::move(hostHeader)) {}

 private:
  enum class Framing { Done, Length, Chunked, UntilClose };

  core::Result<ClientResponse> readHead();
  core::Error readExactly(std::string& out, uint64_t n);
  core::Error readToEnd(std::string& out, uint64_t limit);
  core::Error readChunked(std::string& body, uint64_t limit);
  // Makes sure in_ holds a byte; the end of the stream here cuts the reply short.
  core::Error need();
  // Reads more from the socket onto in_; false at the end of the stream.
  core::Result<bool> fill();
  // The next line of in_ without its line end; longer than max is an error named by what.
  core::Result<std::string> readLine(size_t max, std::string_view what);
  // Moves up to n bytes from the front of in_ onto out.
  size_t take(std::string& out, uint64_t n);

  std::unique_ptr<core::Socket> sock_;
  const std::string hostHeader_;
  std::string in_;  // read but not yet used
  bool headOnly_ = false;  // the request in flight was a HEAD
  Framing framing_ = Framing::Done;
  uint64_t length_ = 0;  // of a body framed by its length
  bool keepAlive_ = true;
};

}  // namespace jsonrpc2
