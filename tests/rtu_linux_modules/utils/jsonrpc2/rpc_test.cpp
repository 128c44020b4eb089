#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "rtu_linux_modules/utils/jsonrpc2/id.h"

namespace jsonrpc2 {
namespace {

struct ParseCase {
  std::string data;
  std::string err;  // empty: accepted
};

TEST(ParseRequest, ChecksInOrder) {
  const ParseCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","id":7})", ""},
      {R"({"jsonrpc":"2.0","method":"ping","id":"7"})",
       "unmarshal request: json: cannot unmarshal string into field Request.id of type int64"},
      {R"({"jsonrpc":"2.0","method":"ping","id":1.5})",
       "unmarshal request: json: cannot unmarshal number 1.5 into field Request.id of type int64"},
      {R"({"jsonrpc":"2.0","method":"ping","id":9223372036854775808})",
       "unmarshal request: json: cannot unmarshal number 9223372036854775808 into field Request.id of type int64"},
      {R"({"jsonrpc":1,"method":"ping"})",
       "unmarshal request: json: cannot unmarshal number into field Request.jsonrpc of type string"},
      {R"({"jsonrpc":"1.0","method":"ping","id":1})", "invalid JSON-RPC version"},
      {R"({"method":"ping","id":1})", "invalid JSON-RPC version"},
      {R"({"jsonrpc":"2.0","method":"","id":1})", "method cannot be empty"},
      {R"({"jsonrpc":"2.0","id":1})", "method cannot be empty"},
      {"null", "invalid JSON-RPC version"},
      {"[]", "unmarshal request: json: cannot unmarshal array into value of type jsonrpc2.Request"},
      {"hello", "unmarshal request: invalid character 'h' looking for beginning of value"},
      {"", "unmarshal request: unexpected end of JSON input"},
      {R"({"jsonrpc":"2.0","method":"a"} {})", "unmarshal request: invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.data);
    EXPECT_EQ(r.error().Message(), c.err.empty() ? "<nil>" : c.err) << c.data;
  }
  EXPECT_EQ(ParseRequest(std::string_view()).error().Message(), "request data is nil");
}

TEST(ParseRequest, FieldsAsReceived) {
  auto r = ParseRequest(R"( {"JSONRPC":"2.0", "Method":"m", "PARAMS": { "a" : [1, 2] } ,"Id":3, "extra":{}} )");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Method, "m");
  EXPECT_EQ(r->Params.text, R"({ "a" : [1, 2] })");
  EXPECT_EQ(r->ID, 3);
  EXPECT_FALSE(r->IsNotification());

  auto n = ParseRequest(R"({"jsonrpc":"2.0","method":"ping","params":null})");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->IsNotification());
  EXPECT_EQ(n->Params.text, "null");  // present, not empty
  EXPECT_TRUE(ParseRequest(R"({"jsonrpc":"2.0","method":"ping","id":null})")->IsNotification());
  EXPECT_TRUE(ParseRequest(R"({"jsonrpc":"2.0","method":"ping","id":5,"id":null})")->IsNotification());

  std::string text = R"({"jsonrpc":"2.0","method":"b","id":-9223372036854775808})";
  auto b = ParseRequest(Bytes(text.begin(), text.end()));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->ID, INT64_MIN);
}

TEST(ParseResponse, ChecksInOrder) {
  const ParseCase cases[] = {
      {R"({"jsonrpc":"2.0","result":null,"id":3})", ""},
      {R"({"jsonrpc":"2.0","result":{"a":1},"error":null,"id":3})", ""},
      {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})", ""},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})", ""},
      {R"({"jsonrpc":"2.0","id":3})", R"(response must contain either "result" or "error" field)"},
      {R"({"jsonrpc":"2.0","error":null,"id":3})", R"(response must contain either "result" or "error" field)"},
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":1,"message":"x"},"id":3})",
       R"(response can't contain both "result" and "error" field)"},
      {R"({"jsonrpc":"2.0","result":1})", R"("id" must exist and cannot be null for successful response)"},
      {R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":null})",
       R"("id" must exist and cannot be null for error response)"},
      {R"({"jsonrpc":"2.1","result":1,"id":1})", "invalid JSON-RPC version"},
      {R"({"jsonrpc":"2.0","error":"bad","id":1})",
       "unmarshal response: json: cannot unmarshal string into field Response.error of type jsonrpc2.Error"},
      {"<html>", "unmarshal response: invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(c.data);
    EXPECT_EQ(r.error().Message(), c.err.empty() ? "<nil>" : c.err) << c.data;
  }
  EXPECT_EQ(ParseResponse(std::string_view()).error().Message(), "response data is nil");

  auto e = ParseResponse(R"({"jsonrpc":"2.0","Error":{"Code":-32601,"MESSAGE":"Method not found"},"ID":1})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Error, (Error{-32601, "Method not found"}));
  EXPECT_TRUE(e->Result.empty());
}

TEST(Build, ResultsAndErrorsHaveTheirExactText) {
  Request req5{"2.0", "m", {}, 5};
  auto r = BuildResult(req5, {});
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(*(*r)->String(), R"({"jsonrpc":"2.0","result":null,"id":5})");

  nlohmann::ordered_json obj;
  obj["z"] = 1;
  obj["a"] = "é\"";
  EXPECT_EQ(*(*BuildResult(req5, obj))->String(), R"({"jsonrpc":"2.0","result":{"z":1,"a":"é\""},"id":5})");
  EXPECT_EQ(*(*BuildResult(req5, RawJSON(" [ 1 , \"a b\" ] ")))->String(),
            R"({"jsonrpc":"2.0","result":[1,"a b"],"id":5})");

  Request req9{"2.0", "m", {}, 9};
  EXPECT_EQ(*BuildError(req9, CodeInvalidParams, "").String(),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":9})");
  EXPECT_EQ(*BuildError(nullptr, CodeInvalidRequest, "Batch requests are not supported").String(),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Batch requests are not supported"},"id":null})");
  EXPECT_EQ(BuildError(req9, 42, "").Error->Message, "");

  Request note{"2.0", "m", {}, std::nullopt};
  EXPECT_FALSE(BuildResult(note, "x")->has_value());
  EXPECT_FALSE(BuildResponse(note, "x", {}).has_value());
  EXPECT_EQ(BuildError(note, CodeInternalError, "").ID, std::nullopt);

  auto failed = BuildResponse(req9, {}, core::Error::New("disk full"));
  EXPECT_EQ(*failed->String(), R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"disk full"},"id":9})");
  // An encoding failure is not passed on: the standard message stands in.
  auto refused = BuildResponse(req9, Bytes{1, 2}, {});
  EXPECT_EQ(*refused->String(), R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":9})");
}

TEST(Build, Requests) {
  auto a = BuildRequest("core.takePhoto");
  auto b = BuildRequest("core.takePhoto");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*b->ID, *a->ID + 1);
  EXPECT_EQ(*a->String(), fmt::format(R"({{"jsonrpc":"2.0","method":"core.takePhoto","id":{}}})", *a->ID));

  auto p = BuildRequest("x", nlohmann::json{{"k", nullptr}}, 77);
  EXPECT_EQ(*p->String(), R"({"jsonrpc":"2.0","method":"x","params":{"k":null},"id":77})");
  EXPECT_EQ(BuildRequest("x", RawJSON("{ }"), 1)->Params.text, "{ }");  // kept until written

  EXPECT_EQ(BuildRequest("").error().Message(), "method cannot be empty");
  EXPECT_EQ(BuildRequest("x", Bytes{'{', '}'}).error().Message(),
            "raw bytes are not allowed, use a raw JSON value for raw JSON");

  Request bad{"2.0", "x", RawJSON("{oops"), 1};
  EXPECT_EQ(bad.String().error().Message(),
            "marshal request: invalid character 'o' looking for beginning of object key string");
  Response badResp{"2.0", RawJSON("[1,"), std::nullopt, 1};
  EXPECT_EQ(badResp.String().error().Message(), "marshal response: unexpected end of JSON input");
}

TEST(Build, ErrorIsAnErrorValue) {
  core::Error err = Error{-32000, "device busy"};
  EXPECT_EQ(err.Message(), "device busy");
  EXPECT_EQ(CodeMessage(CodeParseError), "Parse error");
  EXPECT_EQ(CodeMessage(CodeMethodNotFound), "Method not found");
  EXPECT_EQ(CodeMessage(1), "");
}

TEST(IDCounter, WrapsToOneAfterTheInt32Range) {
  IDCounter c(2147483646);
  EXPECT_EQ(c.Next(), 2147483647);
  EXPECT_EQ(c.Next(), 1);
  EXPECT_EQ(c.Next(), 2);
  IDCounter top(INT64_MAX);
  EXPECT_EQ(top.Next(), 1);
  IDCounter fresh;
  EXPECT_EQ(fresh.Next(), 1);
}

TEST(IDCounter, ConcurrentCallersGetDistinctIdsAcrossTheWrap) {
  IDCounter c(2147483647 - 1000);
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) got[t].push_back(c.Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& v : got) {
    for (int64_t id : v) {
      EXPECT_TRUE(id >= 1 && id <= 2147483647) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPer));
}

}  // namespace
}  // namespace jsonrpc2
