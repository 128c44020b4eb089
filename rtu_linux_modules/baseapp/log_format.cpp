#include "rtu_linux_modules/baseapp/log_format.h"

#include <unistd.h>

#include <chrono>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/core/text.h"

namespace applog {

spdlog::level::level_enum ToSpdlogLevel(Level l) {
  switch (l) {
    case Level::Panic: return spdlog::level::off;
    case Level::Fatal: return spdlog::level::critical;
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

std::string_view SpdlogLevelName(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return LevelString(Level::Trace);
    case spdlog::level::debug: return LevelString(Level::Debug);
    case spdlog::level::info: return LevelString(Level::Info);
    case spdlog::level::warn: return LevelString(Level::Warn);
    case spdlog::level::err: return LevelString(Level::Error);
    case spdlog::level::critical: return LevelString(Level::Fatal);
    case spdlog::level::off: return LevelString(Level::Panic);
    default: return "unknown";
  }
}

void formatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
  if (sec != cachedSec_) {
    cachedTime_ = core::FormatLocalTime(msg.time);
    cachedSec_ = sec;
  }
  auto out = std::back_inserter(dest);
  fmt::format_to(out, "[{}, PID: {}] [{}]", cachedTime_, ::getpid(), SpdlogLevelName(msg.level));
  if (!msg.source.empty()) {
    std::string_view file = baseapp::BaseName(msg.source.filename ? msg.source.filename : "");
    fmt::format_to(out, " ({}:{})", file, msg.source.line);
  }
  fmt::format_to(out, ": {}\n", std::string_view(msg.payload.data(), msg.payload.size()));
}

std::unique_ptr<spdlog::formatter> formatter::clone() const { return std::make_unique<formatter>(); }

std::string formatter::Format(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  format(msg, buf);
  return fmt::to_string(buf);
}

}  // namespace applog
