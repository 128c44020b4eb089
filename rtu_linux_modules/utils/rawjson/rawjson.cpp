#include "rtu_linux_modules/utils/rawjson/rawjson.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "rtu_linux_modules/core/text.h"

namespace rawjson {

namespace {

// Deeper nesting is refused rather than followed, as Go's decoder does.
constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte as Go's scanner names it in its errors: 'x', '\n', '\x00', 'é'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s;
  if (c < 0x80) {
    s = core::Quote(std::string(1, static_cast<char>(c)));
  } else if (c < 0xA0 || c == 0xA0 || c == 0xAD) {
    // C1 controls, no-break space and soft hyphen are not printable runes.
    s = fmt::format("\"\\u{:04x}\"", c);
  } else {
    // The byte stands for the rune U+00XX.
    char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    s = core::Quote(std::string_view(utf8, 2));
  }
  return "'" + s.substr(1, s.size() - 2) + "'";
}

core::Error syntaxError(unsigned char c, std::string_view context) {
  return core::Errorf("invalid character {} {}", quoteChar(c), context);
}

core::Error eofError() { return core::Error::New("unexpected end of JSON input"); }

// Iterative scanner over one text; never recurses, so nesting depth cannot exhaust the stack.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  size_t pos = 0;

  void skipSpace() {
    while (pos < t_.size() && isSpace(t_[pos])) ++pos;
  }

  // Scans one value starting at pos (white space before it allowed); pos ends just after it.
  core::Error scanValue() {
    std::vector<bool> stack;  // true: inside an object
    for (;;) {
      if (auto err = scanScalarOrOpen(stack)) return err;
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return {};
        skipSpace();
        if (pos >= t_.size()) return eofError();
        char c = t_[pos];
        if (!stack.back()) {
          if (c == ',') { ++pos; break; }
          if (c == ']') { ++pos; stack.pop_back(); continue; }
          return syntaxError(c, "after array element");
        }
        if (c == ',') {
          ++pos;
          if (auto err = scanKey()) return err;
          break;
        }
        if (c == '}') { ++pos; stack.pop_back(); continue; }
        return syntaxError(c, "after object key:value pair");
      }
    }
  }

 private:
  // The current byte, or the blank Go's scanner feeds in at the end of the input: inside a
  // number, literal or escape the blank is itself the offending character.
  unsigned char cur() const { return pos < t_.size() ? t_[pos] : ' '; }

  core::Error scanScalarOrOpen(std::vector<bool>& stack) {
    for (;;) {
      skipSpace();
      if (pos >= t_.size()) return eofError();
      char c = t_[pos];
      if (c == '[' || c == '{') {
        bool obj = c == '{';
        stack.push_back(obj);
        if (stack.size() > kMaxDepth) return core::Error::New("exceeded max depth");
        ++pos;
        skipSpace();
        if (pos >= t_.size()) return eofError();
        if (t_[pos] == (obj ? '}' : ']')) {
          ++pos;
          stack.pop_back();
          return {};
        }
        if (obj) {
          if (auto err = scanKeyBody()) return err;
        }
        continue;
      }
      if (c == '"') return scanString();
      if (c == '-' || isDigit(c)) return scanNumber();
      if (c == 't') return scanLiteral("true");
      if (c == 'f') return scanLiteral("false");
      if (c == 'n') return scanLiteral("null");
      return syntaxError(c, "looking for beginning of value");
    }
  }

  // A key with its colon, after a comma.
  core::Error scanKey() {
    skipSpace();
    if (pos >= t_.size()) return eofError();
    return scanKeyBody();
  }

  core::Error scanKeyBody() {
    if (t_[pos] != '"') return syntaxError(t_[pos], "looking for beginning of object key string");
    if (auto err = scanString()) return err;
    skipSpace();
    if (pos >= t_.size()) return eofError();
    if (t_[pos] != ':') return syntaxError(t_[pos], "after object key");
    ++pos;
    return {};
  }

  core::Error scanString() {
    ++pos;  // opening quote
    for (;;) {
      if (pos >= t_.size()) return eofError();
      auto c = static_cast<unsigned char>(t_[pos]);
      if (c == '"') { ++pos; return {}; }
      if (c < 0x20) return syntaxError(c, "in string literal");
      ++pos;
      if (c != '\\') continue;
      c = cur();
      if (c == 'u') {
        ++pos;
        for (int i = 0; i < 4; ++i, ++pos) {
          if (!isHex(cur())) return syntaxError(cur(), "in \\u hexadecimal character escape");
        }
        continue;
      }
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++pos;
          continue;
        default:
          return syntaxError(c, "in string escape code");
      }
    }
  }

  void skipDigits() {
    while (pos < t_.size() && isDigit(t_[pos])) ++pos;
  }

  core::Error scanNumber() {
    if (t_[pos] == '-') {
      ++pos;
      if (!isDigit(cur())) return syntaxError(cur(), "in numeric literal");
    }
    if (t_[pos] == '0') {
      ++pos;
    } else {
      skipDigits();
    }
    if (pos < t_.size() && t_[pos] == '.') {
      ++pos;
      if (!isDigit(cur())) return syntaxError(cur(), "after decimal point in numeric literal");
      skipDigits();
    }
    if (pos < t_.size() && (t_[pos] == 'e' || t_[pos] == 'E')) {
      ++pos;
      if (cur() == '+' || cur() == '-') ++pos;
      if (!isDigit(cur())) return syntaxError(cur(), "in exponent of numeric literal");
      skipDigits();
    }
    return {};
  }

  core::Error scanLiteral(std::string_view word) {
    ++pos;
    for (size_t i = 1; i < word.size(); ++i, ++pos) {
      if (cur() != static_cast<unsigned char>(word[i])) {
        return syntaxError(cur(), fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    return {};
  }

  std::string_view t_;
};

// Trims white space and checks that t is one value.
core::Result<std::string_view> validValue(std::string_view text) {
  if (auto err = Validate(text)) return err;
  size_t b = 0, e = text.size();
  while (isSpace(text[b])) ++b;
  while (isSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

Kind kindOfValid(std::string_view v) {
  switch (v.front()) {
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
  }
}

core::Error typeError(std::string_view value, std::string_view what, std::string_view type) {
  return core::Errorf("json: cannot unmarshal {} into {} of type {}", value, what, type);
}

core::Error kindError(std::string_view v, std::string_view what, std::string_view type) {
  return typeError(KindName(kindOfValid(v)), what, type);
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (isDigit(c)) v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else v |= c - 'A' + 10;
  }
  return v;
}

// Decodes a valid string literal; lone surrogates and invalid UTF-8 become U+FFFD.
std::string unquote(std::string_view lit) {
  std::string_view s = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      auto [r, n] = core::DecodeRune(s, i);
      if (r < 0) {
        appendUTF8(out, kReplacement);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: out += e; continue;  // '"', '\\', '/'
    }
    uint32_t r = hex4(s.substr(i));
    i += 4;
    if (r >= 0xD800 && r < 0xDC00) {
      if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        uint32_t lo = hex4(s.substr(i + 2));
        if (lo >= 0xDC00 && lo < 0xE000) {
          appendUTF8(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
          i += 6;
          continue;
        }
      }
      r = kReplacement;
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = kReplacement;
    }
    appendUTF8(out, r);
  }
  return out;
}

// The end of the valid value that starts at pos (white space before it skipped).
size_t valueEnd(std::string_view text, size_t pos) {
  Scanner s(text);
  s.pos = pos;
  (void)s.scanValue();
  return s.pos;
}

size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "unknown";
}

core::Error Validate(std::string_view text) {
  Scanner s(text);
  if (auto err = s.scanValue()) return err;
  s.skipSpace();
  if (s.pos < text.size()) return syntaxError(text[s.pos], "after top-level value");
  return {};
}

core::Result<Kind> KindOf(std::string_view text) {
  auto v = validValue(text);
  if (!v) return v.error();
  return kindOfValid(*v);
}

core::Result<std::vector<Member>> ObjectMembers(std::string_view text, std::string_view what,
                                                std::string_view type) {
  auto v = validValue(text);
  if (!v) return v.error();
  std::string_view o = *v;
  std::vector<Member> out;
  if (o.front() == 'n') return out;
  if (o.front() != '{') return kindError(o, what, type);
  size_t pos = skipSpace(o, 1);
  while (o[pos] != '}') {
    size_t keyEnd = valueEnd(o, pos);
    std::string key = unquote(o.substr(pos, keyEnd - pos));
    size_t valStart = skipSpace(o, skipSpace(o, keyEnd) + 1);  // past the colon
    size_t valEnd = valueEnd(o, valStart);
    out.push_back({std::move(key), o.substr(valStart, valEnd - valStart)});
    pos = skipSpace(o, valEnd);
    if (o[pos] == ',') pos = skipSpace(o, pos + 1);
  }
  return out;
}

core::Result<std::vector<std::string_view>> ArrayElements(std::string_view text, std::string_view what,
                                                          std::string_view type) {
  auto v = validValue(text);
  if (!v) return v.error();
  std::string_view a = *v;
  std::vector<std::string_view> out;
  if (a.front() == 'n') return out;
  if (a.front() != '[') return kindError(a, what, type);
  size_t pos = skipSpace(a, 1);
  while (a[pos] != ']') {
    size_t end = valueEnd(a, pos);
    out.push_back(a.substr(pos, end - pos));
    pos = skipSpace(a, end);
    if (a[pos] == ',') pos = skipSpace(a, pos + 1);
  }
  return out;
}

const Member* Find(const std::vector<Member>& members, std::string_view key) {
  const Member* found = nullptr;
  for (const auto& m : members) {
    if (core::EqualFold(m.key, key)) found = &m;
  }
  return found;
}

core::Result<std::string> Compact(std::string_view text) {
  if (auto err = Validate(text)) return err;
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (!isSpace(c)) {
      out += c;
      inString = c == '"';
    }
  }
  return out;
}

core::Result<std::string> DecodeString(std::string_view raw, std::string_view what) {
  auto v = validValue(raw);
  if (!v) return v.error();
  switch (kindOfValid(*v)) {
    case Kind::Null: return std::string();
    case Kind::String: return unquote(*v);
    default: return kindError(*v, what, "string");
  }
}

namespace {

template <typename T>
core::Result<T> decodeInteger(std::string_view raw, std::string_view what, std::string_view type) {
  auto v = validValue(raw);
  if (!v) return v.error();
  switch (kindOfValid(*v)) {
    case Kind::Null: return T{0};
    case Kind::Number: break;
    default: return kindError(*v, what, type);
  }
  T out{};
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || end != v->data() + v->size()) {
    return typeError(fmt::format("number {}", *v), what, type);
  }
  return out;
}

}  // namespace

core::Result<int32_t> DecodeInt32(std::string_view raw, std::string_view what) {
  return decodeInteger<int32_t>(raw, what, "int32");
}

core::Result<int64_t> DecodeInt64(std::string_view raw, std::string_view what) {
  return decodeInteger<int64_t>(raw, what, "int64");
}

core::Result<uint64_t> DecodeUint64(std::string_view raw, std::string_view what) {
  return decodeInteger<uint64_t>(raw, what, "uint64");
}

core::Result<double> DecodeDouble(std::string_view raw, std::string_view what) {
  auto v = validValue(raw);
  if (!v) return v.error();
  switch (kindOfValid(*v)) {
    case Kind::Null: return 0.0;
    case Kind::Number: break;
    default: return kindError(*v, what, "float64");
  }
  double out = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Underflow is a tiny value, not an error; only overflow is out of range.
    std::string copy(*v);
    out = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(out)) return typeError(fmt::format("number {}", *v), what, "float64");
  }
  return out;
}

core::Result<bool> DecodeBool(std::string_view raw, std::string_view what) {
  auto v = validValue(raw);
  if (!v) return v.error();
  switch (kindOfValid(*v)) {
    case Kind::Null: return false;
    case Kind::Bool: return v->front() == 't';
    default: return kindError(*v, what, "bool");
  }
}

bool IsNull(std::string_view raw) { return raw == "null"; }

core::Error DecodeStringField(std::string_view raw, std::string& out, std::string_view what) {
  if (IsNull(raw)) return {};
  auto v = DecodeString(raw, what);
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

core::Error DecodeBoolField(std::string_view raw, bool& out, std::string_view what) {
  if (IsNull(raw)) return {};
  auto v = DecodeBool(raw, what);
  if (!v) return v.error();
  out = *v;
  return {};
}

std::string EncodeString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = core::DecodeRune(s, i);
      if (r < 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace rawjson
