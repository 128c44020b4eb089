#include "rtu_linux_modules/utils/jsonstream/jsonstream.h"

#include <cstring>

namespace {

enum State : int32_t {
  kStart,        // before the outermost '{' or '['
  kValue,        // a value is expected (after ':' or ',' in an array)
  kValueOrEnd,   // after '[': a value or ']'
  kKey,          // after ',' in an object: a key
  kKeyOrEnd,     // after '{': a key or '}'
  kColon,        // after a key
  kAfterValue,   // ',' or the closing bracket
  kString,       // inside a string value
  kKeyString,    // inside a key
  kEscape,       // after '\' in a string value
  kKeyEscape,    // after '\' in a key
  kUnicode,      // hex digits of \u in a string value
  kKeyUnicode,   // hex digits of \u in a key
  kLiteral,      // inside true, false or null
  kNumber,       // inside a number
};

// Number parts, kept in `sub`.
enum Num : int32_t { kMinus, kZero, kInt, kDot, kFrac, kExp, kExpSign, kExpDigits };

const char* const kLiterals[] = {"true", "false", "null"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A number may end at the byte that follows it; that byte is then read as the next token.
bool numberCanEnd(int32_t part) { return part == kZero || part == kInt || part == kFrac || part == kExpDigits; }

jsonstream_result_t open(jsonstream_t* p, char c) {
  if (p->depth >= JSONSTREAM_MAX_DEPTH) return jsonstreamERRDEPTH;
  p->stack[p->depth++] = static_cast<uint8_t>(c);
  p->state = (c == '{') ? kKeyOrEnd : kValueOrEnd;
  return jsonstreamINPROG;
}

jsonstream_result_t valueDone(jsonstream_t* p) {
  p->state = kAfterValue;
  return jsonstreamINPROG;
}

jsonstream_result_t close(jsonstream_t* p, char c) {
  char want = (p->stack[p->depth - 1] == '{') ? '}' : ']';
  if (c != want) return jsonstreamERR;
  if (--p->depth == 0) {
    p->state = kStart;
    return jsonstreamDONE;
  }
  return valueDone(p);
}

jsonstream_result_t startValue(jsonstream_t* p, char c) {
  if (c == '{' || c == '[') return open(p, c);
  if (c == '"') {
    p->state = kString;
    return jsonstreamINPROG;
  }
  if (c == '-' || isDigit(c)) {
    p->state = kNumber;
    p->sub = (c == '-') ? kMinus : (c == '0') ? kZero : kInt;
    return jsonstreamINPROG;
  }
  for (int32_t i = 0; i < 3; ++i) {
    if (c == kLiterals[i][0]) {
      p->state = kLiteral;
      p->sub = i * 8 + 1;  // literal index and position of the next character
      return jsonstreamINPROG;
    }
  }
  return jsonstreamERR;
}

jsonstream_result_t number(jsonstream_t* p, char c) {
  int32_t& part = p->sub;
  switch (part) {
    case kMinus:
      if (isDigit(c)) return part = (c == '0') ? kZero : kInt, jsonstreamINPROG;
      return jsonstreamERR;
    case kZero:
    case kInt:
      if (part == kInt && isDigit(c)) return jsonstreamINPROG;
      if (c == '.') return part = kDot, jsonstreamINPROG;
      if (c == 'e' || c == 'E') return part = kExp, jsonstreamINPROG;
      break;
    case kDot:
      if (isDigit(c)) return part = kFrac, jsonstreamINPROG;
      return jsonstreamERR;
    case kFrac:
      if (isDigit(c)) return jsonstreamINPROG;
      if (c == 'e' || c == 'E') return part = kExp, jsonstreamINPROG;
      break;
    case kExp:
      if (c == '+' || c == '-') return part = kExpSign, jsonstreamINPROG;
      if (isDigit(c)) return part = kExpDigits, jsonstreamINPROG;
      return jsonstreamERR;
    case kExpSign:
      if (isDigit(c)) return part = kExpDigits, jsonstreamINPROG;
      return jsonstreamERR;
    case kExpDigits:
      if (isDigit(c)) return jsonstreamINPROG;
      break;
  }
  if (!numberCanEnd(part)) return jsonstreamERR;
  valueDone(p);
  return jsonstream_parse(p, c);
}

}  // namespace

extern "C" void jsonstream_init(jsonstream_t* p) { std::memset(p, 0, sizeof *p); }

extern "C" void jsonstream_reset(jsonstream_t* p) { jsonstream_init(p); }

extern "C" jsonstream_result_t jsonstream_parse(jsonstream_t* p, char c) {
  switch (p->state) {
    case kStart:
      if (isSpace(c)) return jsonstreamINPROG;
      if (c == '{' || c == '[') return open(p, c);
      return jsonstreamERR;
    case kValue:
      if (isSpace(c)) return jsonstreamINPROG;
      return startValue(p, c);
    case kValueOrEnd:
      if (isSpace(c)) return jsonstreamINPROG;
      if (c == ']') return close(p, c);
      return startValue(p, c);
    case kKeyOrEnd:
    case kKey:
      if (isSpace(c)) return jsonstreamINPROG;
      if (c == '"') return p->state = kKeyString, jsonstreamINPROG;
      if (c == '}' && p->state == kKeyOrEnd) return close(p, c);
      return jsonstreamERR;
    case kColon:
      if (isSpace(c)) return jsonstreamINPROG;
      if (c == ':') return p->state = kValue, jsonstreamINPROG;
      return jsonstreamERR;
    case kAfterValue:
      if (isSpace(c)) return jsonstreamINPROG;
      if (c == ',') return p->state = (p->stack[p->depth - 1] == '{') ? kKey : kValue, jsonstreamINPROG;
      if (c == '}' || c == ']') return close(p, c);
      return jsonstreamERR;
    case kString:
    case kKeyString: {
      bool key = p->state == kKeyString;
      if (c == '"') {
        if (key) return p->state = kColon, jsonstreamINPROG;
        return valueDone(p);
      }
      if (c == '\\') return p->state = key ? kKeyEscape : kEscape, jsonstreamINPROG;
      if (static_cast<unsigned char>(c) < 0x20) return jsonstreamERR;
      return jsonstreamINPROG;
    }
    case kEscape:
    case kKeyEscape: {
      bool key = p->state == kKeyEscape;
      if (c == 'u') {
        p->sub = 4;
        return p->state = key ? kKeyUnicode : kUnicode, jsonstreamINPROG;
      }
      if (std::strchr("\"\\/bfnrt", c) == nullptr || c == '\0') return jsonstreamERR;
      return p->state = key ? kKeyString : kString, jsonstreamINPROG;
    }
    case kUnicode:
    case kKeyUnicode:
      if (!isHex(c)) return jsonstreamERR;
      if (--p->sub == 0) p->state = (p->state == kKeyUnicode) ? kKeyString : kString;
      return jsonstreamINPROG;
    case kLiteral: {
      const char* lit = kLiterals[p->sub / 8];
      int32_t pos = p->sub % 8;
      if (c != lit[pos]) return jsonstreamERR;
      if (lit[pos + 1] == '\0') return valueDone(p);
      p->sub++;
      return jsonstreamINPROG;
    }
    case kNumber:
      return number(p, c);
  }
  return jsonstreamERR;
}
