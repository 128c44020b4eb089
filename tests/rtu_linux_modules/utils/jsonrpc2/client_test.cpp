#include "rtu_linux_modules/utils/jsonrpc2/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/support.h"

namespace jsonrpc2 {
namespace {

using namespace std::chrono_literals;

// An HTTP server on a free loopback port answering "/rpc" with the given handler.
class TestServer {
 public:
  explicit TestServer(httplib::Server::Handler handler) {
    http_.Post("/rpc", std::move(handler));
    for (int i = 0; i < 5 && port_ == 0; ++i) {
      int p = testsupport::FreePort();
      if (http_.bind_to_port("127.0.0.1", p)) port_ = p;
    }
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    testsupport::WaitUntil([this] { return http_.is_running(); });
  }
  ~TestServer() {
    http_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpc"; }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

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
void echo(const httplib::Request& req, httplib::Response& res) {
  auto r = ParseRequest(req.body);
  if (!r) {
    res.status = 400;
    return;
  }
  res.set_content(BuildResult(*r, r->Params)->value().String().value(), "application/json");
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
  std::vector<httplib::Request> seen;
  TestServer srv([&](const httplib::Request& req, httplib::Response& res) {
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
  EXPECT_EQ(seen[0].get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].get_header_value("Accept"), "application/json");
  EXPECT_EQ(seen[0].get_header_value_count("X-Trace"), 2u);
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
  TestServer srv([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})",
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
  TestServer srv([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"1.0","result":{"a":1},"id":99})", "text/plain");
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
    httplib::Server::Handler handler;
    std::string want;  // exact text, or the prefix when it ends in "…"
  };
  std::vector<Case> cases = {
      {"404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; }, "unexpected status code: 404"},
      {"500 with JSON",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 500;
         res.set_content(R"({"jsonrpc":"2.0","result":1,"id":1})", "application/json");
       },
       "unexpected status code: 500"},
      {"not JSON",
       [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>hello</html>", "text/html"); },
       "unmarshal response: invalid character '<' looking for beginning of value"},
      {"empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; },
       "unmarshal response: unexpected end of JSON input"},
      {"wrong id type",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(R"({"jsonrpc":"2.0","result":1,"id":"1"})", "application/json");
       },
       "unmarshal response: json: cannot unmarshal string into field Response.id of type int64"},
      {"too large",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(std::string((size_t{8} << 20) + 1, ' '), "application/json");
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
}

TEST(RPCClientCall, CancellingTheContextEndsACallThatHangs) {
  Gate gate;
  TestServer srv([&](const httplib::Request& req, httplib::Response& res) {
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
  TestServer srv([&](const httplib::Request&, httplib::Response&) { gate.Wait(); });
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
  TestServer srv([&](const httplib::Request& req, httplib::Response& res) {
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
  TestServer srv([&](const httplib::Request&, httplib::Response& res) {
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
