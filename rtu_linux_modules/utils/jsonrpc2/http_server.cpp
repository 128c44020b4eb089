#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace jsonrpc2 {

namespace {

using Clock = std::chrono::steady_clock;

int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

bool isListening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

}  // namespace

// The open connections, each known by a duplicate of its socket: shutting that down reaches the
// connection however the library's own descriptor number is reused after its close. A watchdog
// thread cuts the connections whose request is overdue.
class HTTPServer::Connections {
 public:
  struct Conn {
    int fd = -1;
    ino_t inode = 0;
    Clock::time_point deadline;
    bool handling = false;
    bool cut = false;
  };

  explicit Connections(HTTPLimits limits) : limits_(limits), watchdog_([this] { watch(); }) {}

  ~Connections() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    for (auto& c : conns_) ::close(c->fd);
  }

  void SetPort(int port) {
    std::lock_guard lock(mu_);
    port_ = port;
  }

  int Port() const {
    std::lock_guard lock(mu_);
    return port_;
  }

  size_t MaxWorkers() const { return limits_.maxWorkers; }

  // Runs on the accepting thread right after an accept: the one socket of our port that is
  // neither the listener nor known yet is the new connection. Null if it cannot be found.
  std::shared_ptr<Conn> Adopt() {
    std::lock_guard lock(mu_);
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return nullptr;
    std::shared_ptr<Conn> found;
    while (dirent* e = ::readdir(dir)) {
      int fd = std::atoi(e->d_name);
      struct stat st {};
      if (fd == ::dirfd(dir) || e->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      if (known(st.st_ino) || localPort(fd) != port_ || isListening(fd)) continue;
      int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) break;
      found = std::make_shared<Conn>(Conn{dup, st.st_ino, Clock::now() + limits_.requestDeadline});
      conns_.push_back(found);
      break;
    }
    ::closedir(dir);
    if (found && stopping_) cut(*found);
    cv_.notify_all();
    return found;
  }

  void Release(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu_);
    std::erase(conns_, conn);
    ::close(conn->fd);
  }

  void SetHandling(Conn& conn, bool handling) {
    std::lock_guard lock(mu_);
    conn.handling = handling;
    conn.deadline = Clock::now() + limits_.requestDeadline;
    if (!handling && stopping_) cut(conn);
    cv_.notify_all();
  }

  void CutIdle() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) {
      if (!c->handling) cut(*c);
    }
  }

 private:
  bool known(ino_t inode) const {
    return std::any_of(conns_.begin(), conns_.end(), [&](const auto& c) { return c->inode == inode; });
  }

  static void cut(Conn& conn) {
    if (conn.cut) return;
    conn.cut = true;
    ::shutdown(conn.fd, SHUT_RDWR);
  }

  void watch() {
    std::unique_lock lock(mu_);
    while (!closing_) {
      auto next = Clock::time_point::max();
      const auto now = Clock::now();
      for (auto& c : conns_) {
        if (c->handling || c->cut) continue;
        if (c->deadline <= now) {
          cut(*c);
        } else {
          next = std::min(next, c->deadline);
        }
      }
      if (next == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  const HTTPLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int port_ = -1;
  bool stopping_ = false;
  bool closing_ = false;
  std::thread watchdog_;
};

namespace {

thread_local HTTPServer::Connections* tConns = nullptr;
thread_local HTTPServer::Connections::Conn* tConn = nullptr;

// A worker per connection, started when none is idle, up to the limit; further connections queue.
class Workers : public httplib::TaskQueue {
 public:
  explicit Workers(std::shared_ptr<HTTPServer::Connections> conns) : conns_(std::move(conns)) {}
  ~Workers() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    auto conn = conns_->Adopt();
    std::lock_guard lock(mu_);
    jobs_.push_back([fn = std::move(fn), conn, conns = conns_] {
      tConns = conns.get();
      tConn = conn.get();
      fn();
      tConn = nullptr;
      if (conn) conns->Release(conn);
    });
    if (jobs_.size() > idle_ && threads_.size() < conns_->MaxWorkers()) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  // Runs what is queued (each ends at once: the server has stopped), then joins the workers.
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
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

  std::shared_ptr<HTTPServer::Connections> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

HTTPServer::HTTPServer(HTTPLimits limits) : conns_(std::make_shared<Connections>(limits)) {
  new_task_queue = [conns = conns_] { return new Workers(conns); };
  set_socket_options([this](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd_ = sock;
  });
  // Called once the response is written: the next request's deadline starts.
  set_logger([](const httplib::Request&, const httplib::Response&) {
    if (tConn != nullptr) tConns->SetHandling(*tConn, false);
  });
}

HTTPServer::~HTTPServer() { Shutdown(); }

bool HTTPServer::Bind(const std::string& host, int port) {
  if (port == 0) {
    port = bind_to_any_port(host);
    if (port < 0) return false;
  } else if (!bind_to_port(host, port)) {
    return false;
  }
  // The library listens with a backlog of 5: connections beyond it would wait for SYN
  // retransmissions (seconds) before a worker could even see them.
  ::listen(listenFd_, SOMAXCONN);
  conns_->SetPort(port);
  return true;
}

int HTTPServer::Port() const { return conns_->Port(); }

void HTTPServer::Shutdown() {
  stop();
  conns_->CutIdle();
}

void HTTPServer::RequestRead() {
  if (tConn != nullptr) tConns->SetHandling(*tConn, true);
}

}  // namespace jsonrpc2
