// Where formatted log lines go: writers and the sink that feeds them.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "rtu_linux_modules/core/result.h"

namespace applog {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one formatted line; the count written or the failure.
  virtual core::Result<size_t> Write(std::string_view p) = 0;
};

// Plain console output; a failed write is reported.
class stdoutWriter final : public Writer {
 public:
  explicit stdoutWriter(int fd = STDOUT_FILENO) : fd_(fd) {}
  core::Result<size_t> Write(std::string_view p) override;

 private:
  int fd_;
};

// Console output under systemd: the journal stamps time and PID itself, so only what follows the
// first "] " is written. When fd is the journal's stream, the line starts with the syslog priority
// of its level ("<3>" error and above, "<4>" warning, "<6>" info, "<7>" debug and trace), which the
// journal takes off and keeps as the entry's priority. Always reports the whole input as written.
class systemdConsoleWriter final : public Writer {
 public:
  explicit systemdConsoleWriter(int fd = STDOUT_FILENO) : fd_(fd), journal_(IsJournalStream(fd)) {}
  core::Result<size_t> Write(std::string_view p) override;

  // True when fd is the stream that systemd connected to the journal (JOURNAL_STREAM names its
  // device and inode).
  static bool IsJournalStream(int fd);

 private:
  int fd_;
  bool journal_;
};

// True when the process runs under systemd (INVOCATION_ID or JOURNAL_STREAM set and not empty).
bool UnderSystemd();

// Formats each entry once and hands the line to the writers in order; the first failure ends the
// entry, so a line that did not reach the console does not reach the file either.
class writersSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit writersSink(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// Writes all of p to fd, retrying short writes.
core::Error WriteAll(int fd, std::string_view p);

}  // namespace applog
