#include "rtu_linux_services/servicelib/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/path.h"

namespace servicelib {

bool IsAddrInUse(const std::string& network, const std::string& address) {
  if (network != "tcp") return true;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return true;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1) return true;
  int port = std::atoi(address.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return true;
  a.sin_port = htons(static_cast<uint16_t>(port));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  // The same address reuse the HTTP server will use, so a port in TIME_WAIT does not count as taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0;
  ::close(fd);
  return inUse;
}

core::Error WriteVersionFile(const std::string& dir, const std::string& version) {
  if (auto err = baseapp::MkdirAll(dir, 0755)) return err;
  const std::string target = baseapp::JoinPath(dir, "version.txt");
  const std::string text = version + "\n";
  // Every start comes here: a file that already holds the text is not written (and synced) again.
  std::ifstream in(target, std::ios::binary);
  const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.is_open() && held == text) return {};
  return baseapp::ReplaceFile(target, target + ".tmp", text, 0644, false);
}

}  // namespace servicelib
