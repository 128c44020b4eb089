#include "rtu_linux_modules/utils/jsonrpc2/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <iterator>

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_message.h"

namespace jsonrpc2 {

const core::Error ErrBodyTooLarge = core::Error::New("http: response body too large");

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxChunkLine = 4096;
// Enough of a line the peer sent to recognise it in an error.
constexpr size_t kShownBytes = 80;

std::string shown(std::string_view s) { return core::Quote(s.substr(0, kShownBytes)); }

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "HTTP/1.x SSS[ reason]"; the reason is for people only.
bool parseStatusLine(std::string_view line, ClientResponse& res) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return false;
  if (line[7] != '0' && line[7] != '1') return false;
  const std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) || code[0] == '0') {
    return false;
  }
  if (line.size() > 12 && line[12] != ' ') return false;
  res.minorVersion = line[7] - '0';
  res.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return true;
}

}  // namespace

std::string_view ClientResponse::Header(std::string_view name) const { return HeaderValue(headers, name); }

core::Result<std::unique_ptr<ClientConn>> ClientConn::Dial(const core::ContextPtr& ctx, const std::string& host,
                                                           int port) {
  auto sock = core::Socket::Dial(ctx, host, std::to_string(port));
  if (!sock) return sock.error();
  std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 80) hostHeader += ":" + std::to_string(port);
  return std::make_unique<ClientConn>(std::move(*sock), std::move(hostHeader));
}

core::Result<ClientResponse> ClientConn::Send(const ClientRequest& req) {
  if (!KeepAlive()) return core::Error::New("http: connection cannot carry another request");
  // A line break anywhere in the head would let a value smuggle in fields or a second request.
  if (!IsToken(req.method) || req.target.empty() || req.target.find_first_of(" \t\r\n") != std::string::npos) {
    return core::Errorf("http: invalid request line {} {}", shown(req.method), shown(req.target));
  }
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.target, hostHeader_);
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || hasLineBreak(value)) return core::Errorf("http: invalid header field {}", shown(name));
    if (core::EqualFold(name, "Host") || core::EqualFold(name, "Content-Length")) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", req.body.size());
  }
  out += "\r\n";
  // One write: a head and a small body in two segments would wait on delayed acknowledgements.
  out += req.body;
  headOnly_ = req.method == "HEAD";
  keepAlive_ = false;  // until a reply says otherwise
  if (auto err = sock_->WriteAll(out)) {
    // A server may answer and close before taking the whole request: its answer counts.
    auto res = readHead();
    return res ? res : core::Result<ClientResponse>(err);
  }
  return readHead();
}

core::Result<bool> ClientConn::fill() {
  const size_t old = in_.size();
  in_.resize(old + kReadChunk);
  auto n = sock_->Read({in_.data() + old, kReadChunk});
  in_.resize(old + (n ? *n : 0));
  if (!n) return n.error();
  return *n > 0;
}

size_t ClientConn::take(std::string& out, uint64_t n) {
  const size_t k = static_cast<size_t>(std::min<uint64_t>(n, in_.size()));
  out.append(in_, 0, k);
  in_.erase(0, k);
  return k;
}

core::Result<std::string> ClientConn::readLine(size_t max, std::string_view what) {
  size_t nl;
  while ((nl = in_.find('\n')) == std::string::npos) {
    if (in_.size() > max) return core::Errorf("http: {} too long", what);
    auto more = fill();
    if (!more) return more.error();
    if (!*more) return core::Error::New("unexpected EOF");
  }
  if (nl > max) return core::Errorf("http: {} too long", what);
  std::string line(WithoutCR(std::string_view(in_).substr(0, nl)));
  in_.erase(0, nl + 1);
  return line;
}

core::Result<ClientResponse> ClientConn::readHead() {
  // The bound covers every interim head too, so that a stream of them cannot go on for ever.
  size_t headBytes = 0;
  for (;;) {
    size_t end = std::string::npos, scanned = 0;
    for (;;) {
      end = FindHeadEnd(in_, scanned);
      if (end != std::string::npos || headBytes + in_.size() > kMaxHeadBytes) break;
      scanned = in_.size();
      auto more = fill();
      if (!more) return more.error();
      if (!*more) {
        return core::Error::New(in_.empty() ? "connection closed while reading" : "unexpected EOF in response head");
      }
    }
    if (end == std::string::npos || headBytes + end > kMaxHeadBytes) {
      return core::Error::New("http: response head too large");
    }
    headBytes += end;
    const std::string head = in_.substr(0, end);
    in_.erase(0, end);

    ClientResponse res;
    std::string_view rest = head;
    auto nextLine = [&rest] {
      const size_t nl = rest.find('\n');
      const std::string_view line = WithoutCR(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
      return line;
    };
    const std::string_view statusLine = nextLine();
    if (!parseStatusLine(statusLine, res)) return core::Errorf("malformed HTTP response {}", shown(statusLine));
    for (std::string_view line = nextLine(); !line.empty(); line = nextLine()) {
      std::string_view name, value;
      if (!SplitField(line, name, value)) return core::Errorf("malformed response header {}", shown(line));
      res.headers.emplace_back(name, value);
    }
    // 101 would change the protocol: it is final, and nothing here speaks the next one.
    if (res.status >= 100 && res.status < 200 && res.status != 101) continue;

    std::optional<uint64_t> length;
    for (const auto& [name, value] : res.headers) {
      if (!core::EqualFold(name, "Content-Length")) continue;
      uint64_t n = 0;
      if (!ParseContentLength(value, n) || (length && *length != n)) return core::Errorf("bad Content-Length {}", shown(value));
      length = n;
    }
    const std::string_view encoding = res.Header("Transfer-Encoding");
    const bool chunked = !encoding.empty();
    if (chunked && !core::EqualFold(encoding, "chunked")) {
      return core::Errorf("unsupported transfer encoding {}", shown(encoding));
    }
    if (headOnly_ || res.status < 200 || res.status == 204 || res.status == 304) {
      framing_ = Framing::Done;
    } else if (chunked) {
      framing_ = Framing::Chunked;
    } else if (length) {
      framing_ = *length > 0 ? Framing::Length : Framing::Done;
      length_ = *length;
    } else {
      framing_ = Framing::UntilClose;
    }
    // With both, a peer and a proxy could disagree on where the reply ends: never reused.
    keepAlive_ = res.minorVersion == 1 && framing_ != Framing::UntilClose && res.status != 101 &&
                 !(chunked && length) && !ListsToken(res.Header("Connection"), "close");
    return res;
  }
}

core::Error ClientConn::ReadBody(ClientResponse& res, uint64_t limit) {
  core::Error err;
  switch (framing_) {
    case Framing::Done: return {};
    case Framing::Length:
      if (length_ > limit) {
        err = ErrBodyTooLarge;
      } else {
        res.body.reserve(res.body.size() + static_cast<size_t>(length_));
        err = readExactly(res.body, length_);
      }
      break;
    case Framing::Chunked: err = readChunked(res.body, limit); break;
    case Framing::UntilClose: err = readToEnd(res.body, limit); break;
  }
  framing_ = Framing::Done;
  if (err) keepAlive_ = false;  // what is left of the body is still on the connection
  return err;
}

core::Error ClientConn::need() {
  if (!in_.empty()) return {};
  auto more = fill();
  if (!more) return more.error();
  return *more ? core::Error() : core::Error::New("unexpected EOF");
}

core::Error ClientConn::readExactly(std::string& out, uint64_t n) {
  while (n > 0) {
    if (auto err = need()) return err;
    n -= take(out, n);
  }
  return {};
}

core::Error ClientConn::readToEnd(std::string& out, uint64_t limit) {
  for (;;) {
    if (in_.size() > limit - out.size()) return ErrBodyTooLarge;
    take(out, in_.size());
    auto more = fill();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

core::Error ClientConn::readChunked(std::string& body, uint64_t limit) {
  // Chunk lines cost bytes that are not body: far more of them than of body is a peer stalling.
  size_t overhead = 0;
  for (;;) {
    auto line = readLine(kMaxChunkLine, "chunk line");
    if (!line) return line.error();
    overhead += line->size() + 2;
    if (overhead > kMaxHeadBytes + body.size()) {
      return core::Error::New("http: chunked encoding contains too much non-data");
    }
    uint64_t n = 0;
    if (!ParseChunkSize(*line, n)) return core::Errorf("malformed chunk size {}", shown(*line));
    if (n == 0) break;
    if (n > limit - body.size()) return ErrBodyTooLarge;
    if (auto err = readExactly(body, n)) return err;
    // The chunk's own line end.
    if (auto err = need()) return err;
    if (in_[0] == '\r') {
      in_.erase(0, 1);
      if (auto err = need()) return err;
    }
    if (in_[0] != '\n') return core::Error::New("malformed chunked encoding");
    in_.erase(0, 1);
  }
  // Trailer fields are read past: nothing here looks at them.
  size_t trailerBytes = 0;
  for (;;) {
    auto line = readLine(kMaxHeadBytes - trailerBytes, "response trailer");
    if (!line) return line.error();
    if (line->empty()) return {};
    trailerBytes += line->size() + 2;
  }
}

}  // namespace jsonrpc2
