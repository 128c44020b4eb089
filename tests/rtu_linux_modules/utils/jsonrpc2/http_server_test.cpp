#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "rtu_linux_modules/utils/jsonrpc2/server.h"
#include "tests/support/support.h"

namespace jsonrpc2 {
namespace {

using namespace std::chrono_literals;

class NullLogger : public applog::Logger {
 public:
  bool Enabled(applog::Level) const override { return false; }
  void Write(applog::Level, const std::source_location&, std::string_view) override {}
};

// Connections that send the start of a request a byte at a time and never finish it.
class Tricklers {
 public:
  Tricklers(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      fds_.push_back(fd);
    }
    feeder_ = std::thread([this] {
      static constexpr std::string_view kHead = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
      for (size_t i = 0; !stop_; ++i) {
        const char* byte = i < kHead.size() ? &kHead[i] : "{";
        for (int fd : fds_) ::send(fd, byte, 1, MSG_NOSIGNAL);
        ++rounds_;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    feeder_.join();
    for (int fd : fds_) ::close(fd);
  }
  int Rounds() const { return rounds_; }
  // How many of them the server has closed.
  int Closed() const {
    int n = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++n;
    }
    return n;
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread feeder_;
};

class GuardedHTTP : public ::testing::Test {
 protected:
  void start(HTTPLimits limits) {
    http_ = std::make_unique<HTTPServer>(limits);
    rpc_ = NewRPCServer("T", &log_).value();
    ASSERT_FALSE(rpc_->RegisterMethods({{"slow", [](const core::ContextPtr&, const Request& req) {
                                           std::this_thread::sleep_for(600ms);
                                           return std::optional(BuildResponse(req, "done", {}));
                                         }}}));
    rpc_->Mount(*http_, "/rpc");
    ASSERT_TRUE(http_->Bind("127.0.0.1", 0));
    std::promise<void> done;
    served_ = done.get_future();
    serving_ = std::thread([this, done = std::move(done)]() mutable {
      http_->listen_after_bind();
      done.set_value();
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return http_->is_running(); }));
  }
  void TearDown() override {
    if (http_) http_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  std::string call(httplib::Client& c, const std::string& method) const {
    auto r = c.Post("/rpc", R"({"jsonrpc":"2.0","method":")" + method + R"(","id":1})", "application/json");
    return r ? r->body : "<no reply: " + httplib::to_string(r.error()) + ">";
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http_->Port());
    c.set_read_timeout(10, 0);
    return c;
  }

  NullLogger log_;
  std::unique_ptr<HTTPServer> http_;
  std::unique_ptr<RPCServer> rpc_;
  std::thread serving_;
  std::future<void> served_;
};

TEST_F(GuardedHTTP, PingIsAnsweredWhileFiftySlowClientsHoldTheirConnections) {
  start({});
  Tricklers slow(http_->Port(), 50);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slow.Rounds() >= 3; }));
  auto c = client();
  EXPECT_EQ(call(c, "ping"), R"({"jsonrpc":"2.0","result":"pong","id":1})");
  EXPECT_EQ(slow.Closed(), 0);
}

TEST_F(GuardedHTTP, AnOverdueRequestIsCutButHandlingAndKeptAliveExchangesAreNot) {
  start({.requestDeadline = 300ms});
  Tricklers slow(http_->Port(), 3);
  // A handler may take longer than the deadline: it only bounds reading the request.
  auto c = client();
  c.set_keep_alive(true);
  EXPECT_EQ(call(c, "slow"), R"({"jsonrpc":"2.0","result":"done","id":1})");
  // Each exchange on a kept-alive connection gets a deadline of its own.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(c, "ping"), R"({"jsonrpc":"2.0","result":"pong","id":1})") << i;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return slow.Closed() == 3; }));
}

TEST_F(GuardedHTTP, ShutdownDoesNotWaitForSlowClients) {
  start({.requestDeadline = 1h});
  Tricklers slow(http_->Port(), 20);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slow.Rounds() >= 3; }));
  http_->Shutdown();
  EXPECT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return slow.Closed() == 20; }));
}

}  // namespace
}  // namespace jsonrpc2
