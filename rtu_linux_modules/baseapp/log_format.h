// The line layout of every log entry.
#pragma once

#include <spdlog/formatter.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rtu_linux_modules/baseapp/log.h"

namespace applog {

// spdlog has one level above critical; panic entries travel on it.
spdlog::level::level_enum ToSpdlogLevel(Level l);
// The written name of an spdlog level as this logger uses them ("warning", "fatal", "panic").
std::string_view SpdlogLevelName(spdlog::level::level_enum l);

// "[time, PID: pid] [level] (file:line): msg\n" when the entry carries its caller, else
// "[time, PID: pid] [level]: msg\n". The logger attaches the caller only at debug and trace.
class formatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  // The same as a string, for callers outside spdlog.
  std::string Format(const spdlog::details::log_msg& msg);

 private:
  // Local time text of the last second formatted; lines come many per second.
  int64_t cachedSec_ = INT64_MIN;
  std::string cachedTime_;
};

}  // namespace applog
