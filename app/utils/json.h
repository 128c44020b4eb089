// Classification and compaction of JSON texts from the board and the cloud.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace utils {

inline constexpr std::string_view kJsonInvalid = "invalid";
inline constexpr std::string_view kJsonRPC2 = "jsonrpc2";
inline constexpr std::string_view kJsonData = "jsondata";

inline constexpr std::string_view kRPC2Request = "request";
inline constexpr std::string_view kRPC2Response = "response";
inline constexpr std::string_view kRPC2Unknown = "unknown";
inline constexpr std::string_view kRPC2Invalid = "invalid";

// A JSON message classified in one pass: its kind, its JSON-RPC role and its members, whose
// values are spans of the text (valid while the text lives).
struct JsonHead {
  std::string_view kind = kJsonInvalid;
  std::string_view role = kRPC2Invalid;  // of a "jsonrpc2" message
  std::vector<rawjson::Member> members;
};
JsonHead ClassifyJson(std::string_view text);

// "jsonrpc2" for an object whose "jsonrpc" member is the string "2.0" as written, "jsondata" for
// any other object (null counts as an empty one), "invalid" otherwise.
std::string_view DetectJsonType(std::string_view text);

// "request" (has "method"), "response" (has "result" or "error"), "unknown", or "invalid" when
// the text is not a JSON-RPC 2.0 object.
std::string_view DetectRPC2Role(std::string_view text);

// The JSON without insignificant white space; text that is not JSON comes back as it is.
std::string FormatCompactJSON(std::string_view data);

// FormatCompactJSON as a log argument, cut as core::CutForLog: compacted only when the line is
// written, so a line whose level is off costs nothing.
struct CompactJSON {
  std::string_view text;
};

}  // namespace utils

template <>
struct fmt::formatter<utils::CompactJSON> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const utils::CompactJSON& j, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(core::CutForLog(utils::FormatCompactJSON(j.text)), ctx);
  }
};
