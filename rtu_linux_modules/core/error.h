// Errors as values: a message, an optional wrapped cause and an identity.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Error {
 public:
  Error() = default;  // no error ("<nil>")

  // A new error with its own identity.
  static Error New(std::string msg);
  // An error whose text is msg and that keeps cause for Is() and Errno().
  static Error Wrap(std::string msg, Error cause);
  // An OS error: msg followed by ": " and strerror(errnum); Errno() gives errnum.
  static Error Sys(std::string_view msg, int errnum);

  explicit operator bool() const { return d_ != nullptr; }
  // The text, or "<nil>" when there is no error.
  const std::string& Message() const;
  const Error& Unwrap() const;
  // The errno carried by this error or any error it wraps; 0 if none.
  int Errno() const;

  friend bool Is(const Error& err, const Error& target);

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

struct Error::Data {
  std::string msg;
  Error cause;
  int errnum = 0;
};

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// New error from a fmt format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Error that wraps cause; the format names where its text goes ("build request: {}", cause).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The errno-based error of the last failed call, prefixed like Go's os errors ("open /x").
Error LastSysError(std::string_view op);

bool IsNotExist(const Error& err);

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
