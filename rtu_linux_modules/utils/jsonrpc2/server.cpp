#include "rtu_linux_modules/utils/jsonrpc2/server.h"

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace jsonrpc2 {

namespace {

std::optional<Response> handlePing(const core::ContextPtr&, const Request& req) {
  return BuildResponse(req, "pong", {});
}

// Cancels the per-request context on every way out of the handler.
class CancelOnExit {
 public:
  explicit CancelOnExit(core::CancelFunc f) : f_(std::move(f)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { f_(); }

 private:
  core::CancelFunc f_;
};

std::string remoteAddr(const HTTPRequest& req) {
  std::string_view xff = req.Header("X-Forwarded-For");
  if (!xff.empty()) return std::string(core::TrimSpace(xff.substr(0, xff.find(','))));
  return req.remote;
}

void httpError(HTTPResponse& res, int status, std::string_view text) {
  res.status = status;
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetContent(std::string(text) + "\n", "text/plain; charset=utf-8");
}

bool isBatchRequest(std::string_view body) {
  auto k = rawjson::KindOf(body);
  return k.ok() && *k == rawjson::Kind::Array;
}

}  // namespace

core::Result<std::unique_ptr<RPCServer>> NewRPCServer(std::string name, applog::Logger* logger) {
  if (logger == nullptr) return core::Error::New("logger cannot be nil");
  return std::unique_ptr<RPCServer>(new RPCServer(std::move(name), logger));
}

RPCServer::RPCServer(std::string name, applog::Logger* logger)
    : name_(std::move(name)), logger_(logger) {
  std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
  dispatcher_.RegisterMethods({{"ping", handlePing}});
}

RPCServer::~RPCServer() { cancel_(); }

void RPCServer::Stop() { cancel_(); }

void RPCServer::SetMaxBodySize(int64_t n) {
  if (n > 0) maxBodySize_.store(n);
}

core::Error RPCServer::RegisterMethods(const MethodMap& methods) { return dispatcher_.RegisterMethods(methods); }

std::vector<std::string> RPCServer::ListMethods() const { return dispatcher_.ListMethods(); }

void RPCServer::Mount(HTTPServer& server, const std::string& path) {
  server.Handle(path, HTTPRoute{
                          .maxBodySize = [this] { return static_cast<uint64_t>(maxBodySize_.load()); },
                          .serve = [this](const HTTPRequest& req, HTTPResponse& res) { ServeHTTP(req, res); },
                      });
}

void RPCServer::ServeHTTP(const HTTPRequest& req, HTTPResponse& res) {
  auto [ctx, cancel] = core::WithCancel(ctx_);
  CancelOnExit cancelOnExit(cancel);
  const std::string remote = remoteAddr(req);

  if (req.method != "POST") {
    logger_->Warn("[{}] invalid http method | remote={} | method={}", name_, remote, req.method);
    httpError(res, 405, "Only POST allowed");
    return;
  }
  // The server has read the body, or says why not.
  if (req.bodyError) {
    logger_->Warn("[{}] failed to read request body | remote={} | err={}", name_, remote, req.bodyError);
    httpError(res, 400, "Failed to read body");
    return;
  }
  const std::string& data = req.body;
  if (isBatchRequest(data)) {
    logger_->Warn("[{}] batch request rejected | remote={}", name_, remote);
    writeResponse(res, BuildError(nullptr, CodeInvalidRequest, "Batch requests are not supported"), remote);
    return;
  }
  auto request = ParseRequest(data);
  if (!request) {
    logger_->Warn("[{}] failed to parse RPC request | remote={} | err={}", name_, remote, request.error());
    writeResponse(res, BuildError(nullptr, CodeParseError, request.error().Message()), remote);
    return;
  }
  logger_->Trace("[{}] RPC request received | remote={} | payload={}", name_, remote, core::CutForLog(data));

  auto result = dispatcher_.Dispatch(ctx, *request);
  if (result.status == DispatchStatus::MethodNotFound) {
    logger_->Warn("[{}] method not found | remote={} | method={}", name_, remote, request->Method);
    writeResponse(res, *result.response, remote);
    return;
  }
  if (result.status == DispatchStatus::HandlerFailed) {
    logger_->Error("[{}] handler panic | remote={} | method={} | panic={} | stack={}", name_, remote, request->Method,
                   result.failure, result.stack);
  }
  auto& response = result.response;
  if (request->IsNotification()) {
    logger_->Trace("[{}] RPC notification received | remote={} | method={}", name_, remote, request->Method);
    res.status = 200;
    return;
  }
  if (!response) {
    logger_->Warn("[{}] handler returned nil response | remote={} | method={}", name_, remote, request->Method);
    response = BuildResponse(*request, {}, {});
  }
  writeResponse(res, *response, remote);
}

void RPCServer::writeResponse(HTTPResponse& res, const Response& response, const std::string& remote) {
  auto text = response.String();
  if (!text) {
    logger_->Error("[{}] failed to marshal json-rpc response | remote={} | err={}", name_, remote, text.error());
    httpError(res, 500, "Failed to encode response");
    return;
  }
  res.status = 200;
  res.SetContent(std::move(*text), "application/json");
  // The reply may leave after this request is gone: the trace line keeps its own copy.
  std::string payload = logger_->Enabled(applog::Level::Trace) ? core::CutForLog(res.body) : std::string();
  res.onWritten = [this, payload = std::move(payload), remote](const core::Error& err) {
    if (err) logger_->Error("[{}] failed to write response | remote={} | err={}", name_, remote, err);
    logger_->Trace("[{}] RPC response sent | remote={} | payload={}", name_, remote, payload);
  };
}

}  // namespace jsonrpc2
