// The serial framing's end-of-JSON recognizer, driven as the framing drives it (a message starts
// at '{' or '[', ends at DONE, is dropped at an error), against the raw-JSON validator and a
// reference parser: what it delivers is one valid object or array, and it refuses a byte only when
// no valid JSON could start with the bytes so far.
#include <algorithm>
#include <optional>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/reference_json.h"
#include "rtu_linux_modules/utils/jsonstream/jsonstream.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace {

using fuzz::Check;

// True when text is the beginning of some valid JSON value; nothing when it cannot be told. The
// validator's errors are exact, except one: like Go's, it feeds a blank in at the end, so a text
// cut inside a literal, number or escape gets an error about ' '. The reference parser tells
// those apart, but cannot be trusted elsewhere: its lexer reports a bad token only at the token's
// end.
std::optional<bool> validPrefix(std::string_view text) {
  const core::Error err = rawjson::Validate(text);
  if (!err || err.Message() == "unexpected end of JSON input") return true;
  if (!err.Message().starts_with("invalid character ' '")) return false;
  switch (fuzz::Reference(text)) {
    case fuzz::Verdict::Valid:
    case fuzz::Verdict::Prefix: return true;
    case fuzz::Verdict::Invalid: return false;
    case fuzz::Verdict::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

int nesting(std::string_view text) {
  int depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  jsonstream_t p;
  jsonstream_init(&p);
  size_t start = std::string_view::npos;  // of the message being received
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (start == std::string_view::npos) {
      if (c != '{' && c != '[') continue;  // text or noise for the framing
      start = i;
    }
    const std::string_view msg = text.substr(start, i + 1 - start);
    const jsonstream_result_t r = jsonstream_parse(&p, c);
    if (r == jsonstreamINPROG) continue;
    if (r == jsonstreamDONE) {
      Check(!rawjson::Validate(msg), "a delivered message is valid JSON");
      Check(msg.find('\0') == std::string_view::npos, "a delivered message holds no NUL (it is passed on as a C string)");
    } else if (r == jsonstreamERRDEPTH) {
      Check(validPrefix(msg) != false && nesting(msg) > JSONSTREAM_MAX_DEPTH, "a depth error means too deep, not invalid");
    } else {
      Check(r == jsonstreamERR, "the result is one of the documented ones");
      Check(validPrefix(msg) != true, "a refused byte makes the message invalid");
    }
    jsonstream_reset(&p);
    start = std::string_view::npos;
  }
  if (start != std::string_view::npos) {
    const std::string_view rest = text.substr(start);
    Check(validPrefix(rest) != false && rawjson::Validate(rest), "an unfinished message is a valid beginning, not yet a value");
  }
  return 0;
}
