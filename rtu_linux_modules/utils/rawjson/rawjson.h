// JSON kept as received: validation with exact spans, compaction, keys matched without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace rawjson {

// An already encoded JSON value kept as its exact bytes; empty means absent.
struct RawJSON {
  RawJSON() = default;
  explicit RawJSON(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
  std::string text;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object": the words of the type errors.
std::string_view KindName(Kind k);

// One member of an object: the decoded key and the member's value as its exact bytes.
struct Member {
  std::string key;
  std::string_view raw;
};

// Checks that text is exactly one JSON value with optional surrounding white space.
// Errors read like "invalid character 'x' looking for beginning of value" or "unexpected end of JSON input".
core::Error Validate(std::string_view text);

// The kind of one valid JSON value (validates first).
core::Result<Kind> KindOf(std::string_view text);

// The members of an object in input order; null gives none. Anything else is a type error
// naming what and type (see the typed reads below).
core::Result<std::vector<Member>> ObjectMembers(std::string_view text, std::string_view what = "value",
                                                std::string_view type = "object");
// The elements of an array in order; null gives none. Anything else is a type error.
core::Result<std::vector<std::string_view>> ArrayElements(std::string_view text, std::string_view what = "value",
                                                          std::string_view type = "array");

// Hands every member of an object (null: none) to assign in input order, so that a later duplicate
// key wins; the first error of assign is returned after all members were seen, as a decoder that
// reports the first type error at the end does.
template <typename Assign>
core::Error DecodeObject(std::string_view raw, std::string_view what, std::string_view type, Assign assign) {
  auto members = ObjectMembers(raw, what, type);
  if (!members) return members.error();
  core::Error first;
  for (const auto& m : *members) {
    core::Error err = assign(m);
    if (err && !first) first = err;
  }
  return first;
}

// The member matching key without regard to case; the last one when several match. Null when absent.
const Member* Find(const std::vector<Member>& members, std::string_view key);

// The value without insignificant white space; invalid input is an error.
core::Result<std::string> Compact(std::string_view text);

// Typed reads of one raw value. A value of another JSON type gives
// "json: cannot unmarshal <kind> into <what> of type <type>" (what: "value", or "field X").
// Null gives the zero value. A number that does not fit the type is "number <text>" in the error.
core::Result<std::string> DecodeString(std::string_view raw, std::string_view what = "value");
core::Result<int32_t> DecodeInt32(std::string_view raw, std::string_view what = "value");
core::Result<int64_t> DecodeInt64(std::string_view raw, std::string_view what = "value");
core::Result<uint64_t> DecodeUint64(std::string_view raw, std::string_view what = "value");
core::Result<double> DecodeDouble(std::string_view raw, std::string_view what = "value");
core::Result<bool> DecodeBool(std::string_view raw, std::string_view what = "value");

// Field reads with Go's rules: null leaves out as it was; any other value is decoded as above.
bool IsNull(std::string_view raw);
core::Error DecodeStringField(std::string_view raw, std::string& out, std::string_view what);
core::Error DecodeBoolField(std::string_view raw, bool& out, std::string_view what);

// A JSON string literal for s (quotes and escapes added).
std::string EncodeString(std::string_view s);

}  // namespace rawjson
