// Captures the system library's log lines for tests that link it without the application logger:
// this library is the one that defines LogFromLib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
  std::string level;
  std::string file;
  int32_t line;
  std::string msg;
};

// Lines logged from its construction on; the lines of other captures are kept apart.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  // Lines whose message contains text.
  std::vector<LogLine> Matching(const std::string& text) const;
};

}  // namespace testsupport
