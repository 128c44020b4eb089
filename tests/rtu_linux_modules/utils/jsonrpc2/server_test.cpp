#include "rtu_linux_modules/utils/jsonrpc2/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"
#include "tests/support/http_client.h"
#include "tests/support/support.h"

namespace jsonrpc2 {
namespace {

using namespace std::chrono_literals;

class CaptureLogger : public applog::Logger {
 public:
  bool Enabled(applog::Level l) const override { return l <= applog::Level::Trace; }
  void Write(applog::Level l, const std::source_location&, std::string_view msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back({l, std::string(msg)});
  }
  // The first line at level l that starts with prefix; empty when none.
  std::string Find(applog::Level l, std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const auto& [level, text] : lines_) {
      if (level == l && text.starts_with(prefix)) return text;
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<applog::Level, std::string>> lines_;
};

std::optional<Response> echoParams(const core::ContextPtr&, const Request& req) {
  return BuildResponse(req, req.Params, {});
}

TEST(RPCServerSetup, NeedsALogger) {
  EXPECT_EQ(NewRPCServer("X", nullptr).error().Message(), "logger cannot be nil");
}

TEST(RPCServerSetup, RegisterMethodsIsAllOrNothing) {
  CaptureLogger log;
  auto srv = NewRPCServer("X", &log).value();
  EXPECT_EQ(srv->ListMethods(), std::vector<std::string>{"ping"});

  EXPECT_EQ(srv->RegisterMethods({}).Message(), "methods map cannot be empty");
  EXPECT_EQ(srv->RegisterMethods({{"a.new", echoParams}, {"ping", echoParams}}).Message(),
            R"(method "ping" already registered)");
  EXPECT_EQ(srv->RegisterMethods({{"b", echoParams}, {"c\n", nullptr}}).Message(), R"(method "c\n" has nil handler)");
  EXPECT_EQ(srv->RegisterMethods({{"", echoParams}, {"d", echoParams}}).Message(),
            "method name cannot be empty, all methods must have a valid name");
  EXPECT_EQ(srv->ListMethods(), std::vector<std::string>{"ping"});

  ASSERT_FALSE(srv->RegisterMethods({{"core.x", echoParams}, {"Zeta", echoParams}, {"basic.y", echoParams}}));
  EXPECT_EQ(srv->ListMethods(), (std::vector<std::string>{"Zeta", "basic.y", "core.x", "ping"}));
  EXPECT_EQ(srv->RegisterMethods({{"e", echoParams}, {"core.x", echoParams}}).Message(),
            R"(method "core.x" already registered)");
  EXPECT_EQ(srv->ListMethods().size(), 4u);
}

class RPCServerHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewRPCServer("TEST_APP", &log_);
    ASSERT_TRUE(s.ok());
    rpc_ = std::move(*s);
    rpc_->Mount(http_, "/rpc");
    ASSERT_FALSE(http_.Listen("127.0.0.1", 0));
    port_ = http_.Port();
    serving_ = std::thread([this] { http_.Serve(); });
  }
  void TearDown() override {
    http_.Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  testsupport::HTTPClient client() const {
    testsupport::HTTPClient c("127.0.0.1", port_);
    c.SetTimeout(30s);
    return c;
  }
  core::Result<testsupport::HTTPReply> post(const std::string& body, const testsupport::HTTPHeaders& headers = {}) const {
    return client().Post("/rpc", body, "application/json", headers);
  }
  // The body of a 200 reply.
  std::string call(const std::string& body) const {
    auto r = post(body);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200) << body;
    return r->body;
  }

  CaptureLogger log_;
  std::unique_ptr<RPCServer> rpc_;
  HTTPServer http_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(RPCServerHTTP, PingGetsExactBytesAndJSONContentType) {
  const std::string req = R"({"jsonrpc":"2.0","method":"ping","id":1})";
  auto r = post(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","result":"pong","id":1})");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");

  std::string remotePrefix = "[TEST_APP] RPC request received | remote=127.0.0.1:";
  std::string received = log_.Find(applog::Level::Trace, remotePrefix);
  EXPECT_TRUE(received.ends_with(" | payload=" + req)) << received;
  // The line follows the write, so the reply may arrive before it.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return log_.Find(applog::Level::Trace, "[TEST_APP] RPC response sent | remote=127.0.0.1:")
        .ends_with(R"( | payload={"jsonrpc":"2.0","result":"pong","id":1})");
  }));
}

TEST_F(RPCServerHTTP, OtherHTTPMethodsGet405) {
  auto get = client().Get("/rpc");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "Only POST allowed\n");
  EXPECT_TRUE(get->Header("Content-Type").starts_with("text/plain"));
  EXPECT_NE(log_.Find(applog::Level::Warn, "[TEST_APP] invalid http method | remote=127.0.0.1:"), "");
  EXPECT_TRUE(log_.Find(applog::Level::Warn, "[TEST_APP] invalid http method").ends_with(" | method=GET"));

  auto put = client().Put("/rpc", R"({"jsonrpc":"2.0","method":"ping","id":1})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  auto del = client().Delete("/rpc");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
}

TEST_F(RPCServerHTTP, BodyLimitIsOneMebibyte) {
  auto padded = [](size_t size) {
    std::string s = R"({"jsonrpc":"2.0","method":"ping","id":3})";
    s.append(size - s.size(), ' ');
    return s;
  };
  EXPECT_EQ(call(padded(1048576)), R"({"jsonrpc":"2.0","result":"pong","id":3})");

  auto over = post(padded(1048577));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "Failed to read body\n");
  EXPECT_NE(log_.Find(applog::Level::Warn, "[TEST_APP] failed to read request body | remote=127.0.0.1:"), "");

  rpc_->SetMaxBodySize(0);  // ignored
  rpc_->SetMaxBodySize(-5);
  EXPECT_EQ(call(padded(1048576)), R"({"jsonrpc":"2.0","result":"pong","id":3})");
  rpc_->SetMaxBodySize(100);
  EXPECT_EQ(call(padded(100)), R"({"jsonrpc":"2.0","result":"pong","id":3})");
  EXPECT_EQ(post(padded(101))->status, 400);
}

TEST_F(RPCServerHTTP, AnswersByTheRules) {
  ASSERT_FALSE(rpc_->RegisterMethods({{"echo", echoParams}, {"silent", [](core::ContextPtr, const Request&) {
                                        return std::optional<Response>();
                                      }}}));
  struct Case {
    std::string body, reply;
  } cases[] = {
      {"[]", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Batch requests are not supported"},"id":null})"},
      {R"( [{"jsonrpc":"2.0","method":"ping","id":1}])",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Batch requests are not supported"},"id":null})"},
      {"not json",
       R"x({"jsonrpc":"2.0","error":{"code":-32700,"message":"unmarshal request: invalid character 'o' in literal null (expecting 'u')"},"id":null})x"},
      {"", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unmarshal request: unexpected end of JSON input"},"id":null})"},
      {"[1,", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unmarshal request: unexpected end of JSON input"},"id":null})"},
      {R"({"jsonrpc":"1.0","method":"ping","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC version"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"method cannot be empty"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"nope","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"nope"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"echo","params":{ "a" : [ 1, "x y" ] },"id":6})",
       R"({"jsonrpc":"2.0","result":{"a":[1,"x y"]},"id":6})"},
      {R"({"jsonrpc":"2.0","method":"silent","id":7})", R"({"jsonrpc":"2.0","result":null,"id":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.body), c.reply) << c.body;

  EXPECT_NE(log_.Find(applog::Level::Warn, "[TEST_APP] batch request rejected | remote=127.0.0.1:"), "");
  EXPECT_NE(log_.Find(applog::Level::Warn, "[TEST_APP] failed to parse RPC request | remote="), "");
  EXPECT_TRUE(log_.Find(applog::Level::Warn, "[TEST_APP] method not found").ends_with(" | method=nope"));
  EXPECT_TRUE(log_.Find(applog::Level::Warn, "[TEST_APP] handler returned nil response").ends_with(" | method=silent"));
  EXPECT_TRUE(log_.Find(applog::Level::Trace, "[TEST_APP] RPC notification received").ends_with(" | method=ping"));
}

TEST_F(RPCServerHTTP, ThrowingHandlerGets32603AndServiceGoesOn) {
  ASSERT_FALSE(rpc_->RegisterMethods({
      {"boom", [](core::ContextPtr, const Request&) -> std::optional<Response> { throw std::runtime_error("kaput"); }},
      {"boom.int", [](core::ContextPtr, const Request&) -> std::optional<Response> { throw 42; }},
  }));
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"boom","id":8})"),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal server error"},"id":8})");
  std::string line = log_.Find(applog::Level::Error, "[TEST_APP] handler panic | remote=127.0.0.1:");
  EXPECT_NE(line.find(" | method=boom | panic=std::runtime_error: kaput | stack="), std::string::npos) << line;
  EXPECT_GT(line.size(), line.find("stack=") + 6);

  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"boom.int","id":9})"),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal server error"},"id":9})");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"boom"})"), "");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"ping","id":10})"), R"({"jsonrpc":"2.0","result":"pong","id":10})");
}

TEST_F(RPCServerHTTP, ForwardedForNamesTheFirstAddress) {
  auto r = post(R"({"jsonrpc":"2.0","method":"nope","id":1})", {{"X-Forwarded-For", " 10.1.2.3 , 192.168.0.9"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(log_.Find(applog::Level::Warn, "[TEST_APP] method not found"),
            "[TEST_APP] method not found | remote=10.1.2.3 | method=nope");
}

TEST_F(RPCServerHTTP, StopCancelsRunningHandlersButRequestsAreStillAnswered) {
  std::promise<void> started;
  core::ContextPtr seen;
  std::mutex seenMu;
  ASSERT_FALSE(rpc_->RegisterMethods({{"wait", [&](core::ContextPtr ctx, const Request& req) {
                                         {
                                           std::lock_guard lock(seenMu);
                                           seen = ctx;
                                         }
                                         if (req.ID == 1) started.set_value();
                                         bool done = ctx->WaitFor(60s);
                                         return BuildResponse(req, done ? ctx->Err().Message() : "timeout", {});
                                       }}}));
  auto running = std::async(std::launch::async, [&] { return call(R"({"jsonrpc":"2.0","method":"wait","id":1})"); });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  rpc_->Stop();
  EXPECT_EQ(running.get(), R"({"jsonrpc":"2.0","result":"context canceled","id":1})");

  // Later requests are answered, their handlers see a cancelled context at once.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"wait","id":2})"), R"({"jsonrpc":"2.0","result":"context canceled","id":2})");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"ping","id":3})"), R"({"jsonrpc":"2.0","result":"pong","id":3})");
}

TEST_F(RPCServerHTTP, RequestContextEndsWithTheExchange) {
  core::ContextPtr seen;
  ASSERT_FALSE(rpc_->RegisterMethods({{"keep", [&](core::ContextPtr ctx, const Request& req) {
                                         EXPECT_FALSE(ctx->Done());
                                         seen = ctx;
                                         return BuildResponse(req, {}, {});
                                       }}}));
  call(R"({"jsonrpc":"2.0","method":"keep","id":1})");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Done());
  EXPECT_EQ(seen->Err().Message(), "context canceled");
}

TEST_F(RPCServerHTTP, SurvivesHostileBodies) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","method":"ping","id":1})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"a":[1,2,{"b":"\u00e9\ud83d\ude00"}]},"id":-5})",
      R"({"jsonrpc":"2.0","method":"nope","params":[true,false,null,1e5,-0.5],"id":9223372036854775807})",
      R"([{"jsonrpc":"2.0","method":"ping","id":1}])",
  };
  std::vector<std::string> bodies = {
      std::string(100000, '['), std::string(100000, '{'), std::string(500000, '"'),
      [] { std::string s; for (int i = 0; i < 20000; ++i) s += R"({"a":)"; return s; }(),
      R"({"jsonrpc":"2.0","method":"ping","params":)" + std::string(9000, '[') + std::string(9000, ']') + R"(,"id":1})",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    switch (i % 4) {
      case 0: s.resize(rng() % (s.size() + 1)); break;
      case 1: s[rng() % s.size()] = static_cast<char>(rng() % 256); break;
      case 2: {
        static constexpr std::string_view kBytes = "{}[]\",:\\0 \x80\xff";
        s.insert(rng() % (s.size() + 1), 1, kBytes[rng() % kBytes.size()]);
        break;
      }
      default: {
        std::string r(rng() % 64, '\0');
        for (auto& c : r) c = static_cast<char>(rng() % 256);
        s = r;
      }
    }
    bodies.push_back(std::move(s));
  }

  testsupport::HTTPClient c("127.0.0.1", port_);
  c.SetKeepAlive(true);
  c.SetTimeout(30s);
  for (const auto& b : bodies) {
    auto r = c.Post("/rpc", b, "application/json");
    ASSERT_TRUE(r) << "no reply to a body of " << b.size() << " bytes";
    ASSERT_EQ(r->status, 200);
    if (!r->body.empty()) {
      EXPECT_FALSE(rawjson::Validate(r->body)) << r->body;
    }
  }
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"ping","id":1})"), R"({"jsonrpc":"2.0","result":"pong","id":1})");
}

}  // namespace
}  // namespace jsonrpc2
