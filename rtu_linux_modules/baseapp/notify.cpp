// The protocol is one datagram to a Unix socket; speaking it directly spares the program
// libsystemd and the libraries that come with it.
#include "rtu_linux_modules/baseapp/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "rtu_linux_modules/core/fd.h"

namespace baseapp {

core::Error NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) {
    return core::Errorf("NOTIFY_SOCKET {} is not a Unix socket address", path);
  }
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract address
  core::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return core::LastSysError("notify service manager: socket");
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  // A manager that does not read fills its queue: that is an error here, never a wait, so that
  // neither the watchdog nor the stop can hang on it.
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&addr), addrLen) < 0) {
    return core::LastSysError(std::string("notify service manager at ") + path);
  }
  return {};
}

}  // namespace baseapp
