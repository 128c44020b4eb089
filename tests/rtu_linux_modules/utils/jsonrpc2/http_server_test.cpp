#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "rtu_linux_modules/utils/jsonrpc2/server.h"
#include "tests/support/http_client.h"
#include "tests/support/support.h"

namespace jsonrpc2 {
namespace {

using namespace std::chrono_literals;

class NullLogger : public applog::Logger {
 public:
  bool Enabled(applog::Level) const override { return false; }
  void Write(applog::Level, const std::source_location&, std::string_view) override {}
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// True when the server has closed the connection (read side at its end).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// A connection written and read byte for byte. The replies are given as "status body".
class Raw {
 public:
  explicit Raw(int port) : fd_(connectTo(port)) {}
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Send(std::string_view s) { EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  // Reads until n replies are complete, the server closes or the bound passes.
  std::vector<std::string> Replies(size_t n) {
    const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(20s);
    while (replies().size() < n && !eof_ && std::chrono::steady_clock::now() < until) readSome();
    return replies();
  }
  // Reads until the server closes the connection; false if it does not within the bound.
  bool UntilClosed() {
    const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(20s);
    while (!eof_ && std::chrono::steady_clock::now() < until) readSome();
    return eof_;
  }
  std::vector<std::string> replies() const {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
      size_t headEnd = got_.find("\r\n\r\n", pos);
      if (headEnd == std::string::npos) break;
      std::string head = got_.substr(pos, headEnd - pos);
      size_t length = 0;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      if (got_.size() < headEnd + 4 + length) break;
      std::string status = head.substr(9, 3);
      out.push_back(length ? status + " " + got_.substr(headEnd + 4, length) : status);
      pos = headEnd + 4 + length;
    }
    return out;
  }
  int fd() const { return fd_; }

 private:
  void readSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) return;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    got_.append(buf, static_cast<size_t>(n));
  }

  int fd_;
  std::string got_;
  bool eof_ = false;
};

// Connections that send the start of a request a byte at a time and never finish it.
class Tricklers {
 public:
  Tricklers(int port, int n) {
    for (int i = 0; i < n; ++i) fds_.push_back(connectTo(port));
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
  int Closed() const { return static_cast<int>(std::count_if(fds_.begin(), fds_.end(), closedByPeer)); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread feeder_;
};

std::string ping(int id) { return R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(id) + "}"; }
std::string pong(int id) { return R"({"jsonrpc":"2.0","result":"pong","id":)" + std::to_string(id) + "}"; }
std::string post(const std::string& body, const std::string& headers = "") {
  return "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

class GuardedHTTP : public ::testing::Test {
 protected:
  void start(HTTPLimits limits) {
    http_ = std::make_unique<HTTPServer>(limits);
    rpc_ = NewRPCServer("T", &log_).value();
    ASSERT_FALSE(rpc_->RegisterMethods({
        {"slow",
         [this](const core::ContextPtr&, const Request& req) {
           int now = ++running_;
           int seen = maxRunning_.load();
           while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
           }
           ++started_;
           std::this_thread::sleep_for(slowFor_);
           --running_;
           return std::optional(BuildResponse(req, "done", {}));
         }},
        {"big", [](const core::ContextPtr&, const Request& req) {
           return std::optional(BuildResponse(req, std::string(8 << 20, 'x'), {}));
         }},
    }));
    rpc_->Mount(*http_, "/rpc");
    ASSERT_FALSE(http_->Listen("127.0.0.1", 0));
    std::promise<core::Error> done;
    served_ = done.get_future();
    serving_ = std::thread([this, done = std::move(done)]() mutable { done.set_value(http_->Serve()); });
  }
  void TearDown() override {
    if (http_) http_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  std::string call(testsupport::HTTPClient& c, const std::string& method) const {
    auto r = c.Post("/rpc", R"({"jsonrpc":"2.0","method":")" + method + R"(","id":1})", "application/json");
    return r ? r->body : "<no reply: " + r.error().Message() + ">";
  }
  testsupport::HTTPClient client() const {
    testsupport::HTTPClient c("127.0.0.1", http_->Port());
    c.SetTimeout(20s);
    return c;
  }

  NullLogger log_;
  std::unique_ptr<HTTPServer> http_;
  std::unique_ptr<RPCServer> rpc_;
  std::thread serving_;
  std::future<core::Error> served_;
  std::chrono::milliseconds slowFor_ = 600ms;
  std::atomic<int> running_{0}, maxRunning_{0}, started_{0};
};

TEST_F(GuardedHTTP, PingIsAnsweredWhileFiftySlowClientsHoldTheirConnections) {
  start({});
  Tricklers slow(http_->Port(), 50);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slow.Rounds() >= 3; }));
  auto c = client();
  EXPECT_EQ(call(c, "ping"), pong(1));
  EXPECT_EQ(slow.Closed(), 0);
}

TEST_F(GuardedHTTP, AnOverdueRequestIsCutButHandlingAndKeptAliveExchangesAreNot) {
  slowFor_ = 1500ms;
  start({.requestDeadline = 1s});
  Tricklers slow(http_->Port(), 3);
  // A handler may take longer than the deadline: it only bounds reading the request.
  Raw conn(http_->Port());
  conn.Send(post(R"({"jsonrpc":"2.0","method":"slow","id":1})"));
  EXPECT_EQ(conn.Replies(1).back(), R"(200 {"jsonrpc":"2.0","result":"done","id":1})");
  // Each exchange on the kept-alive connection gets a deadline of its own, counted from the end of
  // the one before (counted from the connection's start, it is long past). The pings are paced over
  // more than a deadline, so that the server's scan for overdue connections (one a deadline at
  // least) finds the connection idle; each pause leaves 750 ms of the deadline to the round trip.
  for (int i = 2; i < 7; ++i) {
    std::this_thread::sleep_for(250ms);  // pacing, not a wait for anything
    conn.Send(post(ping(i)));
    EXPECT_EQ(conn.Replies(i).back(), "200 " + pong(i));
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return slow.Closed() == 3; }));
  // And the idle connection falls due in its turn.
  EXPECT_TRUE(conn.UntilClosed());
}

TEST_F(GuardedHTTP, RequestsArriveInAnyPiecesAndTheRepliesSayWhatTheServerMadeOfThem) {
  start({});
  const std::string close = "Connection: close\r\n";
  const std::string halfClose = "<half-close>";
  struct Step {
    std::string send;
    size_t awaitReplies = 0;  // before the next step
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> replies;
    bool byteByByte = false;
  } cases[] = {
      {"pipelined, blank line between", {{post(ping(1)) + "\r\n" + post(ping(2), close)}}, {"200 " + pong(1), "200 " + pong(2)}},
      {"a byte at a time", {{post(ping(3), close)}}, {"200 " + pong(3)}, true},
      {"kept alive after a reply", {{post(ping(4)), 1}, {post(ping(5), close)}}, {"200 " + pong(4), "200 " + pong(5)}},
      {"405 keeps the connection",
       {{"GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n" + post(ping(6), close)}},
       {"405 Only POST allowed\n", "200 " + pong(6)}},
      {"chunked body",
       {{"POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n6;ext=1\r\n{\"json\r\n" +
         [] {
           std::string rest = R"(rpc":"2.0","method":"ping","id":7})";
           char size[8];
           std::snprintf(size, sizeof size, "%zx", rest.size());
           return std::string(size) + "\r\n" + rest + "\r\n0\r\nTrailer: x\r\n\r\n";
         }()}},
       {"200 " + pong(7)},
       true},
      {"100-continue before the body",
       {{"POST /rpc HTTP/1.1\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
             std::to_string(ping(8).size()) + "\r\n\r\n",
         1},
        {ping(8)}},
       {"100", "200 " + pong(8)}},
      {"100-continue on a kept-alive connection",
       {{post(ping(12)), 1},
        {"POST /rpc HTTP/1.1\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
             std::to_string(ping(13).size()) + "\r\n\r\n",
         2},
        {ping(13)}},
       {"200 " + pong(12), "100", "200 " + pong(13)}},
      {"HTTP/1.0 closes", {{"POST /rpc HTTP/1.0\r\nContent-Length: 40\r\n\r\n" + ping(9)}}, {"200 " + pong(9)}},
      {"HTTP/1.0 kept alive",
       {{"POST /rpc HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 41\r\n\r\n" + ping(10) +
         "POST /rpc HTTP/1.0\r\nContent-Length: 41\r\n\r\n" + ping(11)}},
       {"200 " + pong(10), "200 " + pong(11)}},
      {"body over the limit is not waited for",
       {{"POST /rpc HTTP/1.1\r\nContent-Length: 1048577\r\nExpect: 100-continue\r\n\r\n"}},
       {"400 Failed to read body\n"}},
      {"body cut short", {{"POST /rpc HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"js"}, {halfClose}}, {"400 Failed to read body\n"}},
      {"other path", {{"POST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}}, {"404 404 page not found\n"}},
      {"not HTTP", {{"HELLO\r\n\r\n"}}, {"400 400 Bad Request"}},
      {"HTTP/2.0", {{"POST /rpc HTTP/2.0\r\n\r\n"}}, {"505 505 HTTP Version Not Supported"}},
      {"unknown transfer coding", {{"POST /rpc HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"}}, {"501 501 Not Implemented"}},
      {"length and chunked both",
       {{"POST /rpc HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"}},
       {"400 400 Bad Request"}},
      {"bad chunk size", {{"POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}}, {"400 400 Bad Request"}},
      {"head too large", {{"POST /rpc HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}}, {"431 431 Request Header Fields Too Large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(http_->Port());
    for (const auto& step : c.steps) {
      if (step.send == halfClose) {
        conn.HalfClose();
      } else if (c.byteByByte) {
        for (char ch : step.send) {
          conn.Send(std::string_view(&ch, 1));
          std::this_thread::sleep_for(200us);  // pacing only, so that the bytes arrive apart
        }
      } else {
        conn.Send(step.send);
      }
      if (step.awaitReplies) {
        EXPECT_EQ(conn.Replies(step.awaitReplies).size(), step.awaitReplies);
      }
    }
    EXPECT_TRUE(conn.UntilClosed());
    EXPECT_EQ(conn.replies(), c.replies);
  }
  // None of this harmed the server.
  auto cl = client();
  EXPECT_EQ(call(cl, "ping"), pong(1));
}

TEST_F(GuardedHTTP, AReplyLargerThanTheSocketTakesIsWrittenAsTheClientReads) {
  start({});
  auto c = client();
  c.SetKeepAlive(true);
  const std::string expected = R"({"jsonrpc":"2.0","result":")" + std::string(8 << 20, 'x') + R"(","id":1})";
  for (int i = 0; i < 2; ++i) {
    std::string got = call(c, "big");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(call(c, "ping"), pong(1));
  }
}

TEST_F(GuardedHTTP, RequestsBeyondTheWorkerLimitWaitAndAreAllAnswered) {
  start({.maxWorkers = 2});
  Tricklers slow(http_->Port(), 20);  // take no worker
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      auto c = client();
      return call(c, "slow");
    }));
  }
  for (auto& f : calls) EXPECT_EQ(f.get(), R"({"jsonrpc":"2.0","result":"done","id":1})");
  EXPECT_EQ(maxRunning_, 2);
}

TEST_F(GuardedHTTP, ClientsAtOnceEachGetTheirOwnAnswers) {
  start({.maxWorkers = 3});
  Tricklers slow(http_->Port(), 10);
  std::vector<std::future<int>> clients;
  for (int t = 0; t < 8; ++t) {
    clients.push_back(std::async(std::launch::async, [this, t] {
      auto c = client();
      c.SetKeepAlive(t % 2 == 0);  // half of them on one connection, half on one per request
      int wrong = 0;
      for (int i = 0; i < 200; ++i) {
        const int id = t * 1000 + i;
        auto r = c.Post("/rpc", ping(id), "application/json");
        if (!r || r->body != pong(id)) ++wrong;
      }
      return wrong;
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), 0);
}

TEST_F(GuardedHTTP, ShutdownWaitsForHandlersButForNoClient) {
  start({.requestDeadline = 1h});
  Tricklers slow(http_->Port(), 20);
  Raw idle(http_->Port());
  idle.Send(post(ping(1)));
  ASSERT_EQ(idle.Replies(1).size(), 1u);
  auto handling = std::async(std::launch::async, [this] {
    auto c = client();
    return call(c, "slow");
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slow.Rounds() >= 3 && started_ == 1; }));

  http_->Shutdown();
  ASSERT_EQ(served_.wait_for(testsupport::Scaled(20s)), std::future_status::ready);
  EXPECT_FALSE(served_.get());
  EXPECT_EQ(handling.get(), R"({"jsonrpc":"2.0","result":"done","id":1})");
  EXPECT_TRUE(idle.UntilClosed());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return slow.Closed() == 20; }));
  // Nothing listens any more.
  auto c = client();
  EXPECT_FALSE(c.Post("/rpc", ping(2), "application/json"));
}

TEST(HTTPServerListen, ASecondServerCannotListenBesideTheFirst) {
  HTTPServer first, second;
  ASSERT_FALSE(first.Listen("127.0.0.1", 0));
  auto err = second.Listen("127.0.0.1", first.Port());
  EXPECT_EQ(err.Message(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: Address already in use");
  EXPECT_EQ(second.Serve().Message(), "http: not listening");
}

}  // namespace
}  // namespace jsonrpc2
