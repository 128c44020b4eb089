// JSON-RPC method table and dispatch, shared by every link that serves requests. It knows no
// transport and logs nothing: it says what happened, and the caller logs and replies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"

namespace jsonrpc2 {

// The context is the transport's per-request context.
using MethodHandler = std::function<std::optional<Response>(core::ContextPtr, const Request&)>;
using MethodMap = std::map<std::string, MethodHandler>;

enum class DispatchStatus {
  Answered,       // the handler returned, with or without a response
  MethodNotFound,
  HandlerFailed,  // the handler threw
};

struct DispatchResult {
  DispatchStatus status = DispatchStatus::Answered;
  // Answered: the handler's response, none when it gave none. Otherwise the error reply:
  // -32601 "Method not found" or -32603 "Internal server error", with the request's id.
  std::optional<Response> response;
  // HandlerFailed: what was thrown ("type: what()", or the type alone when it is not a
  // std::exception) and the stack of the dispatching thread where it was caught.
  std::string failure;
  std::string stack;
};

class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Adds all methods or none; safe while requests are being dispatched.
  core::Error RegisterMethods(const MethodMap& methods);
  // Sorted by bytes.
  std::vector<std::string> ListMethods() const;
  // Runs the request's handler; whatever the handler throws is caught and reported.
  DispatchResult Dispatch(const core::ContextPtr& ctx, const Request& req) const;

 private:
  mutable std::shared_mutex mu_;
  // Replaced whole under the write lock, so a dispatch keeps the table it found.
  std::shared_ptr<const MethodMap> methods_ = std::make_shared<const MethodMap>();
};

}  // namespace jsonrpc2
