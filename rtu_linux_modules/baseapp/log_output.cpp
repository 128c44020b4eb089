#include "rtu_linux_modules/baseapp/log_output.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace applog {

core::Error WriteAll(int fd, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::LastSysError("write");
    }
    p.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<size_t> stdoutWriter::Write(std::string_view p) {
  if (auto err = WriteAll(fd_, p)) return err;
  return p.size();
}

core::Result<size_t> systemdConsoleWriter::Write(std::string_view p) {
  std::string_view rest = p;
  if (size_t at = p.find("] "); at != std::string_view::npos) rest = p.substr(at + 2);
  // The journal is best effort: a lost console copy must not cost the file copy.
  (void)WriteAll(fd_, rest);
  return p.size();
}

bool UnderSystemd() {
  for (const char* name : {"INVOCATION_ID", "JOURNAL_STREAM"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

void writersSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  std::string_view line(buf.data(), buf.size());
  for (auto& w : writers_) {
    auto n = w->Write(line);
    if (!n) {
      auto text = fmt::format("Failed to write to log, {}\n", n.error());
      (void)WriteAll(STDERR_FILENO, text);
      return;
    }
  }
}

}  // namespace applog
