#include "app/rpc_handler.h"

namespace app {

jsonrpc2::MethodHandler MakeGetBuildVer(std::string version, std::string buildTime) {
  return [version = std::move(version), buildTime = std::move(buildTime)](core::ContextPtr, const jsonrpc2::Request& req) {
    return jsonrpc2::BuildResponse(req, nlohmann::ordered_json{{"build_time", buildTime}, {"version", version}}, {});
  };
}

}  // namespace app
