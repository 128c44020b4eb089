#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "rtu_linux_modules/core/text.h"

namespace jsonrpc2 {

namespace {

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

// The stack of the calling thread, one frame a line.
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

}  // namespace

core::Error Dispatcher::RegisterMethods(const MethodMap& methods) {
  if (methods.empty()) return core::Error::New("methods map cannot be empty");
  std::unique_lock lock(mu_);
  auto next = std::make_shared<MethodMap>(*methods_);
  for (const auto& [name, handler] : methods) {
    if (name.empty()) return core::Error::New("method name cannot be empty, all methods must have a valid name");
    if (!handler) return core::Errorf("method {} has nil handler", core::Quote(name));
    if (!next->emplace(name, handler).second) return core::Errorf("method {} already registered", core::Quote(name));
  }
  methods_ = std::move(next);
  return {};
}

std::vector<std::string> Dispatcher::ListMethods() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(methods_->size());
  for (const auto& entry : *methods_) names.push_back(entry.first);
  return names;  // the map keeps them in byte order
}

DispatchResult Dispatcher::Dispatch(const core::ContextPtr& ctx, const Request& req) const {
  std::shared_ptr<const MethodMap> methods;
  MethodMap::const_iterator it;
  {
    std::shared_lock lock(mu_);
    methods = methods_;
    it = methods->find(req.Method);
  }
  // The handler runs outside the lock (its table is kept alive by methods), so that registration
  // never waits for a running handler.
  if (it == methods->end()) {
    return {DispatchStatus::MethodNotFound, BuildError(req, CodeMethodNotFound, "Method not found"), {}, {}};
  }
  try {
    return {DispatchStatus::Answered, it->second(ctx, req), {}, {}};
  } catch (...) {
    return {DispatchStatus::HandlerFailed, BuildError(req, CodeInternalError, "Internal server error"),
            describeCurrentException(), stackTrace()};
  }
}

}  // namespace jsonrpc2
