// JSON-RPC 2.0 messages as used on every link: records, their JSON form, parsing and building.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace jsonrpc2 {

using ErrCode = int64_t;

inline constexpr ErrCode CodeParseError = -32700;
inline constexpr ErrCode CodeInvalidRequest = -32600;
inline constexpr ErrCode CodeMethodNotFound = -32601;
inline constexpr ErrCode CodeInvalidParams = -32602;
inline constexpr ErrCode CodeInternalError = -32603;

// The standard message of a code; empty for a code outside the table.
std::string_view CodeMessage(ErrCode code);

using rawjson::RawJSON;

// Plain bytes are refused as params or results: raw JSON must be said to be raw JSON.
using Bytes = std::vector<uint8_t>;

// What can be sent as params or result: nothing, raw JSON, bytes (refused) or anything that
// converts to a JSON value.
class Value {
 public:
  using Variant = std::variant<std::monostate, RawJSON, Bytes, nlohmann::ordered_json>;

  Value() = default;
  Value(RawJSON raw) : v_(std::move(raw)) {}  // NOLINT: implicit by design
  Value(Bytes bytes) : v_(std::move(bytes)) {}  // NOLINT
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value> && !std::same_as<std::remove_cvref_t<T>, RawJSON> &&
             !std::same_as<std::remove_cvref_t<T>, Bytes> && std::is_constructible_v<nlohmann::ordered_json, T>)
  Value(T&& v) : v_(std::in_place_type<nlohmann::ordered_json>, std::forward<T>(v)) {}  // NOLINT

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Error {
  ErrCode Code = 0;
  std::string Message;

  // As an error value, the text is the message.
  operator core::Error() const { return core::Error::New(Message); }  // NOLINT: implicit by design
  friend bool operator==(const Error&, const Error&) = default;
};

struct Request {
  std::string JSONRPC;
  std::string Method;
  RawJSON Params;
  std::optional<int64_t> ID;

  bool IsNotification() const { return !ID.has_value(); }
  // The compact JSON text; an invalid raw field gives "marshal request: …".
  core::Result<std::string> String() const;
};

struct Response {
  std::string JSONRPC;
  RawJSON Result;
  std::optional<jsonrpc2::Error> Error;
  std::optional<int64_t> ID;

  // The compact JSON text; an invalid raw field gives "marshal response: …".
  core::Result<std::string> String() const;
};

// Both take the message text; a string_view without data stands for "no data".
core::Result<Request> ParseRequest(std::string_view data);
core::Result<Request> ParseRequest(const Bytes& data);
core::Result<Response> ParseResponse(std::string_view data);
core::Result<Response> ParseResponse(const Bytes& data);
// The JSON decoding of a response alone, none of ParseResponse's checks; errors are the decoder's.
core::Result<Response> DecodeResponse(std::string_view data);

// The JSON text of a value: nothing gives an empty RawJSON, raw JSON is passed through unchecked.
core::Result<RawJSON> marshalJSON(const Value& value);

// A request with the given id, or the next process-wide id.
core::Result<Request> BuildRequest(std::string_view method, const Value& params = {},
                                   std::optional<int64_t> id = std::nullopt);
// No response for a notification; a missing result is written as null.
core::Result<std::optional<Response>> BuildResult(const Request& request, const Value& result);
// An error becomes -32603 with its text; never fails.
std::optional<Response> BuildResponse(const Request& request, const Value& result, const core::Error& err);
// request may be null (id written as null); an empty message takes the code's standard one.
Response BuildError(const Request* request, ErrCode code, std::string_view message);
inline Response BuildError(const Request& request, ErrCode code, std::string_view message) {
  return BuildError(&request, code, message);
}

}  // namespace jsonrpc2
