// The service manager's end of $NOTIFY_SOCKET, for tests of what the program tells systemd.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/support.h"

namespace testsupport {

class NotifySocket {
 public:
  // A socket file in a directory of its own, or an abstract address ("@name").
  enum class Kind { File, Abstract };

  explicit NotifySocket(Kind kind = Kind::File) {
    const std::string name = kind == Kind::File ? std::string(dir_ / "notify")
                                                : "zelvo-notify-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this));
    address_ = kind == Kind::File ? name : "@" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t at = kind == Kind::File ? 0 : 1;  // an abstract name follows a NUL
    if (at + name.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket: name too long");
    std::memcpy(addr.sun_path + at, name.data(), name.size());
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size());
    if (sock_ < 0 || ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      throw std::runtime_error("notify socket: bind");
    }
  }
  ~NotifySocket() { Close(); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // What NOTIFY_SOCKET holds for it.
  const std::string& address() const { return address_; }
  // The next message within the bound (scaled), or "(nothing)".
  std::string receive(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto wait = Scaled(bound);
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return take(0);
  }
  // The first message other than WATCHDOG=1.
  std::string receiveState() {
    std::string m;
    while ((m = receive()) == "WATCHDOG=1") {
    }
    return m;
  }
  // Drops what has arrived so far.
  void drain() {
    while (take(MSG_DONTWAIT) != "(nothing)") {
    }
  }
  // Nobody listens any more: a sender that waits for room is let go.
  void Close() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
  }

 private:
  std::string take(int flags) {
    char buf[512];
    const ssize_t n = ::recv(sock_, buf, sizeof buf, flags);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
  }

  TempDir dir_;
  std::string address_;
  int sock_ = -1;
};

}  // namespace testsupport
