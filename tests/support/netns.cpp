// Linked into the tests that take the fixed ports (the local API's, the device services'): before
// main, the process moves into a network namespace of its own with only loopback up, so that
// such tests run side by side, and beside a demo or the device's own services. Everything the
// test starts (the program, the simulators, a broker) inherits the namespace.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// An error's text, or empty when loopback is up in a namespace of its own.
const char* PrivateLoopback() {
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET)";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket";
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const char* failed = nullptr;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    failed = "SIOCGIFFLAGS lo";
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failed = "SIOCSIFFLAGS lo";
  }
  close(fd);
  return failed;
}

// Before any thread exists: a namespace belongs to the thread that made it and to its later children.
const bool kPrivate = [] {
  if (const char* failed = PrivateLoopback()) {
    std::fprintf(stderr,
                 "netns: %s: %s; the fixed ports are shared with this machine (configure with "
                 "-DZELVO_TEST_NETNS=OFF where tests cannot have a network namespace)\n",
                 failed, std::strerror(errno));
    return false;
  }
  return true;
}();

}  // namespace
