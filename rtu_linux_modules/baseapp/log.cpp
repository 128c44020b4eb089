#include "rtu_linux_modules/baseapp/log.h"

#include <spdlog/logger.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "rtu_linux_modules/baseapp/log_config.h"
#include "rtu_linux_modules/dozud/swlog.h"
#include "rtu_linux_modules/baseapp/log_format.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/log_output.h"
#include "rtu_linux_modules/baseapp/log_rotate.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"

namespace applog {

std::string_view LevelString(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

Level LevelFromString(std::string_view s) { return ParseLevel(s).value_or(Level::Info); }

std::optional<Level> ParseLevel(std::string_view s) {
  s = core::TrimSpace(s);
  struct Name {
    std::string_view name;
    Level level;
  };
  static constexpr Name kNames[] = {{"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
                                    {"warn", Level::Warn},   {"warning", Level::Warn}, {"info", Level::Info},
                                    {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& n : kNames) {
    if (core::EqualFold(s, n.name)) return n.level;
  }
  return std::nullopt;
}

namespace {

class AppLogger final : public Logger {
 public:
  // Fatal and panic entries end the process whatever the level, so they always reach Write.
  bool Enabled(Level l) const override {
    return l <= Level::Fatal || (l <= level() && live_.load(std::memory_order_relaxed));
  }

  void Write(Level l, const std::source_location& loc, std::string_view msg) override {
    if (l <= level()) {
      if (auto out = out_.load()) {
        spdlog::source_loc src;
        if (caller_.load(std::memory_order_relaxed)) {
          src = spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()};
        }
        // The time is ours: spdlog's own reads the C++ library's 32-bit clock on the board.
        out->log(core::WallNow(), src, ToSpdlogLevel(l), spdlog::string_view_t(msg.data(), msg.size()));
      }
    }
    if (l <= Level::Fatal) {
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

  // Callers are shown exactly while debug or trace entries are written.
  void SetLevel(Level l) {
    level_.store(static_cast<uint32_t>(l), std::memory_order_relaxed);
    caller_.store(l >= Level::Debug, std::memory_order_relaxed);
  }

  // No writers: every line is discarded without being formatted.
  void SetWriters(std::vector<std::shared_ptr<Writer>> writers) {
    if (writers.empty()) {
      live_.store(false, std::memory_order_relaxed);
      out_.store(nullptr);
      return;
    }
    auto out = std::make_shared<spdlog::logger>("app", std::make_shared<writersSink>(std::move(writers)));
    out->set_level(spdlog::level::trace);  // the filter is ours, with its seven levels
    out->set_formatter(std::make_unique<formatter>());
    out_.store(std::move(out));
    live_.store(true, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> level_{static_cast<uint32_t>(Level::Info)};
  std::atomic<bool> caller_{false};
  std::atomic<bool> live_{false};
  std::atomic<std::shared_ptr<spdlog::logger>> out_;
};

// Never destroyed: threads may still log while the process exits.
AppLogger& appLogger() {
  static auto* l = new AppLogger;
  return *l;
}

}  // namespace

Logger& App() { return appLogger(); }

}  // namespace applog

namespace baseapp {

const core::Error ErrLoggerNotInitialized = core::Error::New("logger is not initialized");

namespace {

struct LogState {
  std::mutex mu;
  std::string path;     // config.ini in use
  std::string logDir;   // where the log file goes, when it is a directory
  std::string logName;  // the log file's name
  applog::LogConfig config;
  std::shared_ptr<applog::RotatingFileWriter> file;
  std::atomic<bool> initialized{false};  // also read without mu by LogFromLib
};

LogState& logState() {
  static auto* s = new LogState;
  return *s;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With the state's mutex held.
void setLogLevelInternal(LogState& s, std::string_view name) {
  s.config.level = applog::LevelFromString(name);
  applog::appLogger().SetLevel(s.config.level);
}

// With the state's mutex held.
void setLogTargetInternal(LogState& s, std::string_view text) {
  s.config.target = applog::TargetFromString(text);
  std::vector<std::shared_ptr<applog::Writer>> writers;
  if (s.config.target & applog::TargetConsole) {
    if (applog::UnderSystemd()) {
      writers.push_back(std::make_shared<applog::systemdConsoleWriter>());
    } else {
      writers.push_back(std::make_shared<applog::stdoutWriter>());
    }
  }
  std::shared_ptr<applog::RotatingFileWriter> previous;
  if (s.config.target & applog::TargetFile) {
    const std::string dir = isDir(s.logDir) ? s.logDir : ".";
    auto file = std::make_shared<applog::RotatingFileWriter>(applog::RotateOptions{
        .filename = JoinPath(dir, s.logName),
        .maxSizeMB = s.config.maxSizeMB,
        .maxAgeDays = s.config.maxAgeDays,
        .maxBackups = s.config.maxBackups,
        .compress = s.config.compress,
    });
    previous = std::exchange(s.file, file);
    writers.push_back(std::move(file));
  }
  applog::appLogger().SetWriters(std::move(writers));
  // Closed only once the logger writes elsewhere.
  if (previous) previous->Close();
}

}  // namespace

std::string DefaultLogConfigPath(const AppDirs& dirs) { return JoinPath(dirs.config, "config.ini"); }

void InitLogger(const std::string& path, const AppDirs& dirs) {
  auto& s = logState();
  std::lock_guard lk(s.mu);
  if (s.initialized.load()) return;
  s.path = path.empty() ? DefaultLogConfigPath(dirs) : path;
  s.logDir = dirs.log;
  s.logName = dirs.program + ".log";
  std::string levelText = "trace", targetText = "console";
  if (auto sec = applog::LoadLogSection(s.path, s.config)) {
    s.config = sec->config;
    levelText = std::move(sec->levelText);
    targetText = std::move(sec->targetText);
    // Said once per start, where the operator looks first: the logger may be what is misconfigured.
    for (const auto& note : sec->notUnderstood) fmt::print(stderr, "{}: {}\n", s.path, note);
  }
  setLogLevelInternal(s, levelText);
  setLogTargetInternal(s, targetText);
  s.initialized.store(true);
}

core::Result<std::string> GetLogLevel() {
  auto& s = logState();
  std::lock_guard lk(s.mu);
  if (!s.initialized.load()) return ErrLoggerNotInitialized;
  return std::string(applog::LevelString(s.config.level));
}

core::Error UpdateLogLevel(std::string_view name) {
  auto& s = logState();
  std::lock_guard lk(s.mu);
  if (!s.initialized.load()) return ErrLoggerNotInitialized;
  setLogLevelInternal(s, name);
  return {};
}

core::Error SaveLogConfig() {
  auto& s = logState();
  std::lock_guard lk(s.mu);
  if (!s.initialized.load()) return ErrLoggerNotInitialized;
  return applog::SaveLogSection(s.path, s.config);
}

void ExitLogger() {
  auto& s = logState();
  std::lock_guard lk(s.mu);
  applog::appLogger().SetWriters({});
  if (s.file) {
    s.file->Close();
    s.file.reset();
  }
  s.initialized.store(false);
}

}  // namespace baseapp

namespace {

// The logger's level of a library level name when lines of it are written; none otherwise.
const applog::Level* enabledLevel(const char* level) {
  struct Name {
    std::string_view name;
    applog::Level level;
  };
  static constexpr Name kNames[] = {{"trace", applog::Level::Trace}, {"debug", applog::Level::Debug},
                                    {"info", applog::Level::Info},   {"warn", applog::Level::Warn},
                                    {"error", applog::Level::Error}, {"fatal", applog::Level::Fatal}};
  if (!level || !baseapp::logState().initialized.load()) return nullptr;
  for (const auto& k : kNames) {
    if (k.name == level) return applog::appLogger().Enabled(k.level) ? &k.level : nullptr;
  }
  return nullptr;
}

}  // namespace

extern "C" int32_t LogFromLibEnabled(const char* level) { return enabledLevel(level) ? 1 : 0; }

extern "C" void LogFromLib(const char* level, const char* file, int32_t line, const char* msg) {
  const applog::Level* l = enabledLevel(level);
  if (!l) return;
  auto& app = applog::appLogger();
  std::string text = msg ? msg : "";
  if (app.level() >= applog::Level::Debug && line > 0) {
    text = fmt::format("(from {}:{}): {}", baseapp::BaseName(file ? file : ""), line, text);
  }
  app.Log(*l, "{}", text);
}
