#include "rtu_linux_modules/baseapp/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "rtu_linux_modules/core/fd.h"

namespace {

// NOTIFY_SOCKET for one test, the previous value back afterwards.
class NotifyEnv {
 public:
  explicit NotifyEnv(const char* value) {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifyEnv() {
    if (old_.empty()) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

TEST(NotifyServiceManager, ReachesAnAbstractSocket) {
  const std::string name = "zelvo-notify-test-" + std::to_string(::getpid());
  core::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  NotifyEnv env(("@" + name).c_str());

  ASSERT_FALSE(baseapp::NotifyServiceManager("READY=1\nSTATUS=up"));
  char buf[64];
  const ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1\nSTATUS=up");
}

TEST(NotifyServiceManager, AManagerThatDoesNotReadGetsErrorsNotAWait) {
  const std::string name = "zelvo-notify-full-" + std::to_string(::getpid());
  core::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  NotifyEnv env(("@" + name).c_str());
  auto sends = std::async(std::launch::async, [] {
    size_t failed = 0;
    for (int i = 0; i < 5000; ++i) failed += baseapp::NotifyServiceManager("WATCHDOG=1") ? 1 : 0;
    return failed;
  });
  const bool ended = sends.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  sock.Close();  // releases a sender that waits
  EXPECT_TRUE(ended);
  EXPECT_GT(sends.get(), 0u);
}

TEST(NotifyServiceManager, OutsideAServiceManagerSendsNothing) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    NotifyEnv env(value);
    EXPECT_FALSE(baseapp::NotifyServiceManager("READY=1"));
  }
}

TEST(NotifyServiceManager, BadAddressesAreErrors) {
  const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  for (const std::string& value : {std::string("relative/path"), tooLong, std::string("/nonexistent/notify")}) {
    NotifyEnv env(value.c_str());
    EXPECT_TRUE(baseapp::NotifyServiceManager("READY=1")) << value;
  }
}

}  // namespace
