// The application logger: one levelled logger for the whole process.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace applog {

// Least to most verbose.
enum class Level : uint32_t { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// "panic" … "trace" ("warning" for Warn); "unknown" outside the seven.
std::string_view LevelString(Level l);
// Trimmed, case-insensitive; anything not accepted gives Info.
Level LevelFromString(std::string_view s);
// The same without the fallback: nothing for a name that is not accepted.
std::optional<Level> ParseLevel(std::string_view s);

// A fmt format string that also records where the log call was made.
template <typename... Args>
struct Format {
  template <typename S>
  consteval Format(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : fmt(s), loc(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level l) const = 0;
  // Writes one entry; a Fatal entry ends the process with status 1 after it is written.
  virtual void Write(Level l, const std::source_location& loc, std::string_view msg) = 0;

  template <typename... A>
  void Log(Level l, Format<std::type_identity_t<A>...> f, A&&... a) {
    if (Enabled(l)) Write(l, f.loc, fmt::format(f.fmt, std::forward<A>(a)...));
  }
  template <typename... A>
  void Trace(Format<std::type_identity_t<A>...> f, A&&... a) { Log<A...>(Level::Trace, f, std::forward<A>(a)...); }
  template <typename... A>
  void Debug(Format<std::type_identity_t<A>...> f, A&&... a) { Log<A...>(Level::Debug, f, std::forward<A>(a)...); }
  template <typename... A>
  void Info(Format<std::type_identity_t<A>...> f, A&&... a) { Log<A...>(Level::Info, f, std::forward<A>(a)...); }
  template <typename... A>
  void Warn(Format<std::type_identity_t<A>...> f, A&&... a) { Log<A...>(Level::Warn, f, std::forward<A>(a)...); }
  template <typename... A>
  void Error(Format<std::type_identity_t<A>...> f, A&&... a) { Log<A...>(Level::Error, f, std::forward<A>(a)...); }
  template <typename... A>
  void Fatal(Format<std::type_identity_t<A>...> f, A&&... a) { Log<A...>(Level::Fatal, f, std::forward<A>(a)...); }
};

// The application logger; exists from the first call, silent until InitLogger.
Logger& App();

template <typename... A>
void Trace(Format<std::type_identity_t<A>...> f, A&&... a) { App().Log<A...>(Level::Trace, f, std::forward<A>(a)...); }
template <typename... A>
void Debug(Format<std::type_identity_t<A>...> f, A&&... a) { App().Log<A...>(Level::Debug, f, std::forward<A>(a)...); }
template <typename... A>
void Info(Format<std::type_identity_t<A>...> f, A&&... a) { App().Log<A...>(Level::Info, f, std::forward<A>(a)...); }
template <typename... A>
void Warn(Format<std::type_identity_t<A>...> f, A&&... a) { App().Log<A...>(Level::Warn, f, std::forward<A>(a)...); }
template <typename... A>
void Error(Format<std::type_identity_t<A>...> f, A&&... a) { App().Log<A...>(Level::Error, f, std::forward<A>(a)...); }
template <typename... A>
void Fatal(Format<std::type_identity_t<A>...> f, A&&... a) { App().Log<A...>(Level::Fatal, f, std::forward<A>(a)...); }

}  // namespace applog

namespace baseapp {

// What GetLogLevel, UpdateLogLevel and SaveLogConfig return before InitLogger or after ExitLogger.
extern const core::Error ErrLoggerNotInitialized;

// config dir + "config.ini".
std::string DefaultLogConfigPath(const AppDirs& dirs);

// Sets up the application logger from config.ini at path (config dir + "config.ini" when empty);
// the log file is "<program>.log" in the log directory (the working directory when that is none).
void InitLogger(const std::string& path, const AppDirs& dirs);
core::Result<std::string> GetLogLevel();
core::Error UpdateLogLevel(std::string_view name);
core::Error SaveLogConfig();
// Closes the log file and silences the logger; InitLogger may run again afterwards.
void ExitLogger();

}  // namespace baseapp
