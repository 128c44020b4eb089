// The FTP client's reply reader and passive-mode parsers. The first byte chooses how the
// connection cuts the rest into reads: the replies must not depend on it.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "rtu_linux_modules/utils/ftpclient/reply.h"

namespace {

using fuzz::Check;

struct Outcome {
  std::vector<ftpclient::Reply> replies;
  std::string error;  // what ended the reading
};

Outcome readAll(std::string_view bytes, size_t chunk) {
  ftpclient::ReplyReader reader([&bytes, chunk](std::span<char> buf) -> core::Result<size_t> {
    const size_t n = std::min({chunk, buf.size(), bytes.size()});
    std::copy_n(bytes.data(), n, buf.data());
    bytes.remove_prefix(n);
    return n;
  });
  Outcome out;
  for (;;) {
    auto r = reader.Next();
    if (!r) {
      out.error = r.error().Message();
      return out;
    }
    out.replies.push_back(std::move(*r));
  }
}

void checkPort(const core::Result<std::string>& port) {
  if (!port) return;
  Check(!port->empty() && port->find_first_not_of("0123456789") == std::string::npos, "a port is decimal");
  const long n = std::stol(*port);
  Check(n >= 1 && n <= 65535, "a port is in range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::Text(data + 1, size - 1);
  const size_t chunk = data[0] % 16 + 1;
  const Outcome small = readAll(bytes, chunk);
  const Outcome whole = readAll(bytes, bytes.size() + 1);
  Check(small.error == whole.error && small.replies.size() == whole.replies.size(),
        "the replies do not depend on how the bytes arrive");
  for (size_t i = 0; i < whole.replies.size(); ++i) {
    const auto& r = whole.replies[i];
    Check(r.code == small.replies[i].code && r.text == small.replies[i].text, "the same replies either way");
    Check(r.code >= 100 && r.code <= 599, "a reply code has three digits, 1 to 5 first");
    checkPort(ftpclient::EPSVPort(r.text));
    checkPort(ftpclient::PASVPort(r.text));
  }
  return 0;
}
