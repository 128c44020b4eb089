// The board's end of the link for the module's tests: a pty pair whose far side the test plays,
// JSON message cutting on that side, and a module of the test's own on the near side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "tests/support/stubs.h"
#include "tests/support/support.h"

namespace boardpeer {

using namespace std::chrono_literals;

// Cuts the first complete JSON object or array out of buf, dropping what comes before it.
inline std::optional<std::string> TakeJson(std::string& buf) {
  size_t start = buf.find_first_of("{[");
  if (start == std::string::npos) return std::nullopt;
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = start; i < buf.size(); ++i) {
    char c = buf[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) {
      std::string msg = buf.substr(start, i + 1 - start);
      buf.erase(0, i + 1);
      return msg;
    }
  }
  return std::nullopt;
}

// A pty pair; the module opens the slave through `link`, a symbolic link the test may remove.
// Read either whole JSON messages (ReadJson) or everything so far (Received), not both.
class BoardPty {
 public:
  explicit BoardPty(std::string link) : link_(std::move(link)) {
    int slave = -1;
    char name[128];
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::close(slave);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    slave_ = name;
    if (::symlink(slave_.c_str(), link_.c_str()) != 0) throw std::runtime_error("symlink");
  }
  ~BoardPty() { ::close(master_); }
  BoardPty(const BoardPty&) = delete;
  BoardPty& operator=(const BoardPty&) = delete;

  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  const std::string& link() const { return link_; }

  void Write(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::write(master_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // The next JSON message the module wrote, within the bound.
  std::optional<std::string> ReadJson(std::chrono::milliseconds bound = 10s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (true) {
      if (auto msg = TakeJson(buf_)) return msg;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) readSome();
      else std::this_thread::sleep_for(2ms);  // also while nobody holds the slave open
    }
  }

  // Everything the module has written so far.
  std::string Received() {
    while (readSome()) {
    }
    return buf_;
  }

 private:
  bool readSome() {
    char chunk[4096];
    ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    return n > 0;
  }

  std::string link_;
  int master_ = -1;
  std::string slave_;
  std::string buf_;
};

// The module's settings for a test: its directory tree, the device (a BoardPty's link, or a path
// that is not there) and open pauses short enough that failing opens cost the test nothing.
inline mcu_ctrl_board::Options Options(const testsupport::AppTree& tree, std::string device = "/nonexistent/tty") {
  return mcu_ctrl_board::Options{
      .device = std::move(device),
      .dirs = tree.dirs(),
      .openRetryPause = 20ms,
      .reopenRetryPause = 20ms,
  };
}
inline mcu_ctrl_board::Options Options(const testsupport::AppTree& tree, const BoardPty& pty) {
  return Options(tree, pty.link());
}

// A board module of the test's own, with the prompts it plays; its end closes the link.
class Module {
 public:
  explicit Module(mcu_ctrl_board::Options opts, std::string version = "1.0")
      : sounds_(opts.dirs.Voices()),
        board_(mcu_ctrl_board::InitInfo{std::move(version)}, std::move(opts), core::Background(), sounds_) {}
  mcu_ctrl_board::MCUCtrlBoard* operator->() { return &board_; }
  mcu_ctrl_board::MCUCtrlBoard& operator*() { return board_; }

 private:
  utils::Sounds sounds_;
  mcu_ctrl_board::MCUCtrlBoard board_;
};

}  // namespace boardpeer
