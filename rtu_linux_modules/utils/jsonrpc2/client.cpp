#include "rtu_linux_modules/utils/jsonrpc2/client.h"

#include <cctype>
#include <charconv>

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_client.h"

namespace jsonrpc2 {

namespace {

// Replies of the local services are small; this only keeps a broken peer from taking the memory.
constexpr size_t kMaxResponseBody = size_t{8} << 20;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Printable ASCII with well-formed %XX escapes.
bool validURLText(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// scheme://host[:port][/path][?query][#fragment]; the fragment is never sent. User information
// is refused rather than sent in the clear.
std::optional<RPCClient::Target> RPCClient::parseTarget(std::string_view url) {
  if (!validURLText(url)) return std::nullopt;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || !validScheme(url.substr(0, sep))) return std::nullopt;
  Target t;
  t.scheme = core::ToLower(url.substr(0, sep));
  url.remove_prefix(sep + 3);
  url = url.substr(0, url.find('#'));
  auto end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (t.host.find_first_of("[]:") != std::string::npos) return std::nullopt;
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  if (port.empty()) {
    t.port = t.scheme == "https" ? 443 : 80;
  } else {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (ec != std::errc() || p != port.data() + port.size() || t.port < 1 || t.port > 65535) return std::nullopt;
  }
  t.path = rest.empty() || rest.starts_with('?') ? "/" + std::string(rest) : std::string(rest);
  return t;
}

RPCClient::Option RPCClient::WithHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](RPCClient& c) { c.headers_[name].push_back(value); };
}

core::Result<std::unique_ptr<RPCClient>> NewRPCClient(std::string baseURL, const std::vector<RPCClient::Option>& options) {
  if (baseURL.empty()) return core::Error::New("baseURL cannot be empty");
  auto target = RPCClient::parseTarget(baseURL);
  if (!target) return core::Errorf("invalid baseURL: {}", baseURL);
  std::unique_ptr<RPCClient> c(new RPCClient(std::move(baseURL), std::move(*target)));
  for (const auto& opt : options) {
    if (opt) opt(*c);
  }
  return c;
}

core::Result<Response> RPCClient::Call(const core::ContextPtr& ctx, std::string_view method, const Value& params) {
  auto request = BuildRequest(method, params, nextID());
  if (!request) return core::Wrapf(request.error(), "build request: {}", request.error());
  auto response = doRequest(ctx, *request);
  if (!response) return response.error();
  return std::move(**response);  // a request with an id always has one
}

core::Result<std::optional<Response>> RPCClient::doRequest(const core::ContextPtr& ctx, const Request& request) {
  auto body = request.String();  // its failure already reads "marshal request: …"
  if (!body) return body.error();
  const std::string post = fmt::format("Post {}", core::Quote(baseURL_));
  if (target_.scheme != "http") {
    return core::Errorf("http request: {}: unsupported protocol scheme {}", post, core::Quote(target_.scheme));
  }

  ClientRequest req{.method = "POST", .target = target_.path, .headers = {}, .body = std::move(*body)};
  for (const auto& [name, values] : headers_) {
    if (core::EqualFold(name, "Content-Type") || core::EqualFold(name, "Accept")) continue;
    for (const auto& v : values) req.headers.emplace_back(name, v);
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Connection", "close");

  // A failure the context caused names the context, not the socket it ended.
  auto cause = [&ctx](const core::Error& err) { return ctx->Done() ? ctx->Err() : err; };
  auto failed = [&](const core::Error& err) {
    auto c = cause(err);
    return core::Wrapf(c, "http request: {}: {}", post, c);
  };
  auto conn = ClientConn::Dial(ctx, target_.host, target_.port);
  if (!conn) return failed(conn.error());
  auto res = (*conn)->Send(req);
  if (!res) return failed(res.error());
  // Other statuses end the exchange at the head: their bodies are never read.
  if (res->status != 200) return core::Errorf("unexpected status code: {}", res->status);
  if (auto err = (*conn)->ReadBody(*res, kMaxResponseBody)) {
    auto c = cause(err);
    return core::Wrapf(c, "read response: {}", c);
  }
  if (request.IsNotification()) return std::optional<Response>();
  auto response = DecodeResponse(res->body);
  if (!response) return core::Wrapf(response.error(), "unmarshal response: {}", response.error());
  return std::optional<Response>(std::move(*response));
}

}  // namespace jsonrpc2
