// Classification and compaction of JSON texts from the board and the cloud.
#pragma once

#include <string>
#include <string_view>

namespace utils {

inline constexpr std::string_view kJsonInvalid = "invalid";
inline constexpr std::string_view kJsonRPC2 = "jsonrpc2";
inline constexpr std::string_view kJsonData = "jsondata";

inline constexpr std::string_view kRPC2Request = "request";
inline constexpr std::string_view kRPC2Response = "response";
inline constexpr std::string_view kRPC2Unknown = "unknown";
inline constexpr std::string_view kRPC2Invalid = "invalid";

// "jsonrpc2" for an object whose "jsonrpc" member is the string "2.0" as written, "jsondata" for
// any other object (null counts as an empty one), "invalid" otherwise.
std::string_view DetectJsonType(std::string_view text);

// "request" (has "method"), "response" (has "result" or "error"), "unknown", or "invalid" when
// the text is not a JSON-RPC 2.0 object.
std::string_view DetectRPC2Role(std::string_view text);

// The JSON without insignificant white space; text that is not JSON comes back as it is.
std::string FormatCompactJSON(std::string_view data);

}  // namespace utils
