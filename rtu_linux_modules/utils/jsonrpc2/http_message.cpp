#include "rtu_linux_modules/utils/jsonrpc2/http_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "rtu_linux_modules/core/text.h"

namespace jsonrpc2 {

namespace {

constexpr size_t kMaxChunkLine = 4096;

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool parseNumber(std::string_view s, uint64_t& out, int base) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// Takes up to `remaining` bytes from the front of `in` onto `body`.
void take(std::string& in, std::string& body, uint64_t& remaining) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, in.size()));
  if (body.empty() && n == in.size()) {
    body.swap(in);
    in.clear();
  } else {
    body.append(in, 0, n);
    in.erase(0, n);
  }
  remaining -= n;
}

}  // namespace

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view WithoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool ListsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (core::EqualFold(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

size_t FindHeadEnd(std::string_view buf, size_t from) {
  for (size_t nl = buf.find('\n', from); nl != std::string_view::npos; nl = buf.find('\n', nl + 1)) {
    if ((nl >= 1 && buf[nl - 1] == '\n') || (nl >= 2 && buf[nl - 1] == '\r' && buf[nl - 2] == '\n')) return nl + 1;
  }
  return std::string_view::npos;
}

bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  name = line.substr(0, colon);
  value = TrimBlanks(line.substr(colon + 1));
  return true;
}

std::string_view HeaderValue(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return {};
}

bool ParseContentLength(std::string_view value, uint64_t& out) {
  return value.size() <= 18 && parseNumber(value, out, 10);
}

bool ParseChunkSize(std::string_view line, uint64_t& out) {
  const std::string_view size = TrimBlanks(line.substr(0, line.find(';')));
  return size.size() <= 15 && parseNumber(size, out, 16);
}

std::string_view HTTPRequest::Header(std::string_view name) const { return HeaderValue(headers, name); }

void HTTPResponse::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void HTTPResponse::SetContent(std::string content, std::string contentType) {
  body = std::move(content);
  SetHeader("Content-Type", std::move(contentType));
}

RequestParser::Step RequestParser::Parse(std::string& in, const BodyLimit& limit) {
  switch (phase_) {
    case Phase::Done: return Step::Done;
    case Phase::Bad: return Step::Bad;
    case Phase::Head: return parseHead(in, limit);
    default: return bodyStep(in);
  }
}

RequestParser::Step RequestParser::parseHead(std::string& in, const BodyLimit& limit) {
  if (scanned_ == 0) {
    // Blank lines before a request are left over from the previous one's body.
    size_t blank = in.find_first_not_of("\r\n");
    in.erase(0, blank == std::string::npos ? in.size() : blank);
  }
  const size_t end = FindHeadEnd(in, scanned_);
  if (end == std::string::npos) {
    scanned_ = in.size();
    return in.size() > kMaxHeadBytes ? fail(431) : Step::More;
  }
  if (end > kMaxHeadBytes) return fail(431);
  if (!readHead(std::string_view(in).substr(0, end))) return Step::Bad;
  in.erase(0, end);
  scanned_ = 0;

  limit_ = limit(req_);
  if (chunked_) {
    phase_ = Phase::ChunkSize;
  } else if (contentLength_ > limit_) {
    return tooLarge();
  } else if (contentLength_ > 0) {
    remaining_ = contentLength_;
    phase_ = Phase::Body;
  } else {
    phase_ = Phase::Done;
    return Step::Done;
  }
  continue_ = continue_ && req_.minorVersion == 1;
  return bodyStep(in);
}

bool RequestParser::readHead(std::string_view head) {
  const size_t eol = head.find('\n');
  const std::string_view line = WithoutCR(head.substr(0, eol));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return refuse(400);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || target.find_first_of(" \t\r") != std::string_view::npos) {
    return refuse(400);
  }
  if (version == "HTTP/1.1" || version == "HTTP/1.0") {
    req_.minorVersion = version.back() - '0';
  } else {
    const bool looksLikeHTTP = version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.';
    return refuse(looksLikeHTTP ? 505 : 400);
  }
  req_.method = method;
  req_.target = target;
  req_.path = target.substr(0, target.find('?'));
  return readFields(head.substr(eol + 1));
}

bool RequestParser::readFields(std::string_view fields) {
  bool hasLength = false;
  bool hasEncoding = false;
  while (!fields.empty()) {
    const size_t eol = fields.find('\n');
    const std::string_view line = WithoutCR(fields.substr(0, eol));
    fields.remove_prefix(eol + 1);
    if (line.empty()) break;
    std::string_view name, value;
    if (!SplitField(line, name, value)) return refuse(400);
    if (core::EqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      if (!ParseContentLength(value, n) || (hasLength && n != contentLength_)) return refuse(400);
      contentLength_ = n;
      hasLength = true;
    } else if (core::EqualFold(name, "Transfer-Encoding")) {
      if (!core::EqualFold(value, "chunked") || hasEncoding) return refuse(501);
      hasEncoding = true;
    } else if (core::EqualFold(name, "Connection")) {
      if (ListsToken(value, "close")) keepAlive_ = false;
    } else if (core::EqualFold(name, "Expect")) {
      continue_ = core::EqualFold(value, "100-continue");
    }
    req_.headers.emplace_back(name, value);
  }
  // Both would let the peer and a proxy disagree on where the request ends.
  if (hasLength && hasEncoding) return refuse(400);
  chunked_ = hasEncoding;
  if (req_.minorVersion == 0) keepAlive_ = ListsToken(req_.Header("Connection"), "keep-alive");
  return true;
}

RequestParser::Step RequestParser::bodyStep(std::string& in) {
  for (;;) {
    switch (phase_) {
      case Phase::Body:
        take(in, req_.body, remaining_);
        if (remaining_ > 0) return Step::More;
        phase_ = Phase::Done;
        return Step::Done;
      case Phase::ChunkSize: {
        const size_t nl = in.find('\n');
        if (nl == std::string::npos) return in.size() > kMaxChunkLine ? fail(400) : Step::More;
        if (nl > kMaxChunkLine) return fail(400);
        uint64_t n = 0;
        if (!ParseChunkSize(WithoutCR(std::string_view(in).substr(0, nl)), n)) return fail(400);
        in.erase(0, nl + 1);
        if (n == 0) {
          phase_ = Phase::Trailer;
        } else if (req_.body.size() + n > limit_) {
          return tooLarge();
        } else {
          remaining_ = n;
          phase_ = Phase::ChunkData;
        }
        break;
      }
      case Phase::ChunkData:
        take(in, req_.body, remaining_);
        if (remaining_ > 0) return Step::More;
        phase_ = Phase::ChunkEnd;
        break;
      case Phase::ChunkEnd:
        if (in.starts_with("\r\n")) {
          in.erase(0, 2);
        } else if (in.starts_with("\n")) {
          in.erase(0, 1);
        } else if (in.empty() || in == "\r") {
          return Step::More;
        } else {
          return fail(400);
        }
        phase_ = Phase::ChunkSize;
        break;
      case Phase::Trailer: {
        // Trailer fields are read past: nothing here looks at them.
        const size_t nl = in.find('\n');
        if (nl == std::string::npos) return trailerBytes_ + in.size() > kMaxHeadBytes ? fail(431) : Step::More;
        const bool last = WithoutCR(std::string_view(in).substr(0, nl)).empty();
        trailerBytes_ += nl + 1;
        in.erase(0, nl + 1);
        if (last) {
          phase_ = Phase::Done;
          return Step::Done;
        }
        if (trailerBytes_ > kMaxHeadBytes) return fail(431);
        break;
      }
      case Phase::Done: return Step::Done;
      default: return Step::Bad;
    }
  }
}

RequestParser::Step RequestParser::tooLarge() {
  req_.bodyError = core::Error::New("http: request body too large");
  req_.body.clear();
  bodyUnread_ = true;
  continue_ = false;
  phase_ = Phase::Done;
  return Step::Done;
}

bool RequestParser::refuse(int status) {
  fail(status);
  return false;
}

RequestParser::Step RequestParser::fail(int status) {
  badStatus_ = status;
  phase_ = Phase::Bad;
  return Step::Bad;
}

bool RequestParser::Eof() {
  if (phase_ == Phase::Head || phase_ == Phase::Done || phase_ == Phase::Bad) return false;
  req_.bodyError = core::Error::New("unexpected EOF");
  req_.body.clear();
  bodyUnread_ = true;
  phase_ = Phase::Done;
  return true;
}

void RequestParser::Reset() { *this = RequestParser(); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string FormatResponse(const HTTPResponse& res, bool withBody, bool close, bool http10) {
  std::string out;
  out.reserve(128 + res.body.size());
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", res.status, StatusText(res.status));
  for (const auto& [k, v] : res.headers) {
    if (core::EqualFold(k, "Content-Length") || core::EqualFold(k, "Connection")) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, v);
  }
  const bool hasBody = res.status != 204 && res.status != 304 && res.status >= 200;
  if (hasBody) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (hasBody && withBody) out += res.body;
  return out;
}

HTTPResponse PlainResponse(int status) {
  HTTPResponse res;
  res.status = status;
  res.SetContent(fmt::format("{} {}", status, StatusText(status)), "text/plain; charset=utf-8");
  return res;
}

}  // namespace jsonrpc2
