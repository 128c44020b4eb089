#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"

#include <fmt/format.h>

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/jsonrpc2/id.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace jsonrpc2 {

namespace {

constexpr std::string_view kVersion = "2.0";

using rawjson::IsNull;

core::Error decodeID(std::string_view raw, std::optional<int64_t>& out, std::string_view what) {
  if (IsNull(raw)) {
    out.reset();
    return {};
  }
  auto v = rawjson::DecodeInt64(raw, what);
  if (!v) return v.error();
  out = *v;
  return {};
}


core::Result<Request> decodeRequest(std::string_view data) {
  Request r;
  auto err = rawjson::DecodeObject(data, "value", "jsonrpc2.Request", [&](const rawjson::Member& m) -> core::Error {
    if (core::EqualFold(m.key, "jsonrpc")) return rawjson::DecodeStringField(m.raw, r.JSONRPC, "field Request.jsonrpc");
    if (core::EqualFold(m.key, "method")) return rawjson::DecodeStringField(m.raw, r.Method, "field Request.method");
    if (core::EqualFold(m.key, "params")) r.Params = RawJSON(std::string(m.raw));
    if (core::EqualFold(m.key, "id")) return decodeID(m.raw, r.ID, "field Request.id");
    return {};
  });
  if (err) return err;
  return r;
}

core::Error decodeError(std::string_view raw, std::optional<Error>& out) {
  if (IsNull(raw)) {
    out.reset();
    return {};
  }
  Error e;
  auto err = rawjson::DecodeObject(raw, "field Response.error", "jsonrpc2.Error", [&](const rawjson::Member& m) -> core::Error {
    if (core::EqualFold(m.key, "code")) {
      if (IsNull(m.raw)) return {};
      auto v = rawjson::DecodeInt64(m.raw, "field Response.error.code");
      if (!v) return v.error();
      e.Code = *v;
    }
    if (core::EqualFold(m.key, "message")) return rawjson::DecodeStringField(m.raw, e.Message, "field Response.error.message");
    return {};
  });
  out = std::move(e);
  return err;
}

core::Result<Response> decodeResponse(std::string_view data) {
  Response r;
  auto err = rawjson::DecodeObject(data, "value", "jsonrpc2.Response", [&](const rawjson::Member& m) -> core::Error {
    if (core::EqualFold(m.key, "jsonrpc")) return rawjson::DecodeStringField(m.raw, r.JSONRPC, "field Response.jsonrpc");
    if (core::EqualFold(m.key, "result")) r.Result = RawJSON(std::string(m.raw));
    if (core::EqualFold(m.key, "error")) return decodeError(m.raw, r.Error);
    if (core::EqualFold(m.key, "id")) return decodeID(m.raw, r.ID, "field Response.id");
    return {};
  });
  if (err) return err;
  return r;
}

// Appends ,"key":<compacted raw> when raw is present.
core::Error appendRaw(std::string& out, std::string_view key, const RawJSON& raw) {
  if (raw.empty()) return {};
  auto c = rawjson::Compact(raw.text);
  if (!c) return c.error();
  out += fmt::format(",\"{}\":{}", key, *c);
  return {};
}

std::string_view bytesView(const Bytes& b) {
  // An empty byte sequence is still data, unlike a string_view without any.
  return b.empty() ? std::string_view("") : std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::string_view CodeMessage(ErrCode code) {
  switch (code) {
    case CodeParseError: return "Parse error";
    case CodeInvalidRequest: return "Invalid request";
    case CodeMethodNotFound: return "Method not found";
    case CodeInvalidParams: return "Invalid params";
    case CodeInternalError: return "Internal error";
    default: return "";
  }
}

core::Result<std::string> Request::String() const {
  std::string out = fmt::format("{{\"jsonrpc\":{},\"method\":{}", rawjson::EncodeString(JSONRPC),
                                rawjson::EncodeString(Method));
  if (auto err = appendRaw(out, "params", Params)) return core::Wrapf(err, "marshal request: {}", err);
  if (ID) out += fmt::format(",\"id\":{}", *ID);
  out += '}';
  return out;
}

core::Result<std::string> Response::String() const {
  std::string out = fmt::format("{{\"jsonrpc\":{}", rawjson::EncodeString(JSONRPC));
  if (auto err = appendRaw(out, "result", Result)) return core::Wrapf(err, "marshal response: {}", err);
  if (Error) {
    out += fmt::format(",\"error\":{{\"code\":{},\"message\":{}}}", Error->Code, rawjson::EncodeString(Error->Message));
  }
  out += ID ? fmt::format(",\"id\":{}}}", *ID) : std::string(",\"id\":null}");
  return out;
}

core::Result<Request> ParseRequest(std::string_view data) {
  if (data.data() == nullptr) return core::Error::New("request data is nil");
  auto r = decodeRequest(data);
  if (!r) return core::Wrapf(r.error(), "unmarshal request: {}", r.error());
  if (r->JSONRPC != kVersion) return core::Error::New("invalid JSON-RPC version");
  if (r->Method.empty()) return core::Error::New("method cannot be empty");
  return r;
}

core::Result<Request> ParseRequest(const Bytes& data) { return ParseRequest(bytesView(data)); }

core::Result<Response> ParseResponse(std::string_view data) {
  if (data.data() == nullptr) return core::Error::New("response data is nil");
  auto r = decodeResponse(data);
  if (!r) return core::Wrapf(r.error(), "unmarshal response: {}", r.error());
  if (r->JSONRPC != kVersion) return core::Error::New("invalid JSON-RPC version");
  bool hasResult = !r->Result.empty();
  bool hasError = r->Error.has_value();
  if (hasResult && hasError) return core::Error::New(R"(response can't contain both "result" and "error" field)");
  if (!hasResult && !hasError) return core::Error::New(R"(response must contain either "result" or "error" field)");
  if (hasResult && !r->ID) return core::Error::New(R"("id" must exist and cannot be null for successful response)");
  if (hasError && r->Error->Code != CodeParseError && !r->ID) {
    return core::Error::New(R"("id" must exist and cannot be null for error response)");
  }
  return r;
}

core::Result<Response> ParseResponse(const Bytes& data) { return ParseResponse(bytesView(data)); }

core::Result<Response> DecodeResponse(std::string_view data) { return decodeResponse(data); }

core::Result<RawJSON> marshalJSON(const Value& param) {
  const auto& value = param.get();
  if (std::holds_alternative<std::monostate>(value)) return RawJSON();
  if (const auto* raw = std::get_if<RawJSON>(&value)) return *raw;
  if (std::holds_alternative<Bytes>(value)) {
    return core::Error::New("raw bytes are not allowed, use a raw JSON value for raw JSON");
  }
  try {
    // Invalid UTF-8 in texts is replaced rather than refused, as the peers' encoders do.
    return RawJSON(std::get<nlohmann::ordered_json>(value).dump(-1, ' ', false,
                                                                nlohmann::ordered_json::error_handler_t::replace));
  } catch (const nlohmann::ordered_json::exception& e) {
    auto cause = core::Error::New(e.what());
    return core::Wrapf(cause, "marshal json: {}", cause);
  }
}

core::Result<Request> BuildRequest(std::string_view method, const Value& params, std::optional<int64_t> id) {
  if (method.empty()) return core::Error::New("method cannot be empty");
  auto p = marshalJSON(params);
  if (!p) return p.error();
  return Request{std::string(kVersion), std::string(method), std::move(*p), id ? *id : nextID()};
}

core::Result<std::optional<Response>> BuildResult(const Request& request, const Value& result) {
  if (request.IsNotification()) return std::optional<Response>();
  auto r = marshalJSON(result);
  if (!r) return r.error();
  if (r->empty()) r->text = "null";
  return std::optional<Response>(Response{std::string(kVersion), std::move(*r), std::nullopt, request.ID});
}

std::optional<Response> BuildResponse(const Request& request, const Value& result, const core::Error& err) {
  if (err) return BuildError(request, CodeInternalError, err.Message());
  auto r = BuildResult(request, result);
  // The encoder's own text is not passed on to the caller.
  if (!r) return BuildError(request, CodeInternalError, "");
  return std::move(*r);
}

Response BuildError(const Request* request, ErrCode code, std::string_view message) {
  std::string msg(message.empty() ? CodeMessage(code) : message);
  std::optional<int64_t> id = request ? request->ID : std::nullopt;
  return Response{std::string(kVersion), RawJSON(), Error{code, std::move(msg)}, id};
}

}  // namespace jsonrpc2
