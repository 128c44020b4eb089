// After a self-upgrade: ends the new version's trial once it runs well, and tells the cloud of a
// rollback the restore left a note of.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/mqtt_reporter/client.h"
#include "rtu_linux_modules/core/context.h"

namespace app {

class TrialWatch {
 public:
  struct Checks {
    // The local API listens, the board link is open and the cloud is connected.
    std::function<bool()> healthy;
    // A connected client for the note, or none yet.
    std::function<mqtt_reporter::ClientPtr()> cloud;
  };

  // Starts watching when this start is on trial or a note waits; ctx ends the watch.
  TrialWatch(core::ContextPtr ctx, std::string baseDir, Checks checks);
  ~TrialWatch();
  TrialWatch(const TrialWatch&) = delete;
  TrialWatch& operator=(const TrialWatch&) = delete;

 private:
  void run();

  const core::ContextPtr ctx_;
  const std::string baseDir_;
  const Checks checks_;
  std::optional<std::string> trial_;
  std::optional<std::string> note_;
  std::thread thread_;
};

}  // namespace app
