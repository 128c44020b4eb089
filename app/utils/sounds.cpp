#include "app/utils/sounds.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/process.h"

namespace utils {

namespace {

// How long the stop lets running players go on: a prompt is a few seconds, a player stuck on a
// busy device is not.
constexpr auto kStopGrace = std::chrono::seconds(2);

// A started player; done becomes readable when it has ended.
struct Player {
  Player(pid_t p, int fd) : pid(p), done(fd) {}
  pid_t pid;
  core::Fd done;
};

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      applog::Error("播放音频失败: {}!!", core::LastSysError("wait"));
      return;
    }
  }
  if (auto err = core::ExitStatusError(status)) applog::Error("播放音频失败: {}!!", err);
}

}  // namespace

Sounds::Sounds(std::string voicesDir) : voicesDir_(std::move(voicesDir)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  if (!wake_.ok()) {
    broken_ = core::LastSysError("eventfd");
    return;
  }
  try {
    worker_ = std::thread(&Sounds::run, this);
  } catch (const std::system_error& e) {
    broken_ = core::Error::New(e.what());
  }
}

Sounds::~Sounds() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  worker_.join();
}

void Sounds::PlayAudioAsync(const std::string& path) {
  if (broken_) {
    applog::Error("播放音频失败: {}!!", broken_);
    return;
  }
  {
    std::lock_guard lk(mu_);
    requests_.push_back(path);
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// Waits for requests and for players' ends at once; at the stop it starts what was asked before
// it and waits for every player still running, for at most kStopGrace, then kills what is left.
void Sounds::run() {
  using Clock = std::chrono::steady_clock;
  std::list<Player> players;
  bool stopping = false;
  std::optional<Clock::time_point> killAt;
  std::vector<pollfd> fds;
  while (!stopping || !players.empty()) {
    if (stopping && !killAt) killAt = Clock::now() + kStopGrace;
    int timeout = -1;
    if (killAt) {
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*killAt - Clock::now()).count()));
    }
    if (timeout == 0) {
      for (const Player& p : players) {
        ::kill(p.pid, SIGKILL);  // still our unreaped child: the pid is its own
        reap(p.pid);
      }
      players.clear();
      continue;
    }
    fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
    for (const Player& p : players) fds.push_back(pollfd{p.done.get(), POLLIN, 0});
    // EINTR or the kill time; nothing else can fail here.
    if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
    size_t i = 1;
    for (auto it = players.begin(); it != players.end(); ++i) {
      if (fds[i].revents == 0) {
        ++it;
        continue;
      }
      reap(it->pid);
      it = players.erase(it);
    }
    if (fds[0].revents == 0) continue;
    uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
    std::vector<std::string> paths;
    {
      std::lock_guard lk(mu_);
      paths.swap(requests_);
      stopping = stopping_;
    }
    for (const auto& path : paths) {
      auto pid = core::StartProcess({"aplay", path});
      if (!pid) {
        applog::Error("播放音频失败: {}!!", pid.error());
        continue;
      }
      // The system call itself: Debian 12's armhf <sys/pidfd.h> lacks C linkage for C++.
      const int done = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
      if (done < 0) {
        reap(*pid);  // a kernel without pidfds (before 5.3): this player is waited for here
        continue;
      }
      players.emplace_back(*pid, done);
    }
  }
}

void Sounds::PlayVoice(std::string_view name) { PlayAudioAsync(baseapp::JoinPath(voicesDir_, std::string(name))); }

}  // namespace utils
