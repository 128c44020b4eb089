// JSON-RPC 2.0 over HTTP POST to one fixed URL.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/utils/jsonrpc2/id.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"

namespace jsonrpc2 {

// Safe for concurrent calls. Every call has no time limit of its own: it ends with the
// answer, a failed connection or the caller's context.
class RPCClient {
 public:
  using Option = std::function<void(RPCClient&)>;
  using Headers = std::map<std::string, std::vector<std::string>>;

  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // A request with a fresh id; JSON-RPC errors come back inside the response.
  core::Result<Response> Call(const core::ContextPtr& ctx, std::string_view method, const Value& params = {});
  // One exchange; a notification gets no response.
  core::Result<std::optional<Response>> doRequest(const core::ContextPtr& ctx, const Request& request);
  int64_t nextID() { return seq_.Next(); }

  // An option that adds a header to every request; "Content-Type" and "Accept" are always
  // "application/json" whatever is added.
  static Option WithHeader(std::string name, std::string value);

 private:
  friend core::Result<std::unique_ptr<RPCClient>> NewRPCClient(std::string baseURL,
                                                               const std::vector<Option>& options);
  struct Target {
    std::string scheme;  // lower case
    std::string host;    // without the brackets of an IPv6 address
    int port = 0;        // the scheme's default when the URL has none
    std::string path;    // with the query; "/" when the URL has none
  };
  static std::optional<Target> parseTarget(std::string_view url);
  RPCClient(std::string baseURL, Target target) : baseURL_(std::move(baseURL)), target_(std::move(target)) {}

  const std::string baseURL_;
  const Target target_;
  Headers headers_;  // filled by options only, so calls read it without a lock
  IDCounter seq_;
};

// "baseURL cannot be empty"; "invalid baseURL: <url>" for text that is not an absolute URL
// with a host. Options run in order on the new client.
core::Result<std::unique_ptr<RPCClient>> NewRPCClient(std::string baseURL,
                                                      const std::vector<RPCClient::Option>& options = {});

}  // namespace jsonrpc2
