#include "rtu_linux_modules/utils/jsonrpc2/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_client.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"
#include "tests/support/support.h"

namespace jsonrpc2 {
namespace {

using namespace std::chrono_literals;

using Handler = std::function<void(const HTTPRequest&, HTTPResponse&)>;

// An HTTP server on a free loopback port answering "/rpc" with the given handler.
class TestServer {
 public:
  explicit TestServer(Handler handler) {
    http_.Handle("/rpc", {.maxBodySize = [] { return uint64_t{1} << 20; }, .serve = std::move(handler)});
    EXPECT_FALSE(http_.Listen("127.0.0.1", 0));
    thread_ = std::thread([this] { EXPECT_FALSE(http_.Serve()); });
  }
  ~TestServer() {
    http_.Shutdown();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(http_.Port()) + "/rpc"; }

 private:
  HTTPServer http_;
  std::thread thread_;
};

// A loopback listener whose one connection answers each request with the next of the given
// byte strings and then closes: for replies that our own server never sends.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept that no client came for
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpc"; }
  // The requests read so far, head and body.
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string in;
    for (const auto& reply : replies_) {
      auto req = readRequest(conn, in);
      if (!req) break;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(*req);
      }
      for (size_t off = 0; off < reply.size();) {
        ssize_t n = ::send(conn, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(conn);
  }
  static std::optional<std::string> readRequest(int conn, std::string& in) {
    auto more = [&] {
      char buf[4096];
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      return n > 0;
    };
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return std::nullopt;
    }
    end += 4;
    size_t length = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
    while (in.size() < end + length) {
      if (!more()) return std::nullopt;
    }
    std::string req = in.substr(0, end + length);
    in.erase(0, end + length);
    return req;
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string chunk(std::string_view data, std::string_view ext = "") {
  return fmt::format("{:x}{}\r\n{}\r\n", data.size(), ext, data);
}

// Holds handlers until released, so that a call can hang on a server that never answers.
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
  }
  bool Waiting() {
    std::lock_guard lk(mu_);
    return waiting_ > 0;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

std::unique_ptr<RPCClient> mustClient(const std::string& url, const std::vector<RPCClient::Option>& opts = {}) {
  auto c = NewRPCClient(url, opts);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Answers every request with its own params and id.
void echo(const HTTPRequest& req, HTTPResponse& res) {
  auto r = ParseRequest(req.body);
  if (!r) {
    res.status = 400;
    return;
  }
  res.SetContent(BuildResult(*r, r->Params)->value().String().value(), "application/json");
}

size_t headerCount(const HTTPRequest& req, std::string_view name) {
  return static_cast<size_t>(std::count_if(req.headers.begin(), req.headers.end(),
                                           [&](const auto& h) { return core::EqualFold(h.first, name); }));
}

TEST(RPCClientNew, RefusesWhatIsNotAnAbsoluteURL) {
  EXPECT_EQ(NewRPCClient("").error().Message(), "baseURL cannot be empty");
  for (const char* bad : {"127.0.0.1:7000/rpc", "http://", "http://:7000/rpc", "http://h:70x/rpc", "http://h:0/",
                          "http://h:65536/", "http://a b/rpc", "http://h/%zz", "http://u:p@h/rpc", "1http://h/",
                          "http://[::1/rpc", "http://h\n/rpc"}) {
    auto c = NewRPCClient(bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().Message(), std::string("invalid baseURL: ") + bad);
  }
  for (const char* good : {"http://127.0.0.1:7000/rpc", "HTTP://localhost", "https://h:8443/x?y=1#f", "http://[::1]:80/"}) {
    EXPECT_TRUE(NewRPCClient(good).ok()) << good;
  }
}

TEST(RPCClientCall, CarriesIncreasingIdsAndTheJSONHeaders) {
  std::mutex mu;
  std::vector<HTTPRequest> seen;
  TestServer srv([&](const HTTPRequest& req, HTTPResponse& res) {
    {
      std::lock_guard lk(mu);
      seen.push_back(req);
    }
    echo(req, res);
  });
  auto c = mustClient(srv.URL(), {RPCClient::WithHeader("X-Trace", "a"), RPCClient::WithHeader("X-Trace", "b"),
                                  RPCClient::WithHeader("content-type", "text/plain")});
  ASSERT_TRUE(c);

  auto first = c->Call(core::Background(), "core.getNetStatus");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = c->Call(core::Background(), "core.getSupportedCameraCount", nlohmann::ordered_json{{"type", "hk"}});
  ASSERT_TRUE(second.ok()) << second.error().Message();

  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(second->ID, 2);
  EXPECT_EQ(second->Result.text, R"({"type":"hk"})");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"jsonrpc":"2.0","method":"core.getNetStatus","id":1})");
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"core.getSupportedCameraCount","params":{"type":"hk"},"id":2})");
  EXPECT_EQ(headerCount(seen[0], "Content-Type"), 1u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(headerCount(seen[0], "X-Trace"), 2u);
}

TEST(RPCClientCall, ConcurrentCallsGetDistinctIds) {
  TestServer srv(echo);
  auto c = mustClient(srv.URL());
  ASSERT_TRUE(c);
  std::mutex mu;
  std::multiset<int64_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = c->Call(core::Background(), "ping");
        std::lock_guard lk(mu);
        ids.insert(r.ok() && r->ID ? *r->ID : -1);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<int64_t> want;
  for (int64_t i = 1; i <= 20; ++i) want.insert(i);
  EXPECT_EQ(ids, want);
}

TEST(RPCClientCall, JSONRPCErrorComesBackInsideTheResponse) {
  TestServer srv([](const HTTPRequest&, HTTPResponse& res) {
    res.SetContent(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})",
                    "application/json");
  });
  auto c = mustClient(srv.URL());
  ASSERT_TRUE(c);
  auto r = c->Call(core::Background(), "core.nothing");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Code, -32601);
  EXPECT_EQ(r->Error->Message, "Method not found");
  EXPECT_TRUE(r->Result.empty());
}

TEST(RPCClientCall, ResponseIsTakenAsItComes) {
  // Neither the version nor the id is checked.
  TestServer srv([](const HTTPRequest&, HTTPResponse& res) {
    res.SetContent(R"({"jsonrpc":"1.0","result":{"a":1},"id":99})", "text/plain");
  });
  auto c = mustClient(srv.URL());
  ASSERT_TRUE(c);
  auto r = c->Call(core::Background(), "x");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->JSONRPC, "1.0");
  EXPECT_EQ(r->ID, 99);
  EXPECT_EQ(r->Result.text, R"({"a":1})");
}

TEST(RPCClientCall, FailuresNameTheStepThatFailed) {
  struct Case {
    const char* name;
    Handler handler;
    std::string want;  // exact text, or the prefix when it ends in "…"
  };
  std::vector<Case> cases = {
      {"404", [](const HTTPRequest&, HTTPResponse& res) { res.status = 404; }, "unexpected status code: 404"},
      {"500 with JSON",
       [](const HTTPRequest&, HTTPResponse& res) {
         res.status = 500;
         res.SetContent(R"({"jsonrpc":"2.0","result":1,"id":1})", "application/json");
       },
       "unexpected status code: 500"},
      {"not JSON",
       [](const HTTPRequest&, HTTPResponse& res) { res.SetContent("<html>hello</html>", "text/html"); },
       "unmarshal response: invalid character '<' looking for beginning of value"},
      {"empty", [](const HTTPRequest&, HTTPResponse& res) { res.status = 200; },
       "unmarshal response: unexpected end of JSON input"},
      {"wrong id type",
       [](const HTTPRequest&, HTTPResponse& res) {
         res.SetContent(R"({"jsonrpc":"2.0","result":1,"id":"1"})", "application/json");
       },
       "unmarshal response: json: cannot unmarshal string into field Response.id of type int64"},
      {"too large",
       [](const HTTPRequest&, HTTPResponse& res) {
         res.SetContent(std::string((size_t{8} << 20) + 1, ' '), "application/json");
       },
       "read response: http: response body too large"},
  };
  for (auto& tc : cases) {
    TestServer srv(tc.handler);
    auto c = mustClient(srv.URL());
    ASSERT_TRUE(c);
    auto r = c->Call(core::Background(), "ping");
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }
}

TEST(RPCClientCall, NothingListeningFailsWithTheConnectionError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/rpc";
  auto c = mustClient(url);
  ASSERT_TRUE(c);
  auto r = c->Call(core::Background(), "core.getNetStatus");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("http request: Post \"" + url + "\": dial tcp 127.0.0.1:"))
      << r.error().Message();
}

TEST(RPCClientCall, UnsupportedSchemeIsAnHTTPRequestFailure) {
  auto c = mustClient("ftp://127.0.0.1:21/rpc");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Call(core::Background(), "x").error().Message(),
            R"(http request: Post "ftp://127.0.0.1:21/rpc": unsupported protocol scheme "ftp")");
  auto tls = mustClient("https://127.0.0.1:8443/rpc");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->Call(core::Background(), "x").error().Message(),
            R"(http request: Post "https://127.0.0.1:8443/rpc": unsupported protocol scheme "https")");
}

TEST(RPCClientCall, RepliesOfOtherServersAreFramedOrRefusedByTheirFailingStep) {
  const std::string pong = R"({"jsonrpc":"2.0","result":"pong","id":1})";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string sized = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", pong.size());
  struct Case {
    const char* name;
    std::string reply;  // then the connection closes
    std::string step;   // "" for a call that succeeds
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"chunked with extension and trailer",
       chunked + chunk(pong.substr(0, 10), ";ext=1") + chunk(pong.substr(10)) + "0\r\nX-Sum: 1\r\n\r\n", "", ""},
      {"delimited by the close", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + pong, "", ""},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + sized + pong, "", ""},
      {"bare line feeds", fmt::format("HTTP/1.1 200 OK\nContent-Length: {}\n\n", pong.size()) + pong, "", ""},
      {"malformed status line", "HTTP/1.1 2OO OK\r\n\r\n", "http request", R"(malformed HTTP response "HTTP/1.1 2OO OK")"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "http request", R"(malformed HTTP response "SSH-2.0-OpenSSH_9.2")"},
      {"malformed header", "HTTP/1.1 200 OK\r\nX Y: 1\r\n\r\n", "http request", R"(malformed response header "X Y: 1")"},
      {"closed without a reply", "", "http request", "connection closed while reading"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", "http request", "unexpected EOF in response head"},
      {"head over the bound", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n", "http request",
       "http: response head too large"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "http request",
       R"(bad Content-Length "6")"},
      {"unknown transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "http request",
       R"(unsupported transfer encoding "gzip")"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + pong.substr(0, 10), "read response",
       "unexpected EOF"},
      {"chunk cut short", chunked + "40\r\n" + pong.substr(0, 10), "read response", "unexpected EOF"},
      {"chunk line too long", chunked + "1;" + std::string(5000, 'x') + "\r\n", "read response",
       "http: chunk line too long"},
      {"malformed chunk size", chunked + "zz\r\n", "read response", R"(malformed chunk size "zz")"},
      {"chunk over the body bound", chunked + "800001\r\n", "read response", "http: response body too large"},
      {"close-delimited body over the bound",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string((size_t{8} << 20) + 1, ' '), "read response",
       "http: response body too large"},
  };
  for (const auto& tc : cases) {
    CannedServer srv({tc.reply});
    auto c = mustClient(srv.URL());
    ASSERT_TRUE(c);
    auto r = c->Call(core::Background(), "ping");
    if (tc.step.empty()) {
      ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(r->ID, 1) << tc.name;
      EXPECT_EQ(r->Result.text, R"("pong")") << tc.name;
    } else {
      ASSERT_FALSE(r.ok()) << tc.name;
      const std::string want = tc.step == "http request" ? fmt::format("http request: Post \"{}\": {}", srv.URL(), tc.cause)
                                                         : "read response: " + tc.cause;
      EXPECT_EQ(r.error().Message(), want) << tc.name;
    }
  }
}

TEST(ClientConn, CarriesTheNextRequestAfterEveryFramedReply) {
  const std::string last = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive, close\r\n\r\nok";
  CannedServer srv({
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("hello") + "0\r\nX-Sum: 5\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",  // the length of what a GET would get
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",             // to the HEAD
      last,
  });
  auto [ctx, cancel] = core::WithTimeout(core::Background(), testsupport::Scaled(20s));
  auto conn = ClientConn::Dial(ctx, "127.0.0.1", srv.Port());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto& c = **conn;

  EXPECT_EQ(c.Send({.method = "POST", .target = "/rpc", .headers = {{"X-A", "1\r\nX-B: 2"}}, .body = "{}"})
                .error()
                .Message(),
            R"(http: invalid header field "X-A")");
  struct Step {
    std::string method, body;
    int status;
    bool keep;
  };
  const std::vector<Step> steps = {
      {"POST", "hello", 200, true}, {"GET", "", 204, true}, {"GET", "", 304, true},
      {"HEAD", "", 200, true},      {"GET", "ok", 200, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto res = c.Send({.method = steps[i].method, .target = "/rpc", .headers = {}, .body = i == 0 ? "{}" : ""});
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().Message();
    EXPECT_EQ(res->status, steps[i].status) << i;
    ASSERT_FALSE(c.ReadBody(*res, 100)) << i;
    EXPECT_EQ(res->body, steps[i].body) << i;
    EXPECT_EQ(c.KeepAlive(), steps[i].keep) << i;
  }
  EXPECT_EQ(c.Send({.method = "GET", .target = "/rpc", .headers = {}, .body = ""}).error().Message(),
            "http: connection cannot carry another request");
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), steps.size());
  EXPECT_EQ(reqs[0], fmt::format("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 2\r\n\r\n{{}}", srv.Port()));
  EXPECT_EQ(reqs[1], fmt::format("GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", srv.Port()));
}

TEST(ClientConn, KeepsTheConnectionOnlyWhenTheReplySaysWhereItEnds) {
  struct Case {
    std::string reply;
    bool readBody;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},  // its body still on the line
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, false},
      {"HTTP/1.1 200 OK\r\nCONNECTION: Close\r\nContent-Length: 2\r\n\r\nok", true, false},
      {"HTTP/1.1 200 OK\r\n\r\nok", true, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'x'), true, false},  // over the limit
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    CannedServer srv({cases[i].reply});
    auto [ctx, cancel] = core::WithTimeout(core::Background(), testsupport::Scaled(20s));
    auto conn = ClientConn::Dial(ctx, "127.0.0.1", srv.Port());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto res = (*conn)->Send({.method = "GET", .target = "/", .headers = {}, .body = ""});
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().Message();
    if (cases[i].readBody) {
      auto err = (*conn)->ReadBody(*res, 100);
      EXPECT_TRUE(err ? core::Is(err, ErrBodyTooLarge) : res->body == "ok") << i << ": " << err.Message();
    }
    EXPECT_EQ((*conn)->KeepAlive(), cases[i].keep) << i;
  }
}

TEST(RPCClientCall, CancellingTheContextEndsACallThatHangs) {
  Gate gate;
  TestServer srv([&](const HTTPRequest& req, HTTPResponse& res) {
    gate.Wait();
    echo(req, res);
  });
  auto c = mustClient(srv.URL());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread canceller([&, cancel = cancel] {
    testsupport::WaitUntil([&] { return gate.Waiting(); });
    cancel();
  });
  auto r = c->Call(ctx, "core.getPositionInfo");
  canceller.join();
  gate.Open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "http request: Post \"" + srv.URL() + "\": context canceled");
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
}

TEST(RPCClientCall, DeadlineEndsACallThatHangs) {
  Gate gate;
  TestServer srv([&](const HTTPRequest&, HTTPResponse&) { gate.Wait(); });
  auto c = mustClient(srv.URL());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 200ms);
  auto r = c->Call(ctx, "core.getPositionInfo");
  gate.Open();
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("http request: ")) << r.error().Message();
}

TEST(RPCClientCall, CancelledContextSendsNothing) {
  std::atomic<int> hits{0};
  TestServer srv([&](const HTTPRequest& req, HTTPResponse& res) {
    ++hits;
    echo(req, res);
  });
  auto c = mustClient(srv.URL());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  auto r = c->Call(ctx, "ping");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  // The same client still works with a live context.
  EXPECT_TRUE(c->Call(core::Background(), "ping").ok());
  EXPECT_EQ(hits.load(), 1);
}

TEST(RPCClientDo, NotificationGetsNoResponse) {
  std::atomic<int> hits{0};
  TestServer srv([&](const HTTPRequest&, HTTPResponse& res) {
    ++hits;
    res.status = 200;
  });
  auto c = mustClient(srv.URL());
  ASSERT_TRUE(c);
  Request note{"2.0", "core.notify", RawJSON(), std::nullopt};
  auto r = c->doRequest(core::Background(), note);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(hits.load(), 1);

  Request bad{"2.0", "x", RawJSON("{bad"), 1};
  EXPECT_TRUE(c->doRequest(core::Background(), bad).error().Message().starts_with("marshal request: "));
  EXPECT_EQ(hits.load(), 1);
}

}  // namespace
}  // namespace jsonrpc2
