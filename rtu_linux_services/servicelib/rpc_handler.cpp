#include "rtu_linux_services/servicelib/rpc_handler.h"

#include <map>
#include <string>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace servicelib {

namespace {

using jsonrpc2::BuildError;
using jsonrpc2::BuildResponse;

// Params as an object whose values are all texts; keys compared exactly, the last one wins.
core::Result<std::map<std::string, std::string>> decodeTextMap(std::string_view raw) {
  if (raw.empty()) return core::Error::New("unexpected end of JSON input");
  auto members = rawjson::ObjectMembers(raw);
  if (!members) return members.error();
  std::map<std::string, std::string> out;
  for (const auto& m : *members) {
    auto v = rawjson::DecodeString(m.raw);
    if (!v) return v.error();
    out[m.key] = std::move(*v);
  }
  return out;
}

}  // namespace

std::optional<jsonrpc2::Response> GetLogLevel(core::ContextPtr, const jsonrpc2::Request& req) {
  auto level = baseapp::GetLogLevel();
  return BuildResponse(req, nlohmann::ordered_json{{"log_level", level.value_or("")}}, {});
}

std::optional<jsonrpc2::Response> SetLogLevel(core::ContextPtr, const jsonrpc2::Request& req) {
  auto params = decodeTextMap(req.Params.text);
  if (!params) return BuildError(req, jsonrpc2::CodeInvalidParams, params.error().Message());
  auto it = params->find("log_level");
  if (it == params->end() || it->second.empty()) {
    return BuildError(req, jsonrpc2::CodeInvalidParams, "missing or empty 'log_level' parameter");
  }
  if (auto err = baseapp::UpdateLogLevel(it->second)) {
    return BuildError(req, jsonrpc2::CodeInternalError, err.Message());
  }
  return BuildResponse(req, "success", {});
}

std::optional<jsonrpc2::Response> SaveLogConf(core::ContextPtr, const jsonrpc2::Request& req) {
  if (auto err = baseapp::SaveLogConfig()) return BuildError(req, jsonrpc2::CodeInternalError, err.Message());
  return BuildResponse(req, "success", {});
}

}  // namespace servicelib
