#include "rtu_linux_modules/dozud/swlog.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int kLineCap = 8192;  // 8191 characters and the terminator

const char* levelName(int32_t level) {
  static const char* const names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
  if (level < 0 || level >= static_cast<int32_t>(sizeof(names) / sizeof(names[0]))) return nullptr;
  return names[level];
}

}  // namespace

extern "C" void sw_log_writeWithLevel(int32_t level, const char* file, int32_t line, const char* format, ...) {
  const char* name = levelName(level);
  if (!name || !format || !LogFromLibEnabled(name)) return;
  char msg[kLineCap];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(msg, sizeof msg, format, args) < 0) msg[0] = '\0';
  va_end(args);
  LogFromLib(name, file ? file : "", line, msg);
}
