#include "rtu_linux_modules/baseapp/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "tests/support/notify_socket.h"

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
  testsupport::NotifySocket manager(testsupport::NotifySocket::Kind::Abstract);
  NotifyEnv env(manager.address().c_str());

  ASSERT_FALSE(baseapp::NotifyServiceManager("READY=1\nSTATUS=up"));
  EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=up");
}

TEST(NotifyServiceManager, AManagerThatDoesNotReadGetsErrorsNotAWait) {
  testsupport::NotifySocket manager;
  NotifyEnv env(manager.address().c_str());
  auto sends = std::async(std::launch::async, [] {
    size_t failed = 0;
    for (int i = 0; i < 5000; ++i) failed += baseapp::NotifyServiceManager("WATCHDOG=1") ? 1 : 0;
    return failed;
  });
  const bool ended = sends.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  manager.Close();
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
