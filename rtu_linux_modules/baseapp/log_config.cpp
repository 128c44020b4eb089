#include "rtu_linux_modules/baseapp/log_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/core/text.h"

namespace applog {

namespace {

constexpr const char* kSection = "Log";

// Section and key names compared exactly; UTF-8 text kept as bytes.
struct IniDoc : CSimpleIniCaseA {
  IniDoc() { SetUnicode(true); }
};

constexpr std::string_view kKeys[] = {"Level", "Target", "MaxFileSize", "MaxReserveDays", "MaxBackupFileCnts",
                                      "IsCompress"};

void applyInt(const IniDoc& ini, const char* key, int64_t& field, std::vector<std::string>& notes) {
  if (const char* v = ini.GetValue(kSection, key, nullptr)) {
    if (auto n = ParseIniInt(v)) {
      field = *n;
    } else {
      notes.push_back(fmt::format("[Log] {} = {} is not a whole number; using {}", key, core::Quote(v), field));
    }
  }
}

// Keys of the section that nothing reads (a typo, or a name in the wrong case).
void noteUnknownKeys(const IniDoc& ini, std::vector<std::string>& notes) {
  IniDoc::TNamesDepend keys;
  ini.GetAllKeys(kSection, keys);
  keys.sort(IniDoc::Entry::LoadOrder());
  for (const auto& k : keys) {
    if (std::find(std::begin(kKeys), std::end(kKeys), k.pItem) != std::end(kKeys)) continue;
    notes.push_back(fmt::format("[Log] {} is not a known key ({}); ignored", core::Quote(k.pItem),
                                fmt::join(kKeys, ", ")));
  }
}

void noteLevel(const std::string& text, std::vector<std::string>& notes) {
  if (ParseLevel(text)) return;
  notes.push_back(fmt::format(
      "[Log] Level = {} is not one of trace, debug, info, warn, error, fatal, panic; using info", core::Quote(text)));
}

void noteTarget(std::string_view text, std::vector<std::string>& notes) {
  std::vector<std::string> unknown;
  for (std::string_view rest = text;;) {
    size_t comma = rest.find(',');
    std::string_view piece = core::TrimSpace(rest.substr(0, comma));
    if (!piece.empty() && TargetFromString(piece) == 0) unknown.push_back(core::Quote(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (unknown.empty()) return;
  const uint32_t used = TargetFromString(text);
  notes.push_back(fmt::format("[Log] Target = {}: {} {} not console, file or all; using {}{}", core::Quote(text),
                              fmt::join(unknown, ", "), unknown.size() == 1 ? "is" : "are", TargetString(used),
                              used == 0 ? " (log lines are discarded)" : ""));
}

}  // namespace

uint32_t TargetFromString(std::string_view s) {
  uint32_t t = 0;
  while (true) {
    size_t comma = s.find(',');
    std::string piece = core::ToLower(core::TrimSpace(s.substr(0, comma)));
    if (piece == "console") t |= TargetConsole;
    if (piece == "file") t |= TargetFile;
    if (piece == "all") t |= TargetConsole | TargetFile;
    if (comma == std::string_view::npos) return t;
    s.remove_prefix(comma + 1);
  }
}

std::string TargetString(uint32_t t) {
  std::string out;
  if (t & TargetConsole) out = "console";
  if (t & TargetFile) out += out.empty() ? "file" : ",file";
  return out.empty() ? "none" : out;
}

std::optional<int64_t> ParseIniInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  // Magnitude in unsigned so that the most negative value parses too.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<bool> ParseIniBool(std::string_view s) {
  static constexpr std::array<std::string_view, 13> kTrue{"1",   "t",   "T",  "y",  "true", "True", "TRUE",
                                                          "yes", "Yes", "YES", "on", "On",   "ON"};
  static constexpr std::array<std::string_view, 13> kFalse{"0",  "f",  "F",  "n",   "false", "False", "FALSE",
                                                           "no", "No", "NO", "off", "Off",   "OFF"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

std::optional<LogSection> LoadLogSection(const std::string& path, const LogConfig& base) {
  IniDoc ini;
  if (ini.LoadFile(path.c_str()) < 0 || !ini.SectionExists(kSection)) return std::nullopt;
  LogSection sec{base, "trace", "console", {}};
  auto& notes = sec.notUnderstood;
  if (const char* v = ini.GetValue(kSection, "Level", nullptr)) {
    sec.levelText = v;
    noteLevel(sec.levelText, notes);
  }
  if (const char* v = ini.GetValue(kSection, "Target", nullptr)) {
    sec.targetText = v;
    noteTarget(sec.targetText, notes);
  }
  applyInt(ini, "MaxFileSize", sec.config.maxSizeMB, notes);
  applyInt(ini, "MaxReserveDays", sec.config.maxAgeDays, notes);
  applyInt(ini, "MaxBackupFileCnts", sec.config.maxBackups, notes);
  if (const char* v = ini.GetValue(kSection, "IsCompress", nullptr)) {
    if (auto b = ParseIniBool(v)) {
      sec.config.compress = *b;
    } else {
      notes.push_back(fmt::format("[Log] IsCompress = {} is not true or false; using {}", core::Quote(v),
                                  sec.config.compress));
    }
  }
  noteUnknownKeys(ini, notes);
  return sec;
}

core::Error SaveLogSection(const std::string& path, const LogConfig& cfg) {
  if (auto err = baseapp::MkdirAll(baseapp::DirName(path), 0755)) return err;

  // An existing file that loads is the starting point, so other sections and comments survive.
  IniDoc ini;
  if (ini.LoadFile(path.c_str()) < 0) ini.Reset();
  const std::string values[] = {
      std::string(LevelString(cfg.level)), TargetString(cfg.target), std::to_string(cfg.maxSizeMB),
      std::to_string(cfg.maxAgeDays),      std::to_string(cfg.maxBackups), cfg.compress ? "true" : "false"};
  const char* keys[] = {"Level", "Target", "MaxFileSize", "MaxReserveDays", "MaxBackupFileCnts", "IsCompress"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    if (ini.SetValue(kSection, keys[i], values[i].c_str()) < 0) {
      return core::Error::New("set " + std::string(keys[i]) + " in " + path);
    }
  }
  std::string text;
  if (ini.Save(text, false) < 0) return core::Error::New("encode " + path);

  return baseapp::ReplaceFile(path, path + ".tmp", text, 0644, false);
}

}  // namespace applog
