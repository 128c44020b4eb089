// The control connection's replies (RFC 959 4.2) and the ports of the passive-mode replies,
// parsed apart from any socket.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "rtu_linux_modules/core/result.h"

namespace ftpclient {

struct Reply {
  int code = 0;
  std::string text;  // every line of the reply, joined by "\n"
};

// Reads more of the control connection into the buffer; a count of 0 means it ended.
using ReadFn = std::function<core::Result<size_t>(std::span<char>)>;

// Splits a control connection's bytes into replies; bytes read past a reply wait for the next.
class ReplyReader {
 public:
  explicit ReplyReader(ReadFn read) : read_(std::move(read)) {}
  // The next reply; a malformed, overlong or cut-off reply is an error.
  core::Result<Reply> Next();

 private:
  core::Result<std::string> readLine();

  ReadFn read_;
  std::string buf_;  // received bytes not yet parsed
};

// A decimal number from 0 to max and nothing else.
core::Result<int64_t> ParseNumber(std::string_view s, int64_t max);
// The data port of an EPSV reply's text: "Entering Extended Passive Mode (|||6446|)".
core::Result<std::string> EPSVPort(const std::string& text);
// The data port of a PASV reply's text: "Entering Passive Mode (h1,h2,h3,h4,p1,p2)".
core::Result<std::string> PASVPort(const std::string& text);
// The directory of a PWD reply's text: "\"/a \"\"b\"\"\" is the current directory" gives /a "b".
core::Result<std::string> PWDPath(const std::string& text);

}  // namespace ftpclient
