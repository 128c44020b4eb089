// The logging settings: the output set, the [Log] section of config.ini and its value syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/error.h"

namespace applog {

// The outputs a line goes to.
enum Target : uint32_t { TargetConsole = 1u << 0, TargetFile = 1u << 1 };

// Pieces split at ",", trimmed, lower-cased: "console", "file", "all"; others are ignored.
uint32_t TargetFromString(std::string_view s);
// "none", or the member names in the order console, file joined by ",".
std::string TargetString(uint32_t t);

struct LogConfig {
  Level level = Level::Trace;
  uint32_t target = TargetConsole;
  int64_t maxSizeMB = 0;   // 0: the file writer's default
  int64_t maxAgeDays = 0;  // 0: no age limit
  int64_t maxBackups = 0;  // 0: keep all
  bool compress = true;
};

// What a config.ini's [Log] section asks for.
struct LogSection {
  LogConfig config;        // the numeric and bool keys applied over the given base
  std::string levelText;   // "trace" without a Level key
  std::string targetText;  // "console" without a Target key
  // One sentence per key or value that is not understood: what it says and what is used instead.
  std::vector<std::string> notUnderstood;
};

// Reads path; nothing when it is missing, unreadable or has no [Log] section.
std::optional<LogSection> LoadLogSection(const std::string& path, const LogConfig& base);

// Writes cfg into the [Log] section of path, keeping the rest of an existing file; replaces it atomically.
core::Error SaveLogSection(const std::string& path, const LogConfig& cfg);

// Decimal, or 0x / 0 / 0o / 0b prefixed, with an optional sign; nothing when it does not parse.
std::optional<int64_t> ParseIniInt(std::string_view s);
// The usual true/false words ("1", "t", "yes", "On", …); nothing for anything else.
std::optional<bool> ParseIniBool(std::string_view s);

}  // namespace applog
