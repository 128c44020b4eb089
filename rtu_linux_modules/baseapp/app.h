// The system-service wrapper: installs and controls the program as a systemd unit and runs it
// until SIGTERM or SIGINT.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace baseapp {

// What the wrapper starts and stops.
class Program {
 public:
  virtual ~Program() = default;
  virtual core::Error Start() = 0;
  virtual core::Error Stop() = 0;
};

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
  std::map<std::string, std::string> option;  // "Restart", "WatchdogSec" → systemd's directives
  std::string executable;                     // absolute path of the program
  std::string workingDirectory;
  // Run before each start (ExecStartPre=), argv[0] an absolute path; its failure does not stop the start.
  std::vector<std::string> startPre;
  std::vector<std::string> documentation;  // systemd's Documentation= ("man:…", "file:…")
};

// Ends the wait of Service::Run as SIGTERM does: the program stops the usual way. Safe from any
// thread and from a signal handler.
void RequestStop();

class Service {
 public:
  // The unit directory and the systemctl program can be redirected through ZELVO_SYSTEMD_UNIT_DIR
  // and ZELVO_SYSTEMCTL, so that installing can be tried without touching the real system.
  static core::Result<std::unique_ptr<Service>> New(Program& program, ServiceConfig config);

  static const std::vector<std::string>& ControlActions();  // start, stop, restart, install, uninstall

  // One of ControlActions(); anything else gives "Unknown action <x>".
  core::Error Control(const std::string& action);
  // Refuses when a file other than a symbolic link is at UnitPath(), or when UnitText() fails; the
  // unit is written to a fresh sibling and renamed over that path, so a link there is replaced and
  // never written through. Then enables the unit and reloads systemd.
  core::Error Install();
  core::Error Uninstall();
  core::Error Start();
  core::Error Stop();
  core::Error Restart();

  // Program::Start, then wait for SIGTERM or SIGINT, then Program::Stop.
  core::Error Run();

  std::string UnitPath() const;
  // The unit file's text. Paths are written so that systemd reads them back unchanged (specifiers
  // escaped, the executable quoted when needed); a value that cannot be written so is an error.
  core::Result<std::string> UnitText() const;

 private:
  Service(Program& program, ServiceConfig config);
  core::Error systemctl(const std::vector<std::string>& args) const;

  Program& program_;
  ServiceConfig config_;
  std::string unitDir_;
  std::string systemctl_;
};

}  // namespace baseapp
