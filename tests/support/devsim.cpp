#include "tests/support/devsim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

DevSim::DevSim(std::vector<std::string> args) {
  std::vector<std::string> argv{BuildPath("tools/zelvo-devsim"), "--log-level=trace"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Another run may still hold a port for a moment: try again until it is free.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < giveUp) {
    proc_ = std::make_unique<Process>(Process::Options{argv, "", {}, {}, dir_ / "out.txt", dir_ / "err.txt"});
    WaitUntil([this] { return ready() || !proc_->Running(); });
    if (ready()) return;
    proc_->Wait();
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << "simulator did not start: " << Log();
}

DevSim::~DevSim() {
  if (proc_ && proc_->Running()) {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0);
  }
}

std::string DevSim::Log() const { return ReadFile(dir_ / "err.txt"); }

bool DevSim::ready() const { return ReadFile(dir_ / "out.txt").find("ready\n") != std::string::npos; }

}  // namespace testsupport
