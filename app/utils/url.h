// URLs of the file servers, split into the parts a transfer needs.
#pragma once

#include <string>
#include <string_view>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace utils {

struct URLInfo {
  std::string Scheme;  // lower case
  std::string Host;    // host name or address, with ":port" when given
  std::string User;    // decoded; empty without user information
  std::string Pass;    // decoded; empty without a password
  std::string Path;    // decoded; starts with "/" when not empty
};

// Parses an absolute URL with a host (RFC 3986). Syntax errors read like
// `parse "ftp://h:x/": invalid port ":x" after host`; a URL without a scheme gives
// "scheme is required", one without a host "host is required".
core::Result<URLInfo> ParseURL(std::string_view text);

}  // namespace utils
