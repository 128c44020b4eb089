#include "app/utils/url.h"

#include <optional>
#include <utility>

#include "rtu_linux_modules/core/text.h"

namespace utils {

namespace {

// Host names and IPv6 zones allow fewer characters and escapes than the other parts.
enum class Part { Other, Host, Zone };

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ASCII bytes allowed as they are in a host name: unreserved and sub-delims, ':' and the IPv6 brackets.
bool hostByteOK(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

core::Error escapeError(std::string_view s) { return core::Errorf("invalid URL escape {}", core::Quote(s)); }

core::Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s.substr(i, 3));
      const std::string_view esc = s.substr(i, 3);
      const int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // A host may only escape non-ASCII bytes; "%25" stands for the zone separator.
      if (part == Part::Host && v < 0x80 && esc != "%25") return escapeError(esc);
      if (part == Part::Zone && esc != "%25" && v != ' ' && (v >= 0x80 || !hostByteOK(static_cast<unsigned char>(v)))) {
        return escapeError(esc);
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && static_cast<unsigned char>(c) < 0x80 &&
        !hostByteOK(static_cast<unsigned char>(c))) {
      return core::Errorf("invalid character {} in host name", core::Quote(s.substr(i, 1)));
    }
    out += c;
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

core::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return core::Error::New("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return core::Errorf("invalid port {} after host", core::Quote(colonPort));
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto addr = unescape(host.substr(0, zone), Part::Host);
      if (!addr) return addr;
      auto zoneID = unescape(host.substr(zone, close - zone), Part::Zone);
      if (!zoneID) return zoneID;
      auto rest = unescape(host.substr(close), Part::Host);
      if (!rest) return rest;
      return *addr + *zoneID + *rest;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return core::Errorf("invalid port {} after host", core::Quote(colonPort));
  }
  return unescape(host, Part::Host);
}

struct Authority {
  std::string host;
  std::optional<std::string> user, pass;
};

core::Result<Authority> parseAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  Authority a{std::move(*host), std::nullopt, std::nullopt};
  if (at == std::string_view::npos) return a;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return core::Error::New("net/url: invalid userinfo");
  const size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Part::Other);
  if (!user) return user.error();
  a.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Part::Other);
    if (!pass) return pass.error();
    a.pass = std::move(*pass);
  }
  return a;
}

// Splits off the scheme; none when the text does not start with one.
core::Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::Error::New("missing protocol scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), s};
}

struct Parsed {
  std::string scheme;
  Authority authority;
  std::string path;
};

core::Result<Parsed> parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return core::Error::New("net/url: invalid control character in URL");
    }
  }
  auto split = splitScheme(raw);
  if (!split) return split.error();
  Parsed p;
  p.scheme = core::ToLower(split->first);
  std::string_view rest = split->second;
  rest = rest.substr(0, rest.find('?'));  // the query plays no part here

  if (rest.empty() || rest[0] != '/') {
    // "scheme:opaque" has no host and no path of its own.
    if (!p.scheme.empty()) return p;
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return core::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!p.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    auto a = parseAuthority(authority.substr(0, slash));
    if (!a) return a.error();
    p.authority = std::move(*a);
  }
  auto path = unescape(rest, Part::Other);
  if (!path) return path.error();
  p.path = std::move(*path);
  return p;
}

}  // namespace

core::Result<URLInfo> ParseURL(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view noFragment = text.substr(0, hash);
  auto parsed = parse(noFragment);
  if (!parsed) return core::Wrapf(parsed.error(), "parse {}: {}", core::Quote(noFragment), parsed.error());
  if (hash != std::string_view::npos) {
    if (auto frag = unescape(text.substr(hash + 1), Part::Other); !frag) {
      return core::Wrapf(frag.error(), "parse {}: {}", core::Quote(text), frag.error());
    }
  }
  if (parsed->scheme.empty()) return core::Error::New("scheme is required");
  if (parsed->authority.host.empty()) return core::Error::New("host is required");
  URLInfo info;
  info.Scheme = std::move(parsed->scheme);
  info.Host = std::move(parsed->authority.host);
  info.User = parsed->authority.user.value_or("");
  info.Pass = parsed->authority.pass.value_or("");
  info.Path = std::move(parsed->path);
  return info;
}

}  // namespace utils
