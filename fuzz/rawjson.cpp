// The raw-JSON layer: it accepts what an independent parser accepts (up to UTF-8 checks, the
// depth limit and number range), and every value it accepts compacts, splits, decodes and re-encodes to the same.
#include <fmt/format.h>

#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/reference_json.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace {

using fuzz::Check;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = core::DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string compact(std::string_view v) {
  auto c = rawjson::Compact(v);
  Check(c.ok(), "a part of a valid value compacts");
  return *c;
}

void checkString(std::string_view v) {
  auto s = rawjson::DecodeString(v);
  Check(s.ok(), "a string decodes");
  Check(validUTF8(*s), "a decoded string is valid UTF-8");
  const std::string encoded = rawjson::EncodeString(*s);
  Check(!rawjson::Validate(encoded), "an encoded string is valid JSON");
  auto again = rawjson::DecodeString(encoded);
  Check(again.ok() && *again == *s, "a string re-encodes to the same");
}

void checkNumber(std::string_view v) {
  if (auto i = rawjson::DecodeInt64(v)) {
    auto again = rawjson::DecodeInt64(std::to_string(*i));
    Check(again.ok() && *again == *i, "an int64 re-encodes to the same");
    auto i32 = rawjson::DecodeInt32(v);
    Check(i32.ok() == (*i >= INT32_MIN && *i <= INT32_MAX), "int32 decoding agrees with int64");
    Check(!i32.ok() || *i32 == *i, "int32 value agrees with int64");
  }
  if (auto u = rawjson::DecodeUint64(v)) {
    auto again = rawjson::DecodeUint64(std::to_string(*u));
    Check(again.ok() && *again == *u, "a uint64 re-encodes to the same");
  }
  if (auto d = rawjson::DecodeDouble(v)) {
    auto again = rawjson::DecodeDouble(fmt::format("{}", *d));
    Check(again.ok() && *again == *d, "a float64 re-encodes to the same");
  }
}

// Deeper levels are still validated and compacted as parts of their parents; checking each on
// its own too would only make deep inputs quadratic.
constexpr int kMaxCheckDepth = 32;

void checkValue(std::string_view v, int depth);

void checkObject(std::string_view v, int depth) {
  auto members = rawjson::ObjectMembers(v);
  Check(members.ok(), "an object splits into members");
  std::string rebuilt = "{";
  for (const auto& m : *members) {
    Check(!rawjson::Validate(m.raw), "a member's value is valid");
    Check(rawjson::Find(*members, m.key) != nullptr, "every member can be found by its key");
    if (rebuilt.size() > 1) rebuilt += ',';
    rebuilt += rawjson::EncodeString(m.key) + ":" + compact(m.raw);
    checkValue(m.raw, depth + 1);
  }
  rebuilt += '}';
  auto again = rawjson::ObjectMembers(rebuilt);
  Check(again.ok() && again->size() == members->size(), "an object re-encodes to as many members");
  for (size_t i = 0; i < members->size(); ++i) {
    Check((*again)[i].key == (*members)[i].key, "a member's key re-encodes to the same");
    Check((*again)[i].raw == compact((*members)[i].raw), "a member's value re-encodes to the same");
  }
}

void checkArray(std::string_view v, int depth) {
  auto elements = rawjson::ArrayElements(v);
  Check(elements.ok(), "an array splits into elements");
  std::string rebuilt = "[";
  for (auto e : *elements) {
    if (rebuilt.size() > 1) rebuilt += ',';
    rebuilt += compact(e);
    checkValue(e, depth + 1);
  }
  rebuilt += ']';
  Check(rebuilt == compact(v), "an array's compacted elements make its compacted text");
}

void checkValue(std::string_view v, int depth) {
  if (depth > kMaxCheckDepth) return;
  auto kind = rawjson::KindOf(v);
  Check(kind.ok(), "a valid value has a kind");
  switch (*kind) {
    case rawjson::Kind::String: return checkString(v);
    case rawjson::Kind::Number: return checkNumber(v);
    case rawjson::Kind::Object: return checkObject(v, depth);
    case rawjson::Kind::Array: return checkArray(v, depth);
    case rawjson::Kind::Bool: Check(rawjson::DecodeBool(v).ok(), "a bool decodes"); return;
    case rawjson::Kind::Null:
      Check(rawjson::ObjectMembers(v).ok() && rawjson::ArrayElements(v).ok(), "null is an empty object and array");
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const core::Error err = rawjson::Validate(text);
  const fuzz::Verdict reference = fuzz::Reference(text);
  if (err) {
    Check(reference != fuzz::Verdict::Valid || err.Message() == "exceeded max depth",
          "what the reference parser accepts is valid");
    Check(!rawjson::Compact(text).ok() && !rawjson::KindOf(text).ok(), "invalid text neither compacts nor has a kind");
    return 0;
  }
  Check(reference == fuzz::Verdict::Valid || reference == fuzz::Verdict::Unknown,
        "what validates is accepted by the reference parser");
  const std::string c = compact(text);
  Check(!rawjson::Validate(c), "compacted text is valid");
  Check(compact(c) == c, "compaction is idempotent");
  Check(*rawjson::KindOf(c) == *rawjson::KindOf(text), "compaction keeps the kind");
  checkValue(text, 0);
  return 0;
}
