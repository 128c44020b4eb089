// The running service: Start brings the modules and the local API up, Stop takes them down.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/service_unit.h"
#include "rtu_linux_modules/baseapp/app.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/baseapp/watchdog.h"
#include "rtu_linux_modules/core/context.h"

namespace jsonrpc2 {
class HTTPServer;
class RPCServer;
}
namespace mcu_ctrl_board {
class MCUCtrlBoard;
}
namespace mqtt_reporter {
class MQTTReporter;
}
namespace utils {
class Sounds;
}

namespace app {

class CoreMethods;
class TrialWatch;

inline constexpr const char* kProgramName = "NIVARA_APP";
inline constexpr const char* kVersion = ZELVO_VERSION;
inline constexpr const char* kBuildTime = ZELVO_BUILD_TIME;
inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 7200;
inline constexpr const char* kListenAddr = "127.0.0.1:7200";

// Owns every module it starts and hands each the root context (the stop signal), the directory
// tree and what they share; they are destroyed in the reverse order of their making. It is also
// the one way out of the process: a module that must end it asks Exit.
class Program : public baseapp::Program {
 public:
  Program(std::string name, baseapp::AppDirs dirs);
  ~Program() override;

  core::Error Start() override;
  core::Error Stop() override;

  // Stops the program the usual way (as SIGTERM does) and makes status its exit status; the
  // first request's status holds. Returns at once, from any thread.
  void Exit(int status);
  // 0 unless Exit asked for another.
  int ExitStatus() const { return exitStatus_.load(); }

 private:
  void run();

  std::string name_;
  const baseapp::AppDirs dirs_;
  std::atomic<int> exitStatus_{0};
  std::atomic<bool> exitRequested_{false};
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  // The threads whose progress feeds the service manager's watchdog, before the modules that beat them.
  baseapp::Heartbeat receiveHeartbeat_{"serial receive thread"};
  baseapp::Heartbeat dataWorkerHeartbeat_{"data worker"};
  std::unique_ptr<baseapp::Watchdog> watchdog_;
  std::unique_ptr<utils::Sounds> sounds_;
  std::unique_ptr<mcu_ctrl_board::MCUCtrlBoard> board_;
  std::unique_ptr<mqtt_reporter::MQTTReporter> reporter_;
  std::unique_ptr<CoreMethods> coreMethods_;
  std::unique_ptr<jsonrpc2::RPCServer> coreServer_;
  std::unique_ptr<jsonrpc2::HTTPServer> httpServer_;
  std::atomic<bool> listening_{false};
  std::unique_ptr<TrialWatch> trialWatch_;  // after the modules it asks; gone before them
  std::thread runThread_;
  std::future<void> runDone_;
};

}  // namespace app
