#include "tests/support/lib_log_capture.h"

#include <mutex>

#include "rtu_linux_modules/dozud/swlog.h"

namespace {

std::mutex mu;
std::vector<testsupport::LogLine> lines;

}  // namespace

extern "C" int32_t LogFromLibEnabled(const char*) { return 1; }

extern "C" void LogFromLib(const char* level, const char* file, int32_t line, const char* msg) {
  std::lock_guard lock(mu);
  lines.push_back({level, file, line, msg});
}

namespace testsupport {

LogCapture::LogCapture() {
  std::lock_guard lock(mu);
  lines.clear();
}

LogCapture::~LogCapture() {
  std::lock_guard lock(mu);
  lines.clear();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard lock(mu);
  return lines;
}

std::vector<LogLine> LogCapture::Matching(const std::string& text) const {
  std::vector<LogLine> out;
  for (const LogLine& l : Lines()) {
    if (l.msg.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace testsupport
