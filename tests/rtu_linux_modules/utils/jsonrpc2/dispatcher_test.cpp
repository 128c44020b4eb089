#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace jsonrpc2 {
namespace {

Request request(std::string_view text) { return ParseRequest(text).value(); }

std::string text(const std::optional<Response>& r) { return r ? r->String().value() : "<none>"; }

TEST(Dispatcher, AnswersWithTheHandlersResponseAndItsContext) {
  Dispatcher d;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::ContextPtr seen;
  ASSERT_FALSE(d.RegisterMethods({
      {"echo", [&](core::ContextPtr c, const Request& req) {
         seen = c;
         return BuildResponse(req, req.Params, {});
       }},
      {"quiet", [](core::ContextPtr, const Request&) { return std::optional<Response>(); }},
  }));

  auto r = d.Dispatch(ctx, request(R"({"jsonrpc":"2.0","method":"echo","params":[1,"a"],"id":5})"));
  EXPECT_EQ(r.status, DispatchStatus::Answered);
  EXPECT_EQ(text(r.response), R"({"jsonrpc":"2.0","result":[1,"a"],"id":5})");
  EXPECT_EQ(seen, ctx);

  r = d.Dispatch(ctx, request(R"({"jsonrpc":"2.0","method":"quiet","id":2})"));
  EXPECT_EQ(r.status, DispatchStatus::Answered);
  EXPECT_FALSE(r.response);
  cancel();
}

TEST(Dispatcher, UnknownMethodsAndFailingHandlersBecomeErrorReplies) {
  Dispatcher d;
  ASSERT_FALSE(d.RegisterMethods({
      {"boom", [](core::ContextPtr, const Request&) -> std::optional<Response> { throw std::runtime_error("kaput"); }},
      {"odd", [](core::ContextPtr, const Request&) -> std::optional<Response> { throw 42; }},
  }));
  auto ctx = core::Background();

  auto r = d.Dispatch(ctx, request(R"({"jsonrpc":"2.0","method":"nope","id":7})"));
  EXPECT_EQ(r.status, DispatchStatus::MethodNotFound);
  EXPECT_EQ(text(r.response), R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":7})");

  struct Case {
    const char* method;
    const char* failure;
  } cases[] = {{"boom", "std::runtime_error: kaput"}, {"odd", "int"}};
  for (const auto& c : cases) {
    r = d.Dispatch(ctx, request(fmt::format(R"({{"jsonrpc":"2.0","method":"{}","id":8}})", c.method)));
    EXPECT_EQ(r.status, DispatchStatus::HandlerFailed) << c.method;
    EXPECT_EQ(text(r.response), R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal server error"},"id":8})");
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_FALSE(r.stack.empty());
  }
}

TEST(Dispatcher, ARunningHandlerDoesNotBlockRegistration) {
  Dispatcher d;
  ASSERT_FALSE(d.RegisterMethods({{"reg", [&](core::ContextPtr, const Request& req) {
                                     auto err = d.RegisterMethods(
                                         {{"late", [](core::ContextPtr, const Request& r) { return BuildResponse(r, 1, {}); }}});
                                     return BuildResponse(req, !err, {});
                                   }}}));
  auto r = d.Dispatch(core::Background(), request(R"({"jsonrpc":"2.0","method":"reg","id":1})"));
  EXPECT_EQ(text(r.response), R"({"jsonrpc":"2.0","result":true,"id":1})");
  EXPECT_EQ(d.ListMethods(), (std::vector<std::string>{"late", "reg"}));
}

}  // namespace
}  // namespace jsonrpc2
