// Go-style text helpers: %q quoting, the duration notation, local time formats.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// The UTF-8 sequence at s[i]: its code point and length, or -1 and 1 when it is not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// "%q" of a text: double quotes, Go escapes, printable UTF-8 kept.
std::string Quote(std::string_view s);
// "%q" of a list of texts: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items);

// Go's duration notation: "0s", "250ms", "3s", "1m23.5s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Local time as "YYYY-MM-DD hh:mm:ss".
std::string FormatLocalTime(std::chrono::system_clock::time_point t);
// Local time through a strftime layout; "%f" is not supported, ms are added by callers.
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* strftimeLayout);

// Longest payload a log line shows whole: a board report (under 1 KiB) fits, a 1 MiB command
// costs a few KiB of log, not a MiB.
inline constexpr size_t kLogPayloadMax = 4096;
// A remote or board payload as a log line shows it: unchanged up to kLogPayloadMax bytes;
// longer, its first whole UTF-8 characters within that many bytes and "...(共<length>字节)".
std::string CutForLog(std::string_view payload);

// White space as Go's strings.TrimSpace sees it (ASCII blanks).
std::string_view TrimSpace(std::string_view s);
// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);

}  // namespace core
