// HTTP/1.1 requests read from a byte stream, a piece at a time, and responses written to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtu_linux_modules/core/error.h"

namespace jsonrpc2 {

struct HTTPRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to its query
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was not read whole: longer than the route takes, or the peer ended it early.
  core::Error bodyError;
  std::string remote;  // the peer as host:port, [host]:port for IPv6

  // The first value of the header, its name compared without regard to case; empty if absent.
  std::string_view Header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is the server's
  std::string body;
  // Called once the response has left, or with the cause when writing it failed.
  std::function<void(const core::Error&)> onWritten;

  void SetHeader(std::string name, std::string value);
  void SetContent(std::string content, std::string contentType);
};

// Reads one request after the other from the bytes of a connection. Each call takes what it can
// use from the front of the buffer and leaves the bytes of a following request there.
class RequestParser {
 public:
  enum class Step { More, Done, Bad };
  // The largest body to read for a request whose head is known.
  using BodyLimit = std::function<uint64_t(const HTTPRequest&)>;

  static constexpr size_t kMaxHeadBytes = 64 * 1024;

  Step Parse(std::string& in, const BodyLimit& limit);
  // The peer closed its side: true when a request whose body was cut short is to be answered
  // (Done, with bodyError "unexpected EOF").
  bool Eof();
  // Ready for the next request.
  void Reset();

  HTTPRequest& Request() { return req_; }
  const HTTPRequest& Request() const { return req_; }
  // After Bad: the status to answer with.
  int BadStatus() const { return badStatus_; }
  // True once after a head that asked for "100-continue" when its body is to be read.
  bool TakeContinue() { return std::exchange(continue_, false); }
  // The connection may carry another request after this one.
  bool KeepAlive() const { return keepAlive_ && !bodyUnread_; }
  // Some bytes of a request have been taken.
  bool Started() const { return phase_ != Phase::Head; }

 private:
  enum class Phase { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Bad };

  Step parseHead(std::string& in, const BodyLimit& limit);
  bool readHead(std::string_view head);
  bool readFields(std::string_view fields);
  Step bodyStep(std::string& in);
  Step tooLarge();
  Step fail(int status);
  bool refuse(int status);

  HTTPRequest req_;
  Phase phase_ = Phase::Head;
  size_t scanned_ = 0;      // bytes of the buffer searched for the head's end
  uint64_t remaining_ = 0;  // of the body or of the chunk
  uint64_t limit_ = 0;
  uint64_t contentLength_ = 0;
  size_t trailerBytes_ = 0;
  bool chunked_ = false;
  bool keepAlive_ = true;
  bool continue_ = false;
  bool bodyUnread_ = false;
  int badStatus_ = 0;
};

std::string_view StatusText(int status);

// Syntax shared by requests and responses.
bool IsToken(std::string_view s);
// Without the spaces and tabs around it.
std::string_view TrimBlanks(std::string_view s);
// A line without the CR of its CRLF.
std::string_view WithoutCR(std::string_view line);
// Where a head ends in buf: just past the empty line (LF or CRLF) that closes it, looking at the
// line ends from `from` on (a caller that has searched a shorter buf already passes its size); npos
// while it has not come.
size_t FindHeadEnd(std::string_view buf, size_t from);
// A "name: value" field line (without its line end), the value without the blanks around it; false
// for a folded line or blanks before the colon, which hide one field in another.
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value);
// Whether a comma-separated header value lists the token, compared without regard to case.
bool ListsToken(std::string_view value, std::string_view token);
// The first value of the named field, its name compared without regard to case; empty if absent.
std::string_view HeaderValue(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);
// A Content-Length value: decimal digits only, at most 18 of them.
bool ParseContentLength(std::string_view value, uint64_t& out);
// The size on a chunk line (without its line end): hexadecimal, at most 15 digits, before any
// extension, blanks around it allowed.
bool ParseChunkSize(std::string_view line, uint64_t& out);

// The bytes of a response: Content-Length added (none for 204), the body left out for a HEAD
// request, "Connection: close" when the connection ends after it, "Connection: keep-alive" when
// an HTTP/1.0 peer keeps it.
std::string FormatResponse(const HTTPResponse& res, bool withBody, bool close, bool http10);

// A plain-text reply of the server itself: the status line's text as its body.
HTTPResponse PlainResponse(int status);

}  // namespace jsonrpc2
