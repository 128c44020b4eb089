// TCP connections whose every wait ends with a context, and the byte streams they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/result.h"

namespace core {

// A byte source; a count of 0 means the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error WriteAll(std::string_view data) = 0;
};

// Copies src into dst through one buffer; the bytes written so far go to copied on every way out.
Error Copy(Writer& dst, Reader& src, int64_t& copied);

// A TCP connection whose every wait ends when its context ends (cancellation or deadline).
class Socket : public Reader, public Writer {
 public:
  // Connects to host:port (port as a decimal text).
  static Result<std::unique_ptr<Socket>> Dial(const ContextPtr& ctx, const std::string& host, const std::string& port);
  Result<size_t> Read(std::span<char> buf) override;
  Error WriteAll(std::string_view data) override;
  // Closes now; the error of close() itself (a write may only fail here).
  Error Close();
  // The numeric address of the other side.
  const std::string& PeerHost() const { return peerHost_; }

  // Takes ownership of fd.
  Socket(int fd, ContextPtr ctx, std::string peerHost, std::string name);

 private:
  Error wait(short events, std::string_view op);
  Error ioError(std::string_view op, int errnum) const;

  Fd fd_;
  const ContextPtr ctx_;
  const std::string peerHost_;
  const std::string name_;  // "host:port" for error texts
  // Declared after fd_ so that it is gone before the descriptor closes.
  AfterFuncHandle wake_;
};

}  // namespace core
