// The log configuration reader: any config.ini gives settings or nothing, and the settings it
// gives, saved back into that very file, read back the same.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/log_config.h"

namespace {

using fuzz::Check;

// A scratch directory of this process, removed when it ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-log-config-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "a scratch directory can be made");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool sameConfig(const applog::LogConfig& a, const applog::LogConfig& b) {
  return a.level == b.level && a.target == b.target && a.maxSizeMB == b.maxSizeMB && a.maxAgeDays == b.maxAgeDays &&
         a.maxBackups == b.maxBackups && a.compress == b.compress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDir dir;
  const std::string path = dir.path() + "/config.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Check(out.good(), "the input can be written");
  }
  // Odd values, so that a key that is read wrongly shows.
  const applog::LogConfig base{applog::Level::Debug, applog::TargetFile, 7, 11, 13, false};
  auto section = applog::LoadLogSection(path, base);
  if (!section) return 0;

  applog::LogConfig cfg = section->config;
  cfg.level = applog::LevelFromString(section->levelText);
  cfg.target = applog::TargetFromString(section->targetText);
  Check(applog::LevelFromString(applog::LevelString(cfg.level)) == cfg.level, "a level's name reads back");
  Check(applog::TargetFromString(applog::TargetString(cfg.target)) == cfg.target, "a target's name reads back");

  Check(!applog::SaveLogSection(path, cfg), "the settings can be saved");
  auto saved = applog::LoadLogSection(path, base);
  Check(saved.has_value(), "a saved file has the section");
  applog::LogConfig back = saved->config;
  back.level = applog::LevelFromString(saved->levelText);
  back.target = applog::TargetFromString(saved->targetText);
  Check(sameConfig(back, cfg), "saved settings read back the same");
  return 0;
}
