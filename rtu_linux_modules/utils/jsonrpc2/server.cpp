#include "rtu_linux_modules/utils/jsonrpc2/server.h"

#include <httplib.h>

#include <algorithm>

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

std::string remoteAddr(const httplib::Request& req) {
  std::string xff = req.get_header_value("X-Forwarded-For");
  if (!xff.empty()) return std::string(core::TrimSpace(std::string_view(xff).substr(0, xff.find(','))));
  if (req.remote_addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", req.remote_addr, req.remote_port);
  return fmt::format("{}:{}", req.remote_addr, req.remote_port);
}

// Plain-text error reply. The connection is closed after it, since the request body may be
// left unread on it.
void httpError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Connection", "close");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

bool isBatchRequest(std::string_view body) {
  auto k = rawjson::KindOf(body);
  return k.ok() && *k == rawjson::Kind::Array;
}

std::string regexEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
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

void RPCServer::Mount(httplib::Server& server, const std::string& path) {
  const std::string pattern = regexEscape(path);
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
    ServeHTTP(req, res, &body);
  };
  auto withoutBody = [this](const httplib::Request& req, httplib::Response& res) { ServeHTTP(req, res, nullptr); };
  // Headers and body leave in two writes: without this, Nagle's algorithm holds the body back
  // for the peer's delayed acknowledgement on kept-alive connections.
  server.set_tcp_nodelay(true);
  // Methods that may carry a body get a reader too, so that the body is never buffered just to refuse it.
  server.Post(pattern, withBody);
  server.Put(pattern, withBody);
  server.Patch(pattern, withBody);
  server.Delete(pattern, withBody);
  server.Get(pattern, withoutBody);
  server.Options(pattern, withoutBody);
}

core::Result<std::string> RPCServer::readBody(const httplib::ContentReader& body) const {
  const auto limit = static_cast<uint64_t>(maxBodySize_.load());
  std::string data;
  bool tooLarge = false;
  bool ok = body([&](const char* chunk, size_t n) {
    if (data.size() + n > limit) {
      tooLarge = true;
      return false;
    }
    data.append(chunk, n);
    return true;
  });
  if (tooLarge) return core::Error::New("http: request body too large");
  if (!ok) return core::Error::New("unexpected EOF");
  return data;
}

void RPCServer::ServeHTTP(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
  auto [ctx, cancel] = core::WithCancel(ctx_);
  CancelOnExit cancelOnExit(cancel);
  const std::string remote = remoteAddr(req);

  if (req.method != "POST" || body == nullptr) {
    logger_->Warn("[{}] invalid http method | remote={} | method={}", name_, remote, req.method);
    httpError(res, 405, "Only POST allowed");
    return;
  }
  auto data = readBody(*body);
  if (!data) {
    logger_->Warn("[{}] failed to read request body | remote={} | err={}", name_, remote, data.error());
    httpError(res, 400, "Failed to read body");
    return;
  }
  HTTPServer::RequestRead();
  if (isBatchRequest(*data)) {
    logger_->Warn("[{}] batch request rejected | remote={}", name_, remote);
    writeResponse(res, BuildError(nullptr, CodeInvalidRequest, "Batch requests are not supported"), remote);
    return;
  }
  auto request = ParseRequest(*data);
  if (!request) {
    logger_->Warn("[{}] failed to parse RPC request | remote={} | err={}", name_, remote, request.error());
    writeResponse(res, BuildError(nullptr, CodeParseError, request.error().Message()), remote);
    return;
  }
  logger_->Trace("[{}] RPC request received | remote={} | payload={}", name_, remote, *data);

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

void RPCServer::writeResponse(httplib::Response& res, const Response& response, const std::string& remote) {
  auto text = response.String();
  if (!text) {
    logger_->Error("[{}] failed to marshal json-rpc response | remote={} | err={}", name_, remote, text.error());
    httpError(res, 500, "Failed to encode response");
    return;
  }
  // The body goes out through a provider so that a failed write can be seen and logged.
  auto payload = std::make_shared<const std::string>(std::move(*text));
  res.status = 200;
  res.set_content_provider(
      payload->size(), "application/json",
      [this, payload, remote](size_t offset, size_t length, httplib::DataSink& sink) {
        bool ok = sink.write(payload->data() + offset, length);
        if (!ok) {
          logger_->Error("[{}] failed to write response | remote={} | err={}", name_, remote, "connection lost");
        }
        logger_->Trace("[{}] RPC response sent | remote={} | payload={}", name_, remote, *payload);
        return ok;
      });
}

}  // namespace jsonrpc2
