#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/text.h"

namespace jsonrpc2 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 64 * 1024;
constexpr int kMaxEvents = 64;
constexpr int kAcceptsPerWake = 64;
// Out of descriptors: accepting pauses rather than spinning on a listener that stays readable.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long a worker waits for the next request of the connection it has just answered.
constexpr int kNextRequestWaitMs = 2;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection closed with bytes of the peer unread sends a reset, which can destroy the reply
// before the peer has read it. So after a last reply the connection's input is read and dropped
// until the peer closes, for at most this long.
constexpr auto kLinger = std::chrono::seconds(1);

std::string peerName(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// A big buffer is let go once its request is done, so that an idle connection holds little.
void release(std::string& s) {
  s.clear();
  if (s.capacity() > kReadSize) s.shrink_to_fit();
}

// Threads started as requests wait for one, up to a limit; they run until Join.
class Workers {
 public:
  explicit Workers(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~Workers() { Join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  // Runs what is queued, then ends the threads. Called by the thread that submits.
  void Join() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

bool asksToClose(const HTTPResponse& res) {
  return std::any_of(res.headers.begin(), res.headers.end(), [](const auto& h) {
    return core::EqualFold(h.first, "Connection") && core::EqualFold(core::TrimSpace(h.second), "close");
  });
}

}  // namespace

// A connection is the event thread's while it is read or written, and a worker's while its
// request is handled: Reading, Writing and Lingering connections are armed in epoll once
// (EPOLLONESHOT), a Handling one is not, so no two threads ever work on one connection. A worker
// that has written its reply handles a next request that comes at once itself, then gives the
// connection back by arming it (the usual case) or through the returned list (a reply left to
// write, a request begun, a connection to close).
class HTTPServer::Impl {
 public:
  explicit Impl(HTTPLimits limits)
      : limits_(limits),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        readBuf_(new char[kReadSize]),
        workers_(limits.maxWorkers) {
    if (!epoll_.ok()) setupError_ = core::LastSysError("epoll_create");
    if (!wake_.ok()) setupError_ = core::LastSysError("eventfd");
  }

  void Handle(const std::string& path, HTTPRoute route) { routes_.insert_or_assign(path, std::move(route)); }

  core::Error Listen(const std::string& host, int port);
  int Port() const { return port_.load(); }
  core::Error Serve();

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
  }

 private:
  enum class State { Reading, Handling, Writing, Lingering };
  enum class WriteStep { Done, Blocked, Failed };

  struct Conn {
    explicit Conn(int s) : fd(s) {}
    core::Fd fd;
    std::string remote;
    std::string in;
    RequestParser parser;
    const HTTPRoute* route = nullptr;
    std::atomic<State> state{State::Reading};
    Clock::time_point deadline;  // while Reading or Lingering
    std::string out;
    size_t outPos = 0;
    bool closeAfter = false;
    core::Error writeError;
    std::function<void(const core::Error&)> onWritten;
  };

  // The event thread.
  void accept();
  void pauseAccept(bool paused);
  void onEvent(Conn& c);
  void readFrom(Conn& c);
  RequestParser::Step parse(Conn& c);
  void advance(Conn& c);
  void dispatch(Conn& c);
  void startReading(Conn& c);
  void flush(Conn& c);
  void linger(Conn& c);
  void drop(Conn& c);
  void takeReturned();
  void scan(Clock::time_point now);
  int timeoutMs(Clock::time_point now) const;
  void close(Conn& c);
  void drain();
  // A worker.
  void handle(Conn& c);
  WriteStep respond(Conn& c);
  bool awaitNext(Conn& c);
  bool rearm(Conn& c, Clock::time_point exchangeEnd);
  void handBack(Conn& c);
  // Either.
  bool arm(Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = &c;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) == 0;
  }
  static WriteStep writeOut(Conn& c);
  static void written(Conn& c, const core::Error& err) {
    if (auto f = std::exchange(c.onWritten, nullptr)) f(err);
  }
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  const HTTPLimits limits_;
  std::map<std::string, HTTPRoute, std::less<>> routes_;
  core::Fd epoll_;
  core::Fd wake_;
  std::optional<core::Fd> listener_;
  core::Error setupError_;
  std::atomic<int> port_{-1};

  // The event thread's.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  Clock::time_point nextScan_;
  std::optional<Clock::time_point> acceptPausedUntil_;
  std::unique_ptr<char[]> readBuf_;
  std::vector<Conn*> taking_;
  Workers workers_;

  // Orders a worker's re-arming against the deadline scan, a close and the shutdown.
  std::mutex mu_;
  std::vector<Conn*> returned_;
  std::atomic<bool> stopping_{false};
};

core::Error HTTPServer::Impl::Listen(const std::string& host, int port) {
  if (setupError_) return setupError_;
  if (listener_) return core::Error::New("http: already listening");
  const std::string addr = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return core::Errorf("listen tcp {}: {}", addr, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, ::freeaddrinfo);

  listener_.emplace(::socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = listener_->get();
  const int yes = 1;
  const char* step = "socket";
  if (fd >= 0) {
    step = "bind";
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, info->ai_addr, info->ai_addrlen) == 0) {
      step = "listen";
      if (::listen(fd, SOMAXCONN) == 0) {
        port_ = localPort(fd);
        return {};
      }
    }
  }
  auto err = core::Error::Sys(fmt::format("listen tcp {}: {}", addr, step), errno);
  listener_.reset();
  return err;
}

core::Error HTTPServer::Impl::Serve() {
  if (setupError_) return setupError_;
  if (!listener_) return core::Error::New("http: not listening");
  for (int fd : {listener_->get(), wake_.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = fd == wake_.get() ? static_cast<void*>(&wake_) : static_cast<void*>(&listener_);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return core::LastSysError("epoll_ctl");
  }
  nextScan_ = Clock::now() + limits_.requestDeadline;
  core::Error err;
  std::array<epoll_event, kMaxEvents> events;
  while (!stopping_) {
    const int n = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, timeoutMs(Clock::now()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = core::LastSysError("epoll_wait");
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* p = events[i].data.ptr;
      if (p == &listener_) {
        accept();
      } else if (p == &wake_) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
      } else {
        onEvent(*static_cast<Conn*>(p));
      }
    }
    takeReturned();
    const auto now = Clock::now();
    if (acceptPausedUntil_ && now >= *acceptPausedUntil_) pauseAccept(false);
    if (now >= nextScan_) scan(now);
  }
  drain();
  return err;
}

void HTTPServer::Impl::accept() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listener_->get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccept(true);
      return;
    }
    auto conn = std::make_unique<Conn>(fd);
    Conn& c = *conn;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    c.remote = peerName(addr);
    c.deadline = Clock::now() + limits_.requestDeadline;
    conns_.emplace(&c, std::move(conn));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) close(c);
  }
}

void HTTPServer::Impl::pauseAccept(bool paused) {
  epoll_event ev{};
  ev.events = paused ? 0u : static_cast<uint32_t>(EPOLLIN);
  ev.data.ptr = &listener_;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_->get(), &ev);
  acceptPausedUntil_.reset();
  if (paused) acceptPausedUntil_ = Clock::now() + kAcceptPause;
}

void HTTPServer::Impl::onEvent(Conn& c) {
  // Acquire: what the worker that re-armed it wrote is seen here.
  switch (c.state.load(std::memory_order_acquire)) {
    case State::Reading: readFrom(c); break;
    case State::Writing: flush(c); break;
    case State::Lingering: drop(c); break;
    case State::Handling: break;
  }
}

void HTTPServer::Impl::readFrom(Conn& c) {
  const ssize_t n = ::recv(c.fd.get(), readBuf_.get(), kReadSize, 0);
  if (n > 0) {
    c.in.append(readBuf_.get(), static_cast<size_t>(n));
    advance(c);
  } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (!arm(c, EPOLLIN)) close(c);
  } else if (n == 0 && c.parser.Eof()) {
    // A body cut short is still handed over: the handler tells why it cannot be read.
    dispatch(c);
  } else {
    close(c);
  }
}

RequestParser::Step HTTPServer::Impl::parse(Conn& c) {
  auto limit = [this, &c](const HTTPRequest& req) -> uint64_t {
    auto it = routes_.find(req.path);
    c.route = it == routes_.end() ? nullptr : &it->second;
    return c.route ? c.route->maxBodySize() : 0;
  };
  return c.parser.Parse(c.in, limit);
}

void HTTPServer::Impl::advance(Conn& c) {
  switch (parse(c)) {
    case RequestParser::Step::More:
      if (c.parser.Started()) {
        // A client that writes the head and the body apart, without TCP_NODELAY, holds the body
        // back until this part is acknowledged: acknowledge it now, not after the delay.
        const int yes = 1;
        ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
      }
      if (c.parser.TakeContinue() &&
          ::send(c.fd.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kContinue.size())) {
        close(c);
      } else if (!arm(c, EPOLLIN)) {
        close(c);
      }
      return;
    case RequestParser::Step::Done: dispatch(c); return;
    case RequestParser::Step::Bad:
      c.out = FormatResponse(PlainResponse(c.parser.BadStatus()), true, true, false);
      c.closeAfter = true;
      c.state = State::Writing;
      flush(c);
      return;
  }
}

void HTTPServer::Impl::dispatch(Conn& c) {
  c.state = State::Handling;
  c.parser.Request().remote = c.remote;
  workers_.Submit([this, &c] { handle(c); });
}

void HTTPServer::Impl::handle(Conn& c) {
  for (;;) {
    if (respond(c) != WriteStep::Done || c.closeAfter) break;
    const auto end = Clock::now();
    // The next request, pipelined or sent as soon as the reply arrived, is handled right here.
    if (c.in.empty() && !awaitNext(c)) {
      if (rearm(c, end)) return;
      break;
    }
    if (parse(c) != RequestParser::Step::Done) break;
    c.parser.Request().remote = c.remote;
  }
  handBack(c);
}

HTTPServer::Impl::WriteStep HTTPServer::Impl::respond(Conn& c) {
  const HTTPRequest& req = c.parser.Request();
  HTTPResponse res;
  if (c.route == nullptr) {
    res = PlainResponse(404);
    res.body = "404 page not found\n";
    res.SetHeader("X-Content-Type-Options", "nosniff");
  } else {
    try {
      c.route->serve(req, res);
    } catch (...) {
      res = PlainResponse(500);
    }
  }
  c.closeAfter = !c.parser.KeepAlive() || stopping_ || asksToClose(res);
  c.out = FormatResponse(res, req.method != "HEAD", c.closeAfter, req.minorVersion == 0);
  c.outPos = 0;
  c.onWritten = std::move(res.onWritten);
  c.parser.Reset();
  c.route = nullptr;

  const WriteStep step = writeOut(c);
  if (step == WriteStep::Done) written(c, {});
  if (step == WriteStep::Failed) written(c, c.writeError);
  return step;
}

// A client that keeps its connection busy sends its next request as soon as it has the reply:
// waiting a moment for it here spares it two trips between threads.
bool HTTPServer::Impl::awaitNext(Conn& c) {
  if (stopping_) return false;
  pollfd p{c.fd.get(), POLLIN, 0};
  if (::poll(&p, 1, kNextRequestWaitMs) != 1) return false;
  char buf[16 * 1024];
  const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return false;  // the event thread sees the end or the error
  c.in.append(buf, static_cast<size_t>(n));
  return true;
}

// The usual end of an exchange: the worker arms the connection for its next request itself,
// with no trip through the event thread.
bool HTTPServer::Impl::rearm(Conn& c, Clock::time_point exchangeEnd) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  c.deadline = exchangeEnd + limits_.requestDeadline;
  c.state.store(State::Reading, std::memory_order_release);
  if (arm(c, EPOLLIN)) return true;
  c.state = State::Handling;
  return false;
}

void HTTPServer::Impl::handBack(Conn& c) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    returned_.push_back(&c);
    first = returned_.size() == 1;
  }
  if (first) wake();
}

void HTTPServer::Impl::takeReturned() {
  {
    std::lock_guard lock(mu_);
    taking_.swap(returned_);
  }
  for (Conn* c : taking_) {
    if (c->writeError) {
      close(*c);
    } else if (c->closeAfter && c->outPos == c->out.size()) {
      linger(*c);
    } else if (c->outPos < c->out.size()) {
      c->state = State::Writing;
      if (!arm(*c, EPOLLOUT)) close(*c);
    } else {
      startReading(*c);
    }
  }
  taking_.clear();
}

void HTTPServer::Impl::startReading(Conn& c) {
  c.deadline = Clock::now() + limits_.requestDeadline;
  c.state = State::Reading;
  if (!c.in.empty() || c.parser.Started()) {
    advance(c);  // a request begun or pipelined: what it still needs is done there
  } else if (!arm(c, EPOLLIN)) {
    close(c);
  }
}

void HTTPServer::Impl::flush(Conn& c) {
  switch (writeOut(c)) {
    case WriteStep::Blocked:
      if (!arm(c, EPOLLOUT)) close(c);
      return;
    case WriteStep::Failed:
      written(c, c.writeError);
      close(c);
      return;
    case WriteStep::Done:
      written(c, {});
      if (c.closeAfter) {
        linger(c);
      } else {
        startReading(c);
      }
      return;
  }
}

void HTTPServer::Impl::linger(Conn& c) {
  ::shutdown(c.fd.get(), SHUT_WR);
  c.state = State::Lingering;
  c.deadline = Clock::now() + kLinger;
  nextScan_ = std::min(nextScan_, c.deadline);
  if (!arm(c, EPOLLIN)) close(c);
}

void HTTPServer::Impl::drop(Conn& c) {
  const ssize_t n = ::recv(c.fd.get(), readBuf_.get(), kReadSize, 0);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
    if (arm(c, EPOLLIN)) return;
  }
  close(c);
}

HTTPServer::Impl::WriteStep HTTPServer::Impl::writeOut(Conn& c) {
  while (c.outPos < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
    if (n > 0) {
      c.outPos += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      c.writeError = core::LastSysError("write");
      return WriteStep::Failed;
    } else {
      return WriteStep::Blocked;
    }
  }
  release(c.out);
  c.outPos = 0;
  return WriteStep::Done;
}

// Closes the connections whose request is overdue, and those that lingered long enough. A scan
// also fixes the time of the next: no later than one request deadline from now, the earliest a
// connection set Reading after it can fall due (lingering ones bring it forward themselves).
void HTTPServer::Impl::scan(Clock::time_point now) {
  auto next = now + limits_.requestDeadline;
  std::vector<Conn*> overdue;
  {
    std::lock_guard lock(mu_);
    for (auto& [p, c] : conns_) {
      const State state = c->state.load(std::memory_order_relaxed);
      if (state != State::Reading && state != State::Lingering) continue;
      if (c->deadline <= now) {
        overdue.push_back(p);
      } else {
        next = std::min(next, c->deadline);
      }
    }
  }
  nextScan_ = next;
  for (Conn* c : overdue) close(*c);
}

int HTTPServer::Impl::timeoutMs(Clock::time_point now) const {
  auto wakeAt = nextScan_;
  if (acceptPausedUntil_) wakeAt = std::min(wakeAt, *acceptPausedUntil_);
  if (wakeAt <= now) return 0;
  return static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count(), INT_MAX));
}

void HTTPServer::Impl::close(Conn& c) {
  written(c, core::Error::New("http: Server closed"));  // a reply cut off by the shutdown
  // A worker that re-armed the connection may still be inside that call: the lock waits for it.
  std::lock_guard lock(mu_);
  conns_.erase(&c);
}

void HTTPServer::Impl::drain() {
  listener_.reset();
  // Set under the lock by Shutdown, or now: from here on workers hand every connection back.
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  std::vector<Conn*> idle;
  for (auto& [p, c] : conns_) {
    if (c->state.load(std::memory_order_relaxed) != State::Handling) idle.push_back(p);
  }
  for (Conn* c : idle) close(*c);
  // The handlers finish and write their replies; what is left of those is cut.
  workers_.Join();
  {
    std::lock_guard lock(mu_);
    returned_.clear();
  }
  while (!conns_.empty()) close(*conns_.begin()->second);
}

HTTPServer::HTTPServer(HTTPLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HTTPServer::~HTTPServer() { impl_->Shutdown(); }

void HTTPServer::Handle(const std::string& path, HTTPRoute route) { impl_->Handle(path, std::move(route)); }

core::Error HTTPServer::Listen(const std::string& host, int port) { return impl_->Listen(host, port); }

int HTTPServer::Port() const { return impl_->Port(); }

core::Error HTTPServer::Serve() { return impl_->Serve(); }

void HTTPServer::Shutdown() { impl_->Shutdown(); }

}  // namespace jsonrpc2
