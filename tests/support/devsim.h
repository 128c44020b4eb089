// The device-services simulator on the fixed ports the program calls (tests take RESOURCE_LOCK devports).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace testsupport {

// Started with the given options, stopped by its pid at the end.
class DevSim {
 public:
  explicit DevSim(std::vector<std::string> args = {});
  ~DevSim();
  DevSim(const DevSim&) = delete;
  DevSim& operator=(const DevSim&) = delete;
  // The simulator's request log.
  std::string Log() const;

 private:
  bool ready() const;

  TempDir dir_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
