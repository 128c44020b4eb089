// JSON-RPC messages: a request body is parsed and dispatched as the servers do it. Whatever the
// body, the reply encodes to a response that parses back with the request's id, and every
// accepted message re-encodes and re-parses to the same.
#include <stdexcept>
#include <string>

#include "fuzz/fuzz.h"
#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace {

using fuzz::Check;

std::string compact(const jsonrpc2::RawJSON& raw) {
  if (raw.empty()) return "";
  auto c = rawjson::Compact(raw.text);
  Check(c.ok(), "a kept raw value is valid");
  return *c;
}

const jsonrpc2::Dispatcher& dispatcher() {
  static const auto* d = [] {
    auto* d = new jsonrpc2::Dispatcher;
    const jsonrpc2::MethodMap methods{
        {"echo", [](core::ContextPtr, const jsonrpc2::Request& req) { return *jsonrpc2::BuildResult(req, req.Params); }},
        {"silent", [](core::ContextPtr, const jsonrpc2::Request&) { return std::optional<jsonrpc2::Response>(); }},
        {"fail", [](core::ContextPtr, const jsonrpc2::Request&) -> std::optional<jsonrpc2::Response> {
           throw std::runtime_error("handler failed");
         }},
    };
    Check(!d->RegisterMethods(methods), "the methods register");
    return d;
  }();
  return *d;
}

// The reply goes out and must come back as a response with the given id.
void checkReply(const jsonrpc2::Response& reply, std::optional<int64_t> id) {
  auto text = reply.String();
  Check(text.ok(), "a reply encodes");
  auto back = jsonrpc2::ParseResponse(*text);
  Check(back.ok(), "an encoded reply parses as a response");
  Check(back->ID == id, "a reply carries the request's id");
  Check(back->Error == reply.Error && compact(back->Result) == compact(reply.Result), "a reply parses back the same");
}

void checkRequest(std::string_view body) {
  auto req = jsonrpc2::ParseRequest(body);
  if (!req) {
    checkReply(jsonrpc2::BuildError(nullptr, jsonrpc2::CodeParseError, req.error().Message()), std::nullopt);
    return;
  }
  auto text = req->String();
  Check(text.ok(), "an accepted request encodes");
  auto again = jsonrpc2::ParseRequest(*text);
  Check(again.ok() && again->Method == req->Method && again->ID == req->ID && again->JSONRPC == req->JSONRPC &&
            compact(again->Params) == compact(req->Params),
        "an accepted request re-encodes to the same");

  auto result = dispatcher().Dispatch(core::Background(), *req);
  if (req->Method == "echo" && req->IsNotification()) {
    Check(result.status == jsonrpc2::DispatchStatus::Answered && !result.response, "a notification gets no result");
    return;
  }
  if (req->Method == "echo") {
    Check(result.status == jsonrpc2::DispatchStatus::Answered && result.response, "echo answers");
    Check(compact(result.response->Result) == (req->Params.empty() ? "null" : compact(req->Params)),
          "echo answers with the params");
  } else if (req->Method == "silent") {
    Check(result.status == jsonrpc2::DispatchStatus::Answered && !result.response, "silent gives nothing");
    return;
  } else if (req->Method == "fail") {
    Check(result.status == jsonrpc2::DispatchStatus::HandlerFailed && !result.failure.empty(), "fail is caught");
  } else {
    Check(result.status == jsonrpc2::DispatchStatus::MethodNotFound, "other methods are not found");
  }
  Check(result.response.has_value(), "a reply is there");
  if (!req->IsNotification()) checkReply(*result.response, req->ID);
}

void checkResponse(std::string_view body) {
  auto resp = jsonrpc2::ParseResponse(body);
  if (!resp) return;
  auto text = resp->String();
  Check(text.ok(), "an accepted response encodes");
  auto again = jsonrpc2::ParseResponse(*text);
  Check(again.ok() && again->ID == resp->ID && again->Error == resp->Error && again->JSONRPC == resp->JSONRPC &&
            compact(again->Result) == compact(resp->Result),
        "an accepted response re-encodes to the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  checkRequest(body);
  checkResponse(body);
  return 0;
}
