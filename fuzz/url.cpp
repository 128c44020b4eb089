// The server URL parser: an accepted URL has the documented shape, and its parts, written back
// with escapes, parse to the same parts.
#include <string>

#include "app/utils/url.h"
#include "fuzz/fuzz.h"

namespace {

using fuzz::Check;

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A host keeps its bytes as given, except the zone separator and a blank inside a zone.
std::string escapeHost(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == '%') out += "%25";
    else if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = utils::ParseURL(fuzz::Text(data, size));
  if (!url) {
    Check(!url.error().Message().empty(), "a refused URL says why");
    return 0;
  }
  Check(!url->Scheme.empty() && url->Scheme.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
        "the scheme is there, in lower case");
  Check(!url->Host.empty(), "the host is there");
  Check(url->Host.find_first_of("/?#@") == std::string::npos, "the host holds no delimiter");
  Check(url->Path.empty() || url->Path[0] == '/', "the path starts with '/'");

  std::string again = url->Scheme + "://";
  if (!url->User.empty() || !url->Pass.empty()) {
    again += escape(url->User, "") + (url->Pass.empty() ? "" : ":" + escape(url->Pass, "")) + "@";
  }
  again += escapeHost(url->Host) + escape(url->Path, "/");
  auto reparsed = utils::ParseURL(again);
  Check(reparsed.ok(), "the parts written back parse");
  Check(reparsed->Scheme == url->Scheme && reparsed->Host == url->Host && reparsed->User == url->User &&
            reparsed->Pass == url->Pass && reparsed->Path == url->Path,
        "the parts written back parse to the same parts");
  return 0;
}
