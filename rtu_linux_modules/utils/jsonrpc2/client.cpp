#include "rtu_linux_modules/utils/jsonrpc2/client.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <charconv>

#include "rtu_linux_modules/core/text.h"

namespace jsonrpc2 {

namespace {

// poll()'s largest time-out in whole seconds (it takes int milliseconds): calls have no limit of
// their own and end with the answer, the connection or the caller's context.
constexpr time_t kNoLimitSec = 2147483;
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

namespace {

std::string describe(httplib::Error e, const std::string& host, int port) {
  switch (e) {
    case httplib::Error::Connection: return fmt::format("dial tcp {}:{}: connection failed", host, port);
    case httplib::Error::ConnectionTimeout: return fmt::format("dial tcp {}:{}: i/o timeout", host, port);
    case httplib::Error::Read: return "connection closed while reading";
    case httplib::Error::Write: return "connection closed while writing";
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return "tls: " + httplib::to_string(e);
    default: return httplib::to_string(e);
  }
}

std::unique_ptr<httplib::ClientImpl> makeHTTPClient(const std::string& scheme, const std::string& host, int port) {
  if (scheme == "https") return std::make_unique<httplib::SSLClient>(host, port);
  return std::make_unique<httplib::ClientImpl>(host, port);
}

}  // namespace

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
  if (target_.scheme != "http" && target_.scheme != "https") {
    return core::Errorf("http request: {}: unsupported protocol scheme {}", post, core::Quote(target_.scheme));
  }

  httplib::Request req;
  req.method = "POST";
  req.path = target_.path;
  for (const auto& [name, values] : headers_) {
    if (core::EqualFold(name, "Content-Type") || core::EqualFold(name, "Accept")) continue;
    for (const auto& v : values) req.headers.emplace(name, v);
  }
  req.headers.emplace("Content-Type", "application/json");
  req.headers.emplace("Accept", "application/json");
  req.body = std::move(*body);

  int status = 0;
  std::string data;
  bool tooLarge = false;
  // Other statuses end the exchange at the headers: their bodies are never read.
  req.response_handler = [&status](const httplib::Response& r) {
    status = r.status;
    return r.status == 200;
  };
  req.content_receiver = [&data, &tooLarge](const char* chunk, size_t n, uint64_t, uint64_t) {
    if (data.size() + n > kMaxResponseBody) {
      tooLarge = true;
      return false;
    }
    data.append(chunk, n);
    return true;
  };

  auto client = makeHTTPClient(target_.scheme, target_.host, target_.port);
  client->set_read_timeout(kNoLimitSec, 0);
  client->set_write_timeout(kNoLimitSec, 0);
  std::atomic<bool> cancelled{false};
  // The hook runs under the client's socket lock before the connect. A cancellation that came
  // earlier found no socket for stop() to shut down, so the new one is shut down here; one that
  // comes later waits in stop() for that lock and then finds the request in flight.
  client->set_socket_options([&cancelled](socket_t sock) {
    if (cancelled.load()) ::shutdown(sock, SHUT_RDWR);
  });
  httplib::Response res;
  httplib::Error herr = httplib::Error::Success;
  bool ok = false;
  {
    auto stopOnCancel = ctx->AfterFunc([&cancelled, &client] {
      cancelled.store(true);
      client->stop();
    });
    ok = !cancelled.load() && client->send(req, res, herr);
  }

  auto cause = [&]() -> core::Error {
    if (ctx->Done()) return ctx->Err();
    if (tooLarge) return core::Error::New("http: response body too large");
    return core::Error::New(describe(herr, target_.host, target_.port));
  };
  if (status == 0) {
    auto err = cause();
    return core::Wrapf(err, "http request: {}: {}", post, err);
  }
  if (status != 200) return core::Errorf("unexpected status code: {}", status);
  if (!ok) {
    auto err = cause();
    return core::Wrapf(err, "read response: {}", err);
  }
  if (request.IsNotification()) return std::optional<Response>();
  auto response = DecodeResponse(data);
  if (!response) return core::Wrapf(response.error(), "unmarshal response: {}", response.error());
  return std::optional<Response>(std::move(*response));
}

}  // namespace jsonrpc2
