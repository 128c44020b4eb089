#include "rtu_linux_modules/baseapp/log_output.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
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

namespace {

// The syslog priority of a line that starts with its bracketed level name; empty when it does not.
std::string_view priorityPrefix(std::string_view line) {
  struct Prefix {
    std::string_view level, prefix;
  };
  static constexpr Prefix kPrefixes[] = {{"[panic]", "<3>"}, {"[fatal]", "<3>"}, {"[error]", "<3>"},
                                         {"[warning]", "<4>"}, {"[info]", "<6>"}, {"[debug]", "<7>"},
                                         {"[trace]", "<7>"}};
  for (const auto& p : kPrefixes) {
    if (line.starts_with(p.level)) return p.prefix;
  }
  return {};
}

}  // namespace

bool systemdConsoleWriter::IsJournalStream(int fd) {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v || !*v) return false;
  unsigned long long dev = 0, ino = 0;
  char tail = 0;
  if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

core::Result<size_t> systemdConsoleWriter::Write(std::string_view p) {
  std::string_view rest = p;
  if (size_t at = p.find("] "); at != std::string_view::npos) rest = p.substr(at + 2);
  // The journal is best effort: a lost console copy must not cost the file copy.
  if (std::string_view prefix = journal_ ? priorityPrefix(rest) : std::string_view(); !prefix.empty()) {
    (void)WriteAll(fd_, std::string(prefix).append(rest));
  } else {
    (void)WriteAll(fd_, rest);
  }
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
