#include "rtu_linux_modules/utils/jsonrpc2/server.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "rtu_linux_modules/core/text.h"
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

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// The current exception as "type: what".
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", demangle(typeid(e).name()), e.what());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? demangle(t->name()) : std::string("unknown exception");
  }
}

// The stack of the handling thread where the failure was caught.
std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> syms(backtrace_symbols(frames, n), &std::free);
  if (!syms) return "unavailable";
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += syms.get()[i];
  }
  return out;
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
    : name_(std::move(name)), handlers_(std::make_shared<const MethodMap>(MethodMap{{"ping", handlePing}})),
      logger_(logger) {
  std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
}

RPCServer::~RPCServer() { cancel_(); }

void RPCServer::Stop() { cancel_(); }

void RPCServer::SetMaxBodySize(int64_t n) {
  if (n > 0) maxBodySize_.store(n);
}

core::Error RPCServer::RegisterMethods(const MethodMap& methods) {
  if (methods.empty()) return core::Error::New("methods map cannot be empty");
  std::unique_lock lock(mu_);
  auto next = std::make_shared<MethodMap>(*handlers_);
  for (const auto& [name, handler] : methods) {
    if (name.empty()) return core::Error::New("method name cannot be empty, all methods must have a valid name");
    if (!handler) return core::Errorf("method {} has nil handler", core::Quote(name));
    if (!next->emplace(name, handler).second) return core::Errorf("method {} already registered", core::Quote(name));
  }
  handlers_ = std::move(next);
  return {};
}

std::vector<std::string> RPCServer::ListMethods() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& entry : *handlers_) names.push_back(entry.first);
  return names;  // the map keeps them in byte order
}

std::optional<MethodHandler> RPCServer::getHandler(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = handlers_->find(name);
  if (it == handlers_->end()) return std::nullopt;
  return it->second;
}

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

std::optional<Response> RPCServer::callHandler(const MethodHandler& handler, const core::ContextPtr& ctx,
                                               const Request& req, const std::string& remote) {
  try {
    return handler(ctx, req);
  } catch (...) {
    logger_->Error("[{}] handler panic | remote={} | method={} | panic={} | stack={}", name_, remote, req.Method,
                   describeCurrentException(), stackTrace());
    return BuildError(req, CodeInternalError, "Internal server error");
  }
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

  auto handler = getHandler(request->Method);
  if (!handler) {
    logger_->Warn("[{}] method not found | remote={} | method={}", name_, remote, request->Method);
    writeResponse(res, BuildError(*request, CodeMethodNotFound, "Method not found"), remote);
    return;
  }
  auto response = callHandler(*handler, ctx, *request, remote);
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
