#include "rtu_linux_modules/utils/ftpclient/reply.h"

#include <charconv>
#include <vector>

#include "rtu_linux_modules/core/text.h"

namespace ftpclient {

namespace {

// Real replies are short; anything past these is a broken or hostile server.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxReplyLines = 200;

}  // namespace

core::Result<std::string> ReplyReader::readLine() {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      if (nl > kMaxLine) break;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() > kMaxLine) break;
    char chunk[1024];
    auto n = read_(chunk);
    if (!n) return n.error();
    if (*n == 0) return core::Errorf("ftp: connection closed by the server");
    buf_.append(chunk, *n);
  }
  return core::Errorf("ftp: reply line longer than {} bytes", kMaxLine);
}

core::Result<Reply> ReplyReader::Next() {
  auto first = readLine();
  if (!first) return first.error();
  const std::string& l = *first;
  auto digit = [&](size_t i, char lo, char hi) { return l.size() > i && l[i] >= lo && l[i] <= hi; };
  if (!digit(0, '1', '5') || !digit(1, '0', '9') || !digit(2, '0', '9') ||
      (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
    return core::Errorf("ftp: malformed reply {}", core::Quote(l.substr(0, 80)));
  Reply r{std::stoi(l.substr(0, 3)), l.size() > 4 ? l.substr(4) : ""};
  if (l.size() > 3 && l[3] == '-') {
    // Multi-line: ends with the same code followed by a blank (RFC 959 4.2).
    const std::string end = l.substr(0, 3) + " ";
    for (size_t lines = 1;; ++lines) {
      if (lines > kMaxReplyLines) return core::Errorf("ftp: reply longer than {} lines", kMaxReplyLines);
      auto next = readLine();
      if (!next) return next.error();
      if (next->rfind(end, 0) == 0 || *next == end.substr(0, 3)) {
        r.text += "\n" + (next->size() > 4 ? next->substr(4) : "");
        break;
      }
      r.text += "\n" + *next;
    }
  }
  return r;
}

core::Result<int64_t> ParseNumber(std::string_view s, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > max)
    return core::Errorf("invalid number {}", core::Quote(s));
  return v;
}

core::Result<std::string> EPSVPort(const std::string& text) {
  auto open = text.find('(');
  auto close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos || close - open < 6)
    return core::Errorf("invalid EPSV reply {}", core::Quote(text));
  std::string_view inner(text.data() + open + 1, close - open - 1);
  char d = inner[0];
  if (inner[1] != d || inner[2] != d || inner.back() != d)
    return core::Errorf("invalid EPSV reply {}", core::Quote(text));
  auto port = ParseNumber(inner.substr(3, inner.size() - 4), 65535);
  if (!port || *port == 0) return core::Errorf("invalid EPSV reply {}", core::Quote(text));
  return std::to_string(*port);
}

// The host of a PASV reply is not used: data goes only to the control connection's peer, so a
// reply cannot send us elsewhere.
core::Result<std::string> PASVPort(const std::string& text) {
  // The numbers follow "(" when there is one (RFC 959), else they are the first digits (RFC 1123).
  auto start = text.find_first_of("0123456789", text.find('(') == std::string::npos ? 0 : text.find('('));
  if (start == std::string::npos) return core::Errorf("invalid PASV reply {}", core::Quote(text));
  auto end = text.find_first_not_of("0123456789,", start);
  std::string_view nums(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
  std::vector<int64_t> parts;
  for (size_t pos = 0; pos <= nums.size();) {
    auto comma = nums.find(',', pos);
    if (comma == std::string_view::npos) comma = nums.size();
    auto n = ParseNumber(nums.substr(pos, comma - pos), 255);
    if (!n) return core::Errorf("invalid PASV reply {}", core::Quote(text));
    parts.push_back(*n);
    pos = comma + 1;
  }
  if (parts.size() != 6 || (parts[4] == 0 && parts[5] == 0))
    return core::Errorf("invalid PASV reply {}", core::Quote(text));
  return std::to_string(parts[4] * 256 + parts[5]);
}

// RFC 959 Appendix II: the name is quoted, a quote inside it doubled.
core::Result<std::string> PWDPath(const std::string& text) {
  size_t at = text.find('"');
  if (at == std::string::npos) return core::Errorf("invalid PWD reply {}", core::Quote(text));
  std::string path;
  for (++at; at < text.size(); ++at) {
    if (text[at] != '"') {
      path += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == '"') {
      path += text[++at];
    } else {
      if (path.empty()) break;
      return path;
    }
  }
  return core::Errorf("invalid PWD reply {}", core::Quote(text));
}

}  // namespace ftpclient
