// The HTTP server's request reader. The first byte chooses how the connection cuts the rest into
// reads: the requests read, and where reading stops, must not depend on it.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_message.h"

namespace {

using fuzz::Check;
using jsonrpc2::RequestParser;

constexpr uint64_t kBodyLimit = 256;

std::string describe(const RequestParser& p) {
  const auto& r = p.Request();
  std::string s = r.method + " " + r.target + " " + r.path + " 1." + std::to_string(r.minorVersion);
  for (const auto& [k, v] : r.headers) s += "|" + k + ":" + v;
  s += "|body " + r.body + "|" + r.bodyError.Message() + (p.KeepAlive() ? "|keep" : "|close");
  return s;
}

// What a connection delivering the bytes chunk by chunk makes of them, as the server reads it.
std::vector<std::string> readAll(std::string_view bytes, size_t chunk) {
  RequestParser p;
  std::string in;
  std::vector<std::string> out;
  auto limit = [](const jsonrpc2::HTTPRequest& r) {
    Check(!r.method.empty() && !r.target.empty(), "a head names a method and a target");
    return kBodyLimit;
  };
  for (;;) {
    if (bytes.empty()) {
      if (p.Eof()) out.push_back(describe(p) + " (cut)");
      return out;
    }
    const size_t n = std::min(chunk, bytes.size());
    in.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    for (;;) {
      const auto step = p.Parse(in, limit);
      if (step == RequestParser::Step::More) break;
      if (step == RequestParser::Step::Bad) {
        const int status = p.BadStatus();
        Check(status == 400 || status == 431 || status == 501 || status == 505, "a refusal has a known status");
        out.push_back("bad " + std::to_string(status));
        return out;
      }
      Check(p.Request().body.size() <= kBodyLimit, "a body is never longer than the limit");
      out.push_back(describe(p));
      if (!p.KeepAlive()) return out;
      p.Reset();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::Text(data + 1, size - 1);
  const size_t chunk = data[0] % 16 + 1;
  Check(readAll(bytes, chunk) == readAll(bytes, bytes.size() + 1), "the requests do not depend on how the bytes arrive");
  return 0;
}
