#include "rtu_linux_modules/core/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

namespace core {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

std::string numericHost(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

Error Copy(Writer& dst, Reader& src, int64_t& copied) {
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    auto n = src.Read({buf.get(), kCopyBuffer});
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = dst.WriteAll({buf.get(), *n})) return err;
    copied += static_cast<int64_t>(*n);
  }
}

Socket::Socket(int fd, ContextPtr ctx, std::string peerHost, std::string name)
    : fd_(fd), ctx_(std::move(ctx)), peerHost_(std::move(peerHost)), name_(std::move(name)) {
  // Ending the context shuts the socket down, which wakes every wait on it at once.
  wake_ = ctx_->AfterFunc([fd = fd_.get()] { ::shutdown(fd, SHUT_RDWR); });
}

Result<std::unique_ptr<Socket>> Socket::Dial(const ContextPtr& ctx, const std::string& host, const std::string& port) {
  const std::string name = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (ctx->Done()) return Wrapf(ctx->Err(), "dial tcp {}: {}", name, ctx->Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Errorf("dial tcp {}: lookup {}: {}", name, host, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  Error last;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::Sys(fmt::format("dial tcp {}: socket", name), errno);
      continue;
    }
    auto sock = std::make_unique<Socket>(fd, ctx, numericHost(ai->ai_addr), name);
    int rc = ::connect(sock->fd_.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = sock->ioError("dial", errno);
      continue;
    }
    if (rc != 0) {
      if (auto err = sock->wait(POLLOUT, "dial")) return err;  // the context ended
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(sock->fd_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = sock->ioError("dial", soerr);
        continue;
      }
    }
    return sock;
  }
  return last ? last : Errorf("dial tcp {}: no address", name);
}

Error Socket::ioError(std::string_view op, int errnum) const {
  if (ctx_->Done()) return Wrapf(ctx_->Err(), "{} tcp {}: {}", op, name_, ctx_->Err());
  return Error::Sys(fmt::format("{} tcp {}", op, name_), errnum);
}

Error Socket::wait(short events, std::string_view op) {
  for (;;) {
    if (ctx_->Done()) return ioError(op, 0);
    int timeout = -1;
    if (auto dl = ctx_->Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      // The context's own timer ends it at the deadline; the poll bound is only a safety net.
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1000)) + 1;
    }
    pollfd p{fd_.get(), events, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0 && errno != EINTR) return ioError(op, errno);
    if (rc > 0) return {};
  }
}

Result<size_t> Socket::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      if (ctx_->Done()) return ioError("read", 0);  // our own shutdown, not the peer's end
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ioError("read", errno);
    if (auto err = wait(POLLIN, "read")) return err;
  }
}

Error Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ioError("write", errno);
    if (auto err = wait(POLLOUT, "write")) return err;
  }
  return {};
}

Error Socket::Close() {
  wake_.Stop();
  if (fd_.Close() != 0) return ioError("close", errno);
  return {};
}

}  // namespace core
