// Python FTP peers for the transfer tests, listening on a loopback socket that the test owns:
// the server can be killed and started again while clients keep finding the port.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace ftptest {

class PyServer {
 public:
  // script: a file of this directory; args follow the listening descriptor.
  PyServer(std::string script, std::vector<std::string> args) : script_(std::move(script)), args_(std::move(args)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the server: no close-on-exec
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
  }
  ~PyServer() {
    proc_.reset();
    ::close(fd_);
  }
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;

  // Starts a server process on the socket; extra arguments are appended for this run only.
  void Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testsupport::SourcePath("tests/rtu_linux_modules/utils/ftpclient/" + script_),
                                     std::to_string(fd_)};
    argv.insert(argv.end(), args_.begin(), args_.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.reset();
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::Process::Options{.argv = argv, .stderrPath = logs_ / ("run" + std::to_string(runs_++))});
  }
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  void Signal(int sig) { proc_->Signal(sig); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The log of the server running now, or of the last one.
  std::string LastLog() const { return Log(runs_ - 1); }
  // The server's log of one run (0 the first).
  std::string Log(int run) const {
    auto p = logs_ / ("run" + std::to_string(run));
    return testsupport::Exists(p) ? testsupport::ReadFile(p) : "";
  }

 private:
  std::string script_;
  std::vector<std::string> args_;
  int fd_ = -1;
  int port_ = 0;
  int runs_ = 0;
  testsupport::TempDir logs_;
  std::unique_ptr<testsupport::Process> proc_;
};

// The commands a client sent on the session of the last `<- command`, from the one before it on.
inline std::string CommandsBefore(const std::string& log, const std::string& command) {
  const auto at = log.rfind("<- " + command);
  if (at == std::string::npos || at == 0) return "";
  const auto prev = log.rfind("<- ", at - 1);
  return prev == std::string::npos ? "" : log.substr(prev, at - prev);
}

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace ftptest
