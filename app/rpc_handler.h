// Handlers of the local API's own methods.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/tasks.h"
#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"

namespace mcu_ctrl_board {
class MCUCtrlBoard;
}
namespace utils {
class SafeTime;
}

namespace app {

// "basic.getBuildVer": {"build_time": buildTime, "version": version}.
jsonrpc2::MethodHandler MakeGetBuildVer(std::string version, std::string buildTime);

// What the "core.*" methods work on. The owner of the referenced modules outlives the handlers.
struct CoreDeps {
  std::string name;  // the program's, the tag of its log lines
  mcu_ctrl_board::MCUCtrlBoard& board;
  const utils::SafeTime& dataReportOKTime;
  const utils::SafeTime& photoUploadOKTime;
  std::string serversFile;  // servers.json
  std::string varDir;       // where the MCU firmware waits for its transfer
  // The signing key: present, a firmware needs its signature beside it (upgrade::VerifyFirmware).
  std::string upgradeKey;
  // The stop signal: the MCU upgrade's result waiters end with it.
  core::ContextPtr stop;
  // Called when the link to the board could not be reopened after an MCU upgrade; only a fresh
  // start of the process gets it back.
  std::function<void()> linkLost;
};

// "core.getServerCfg", "core.setServerCfg", "core.doHMIUpgrade", "core.doMCUUpgrade",
// "core.writeMCUData" and "core.getRunStatus". Owns the tasks that wait for MCU upgrade results,
// so it must outlive the method table it hands out; its end waits for them (raise stop first).
class CoreMethods {
 public:
  explicit CoreMethods(CoreDeps deps) : deps_(std::move(deps)) {}
  CoreMethods(const CoreMethods&) = delete;
  CoreMethods& operator=(const CoreMethods&) = delete;

  jsonrpc2::MethodMap Methods();

 private:
  using Reply = std::optional<jsonrpc2::Response>;
  Reply getServerCfg(const jsonrpc2::Request& req) const;
  Reply setServerCfg(const jsonrpc2::Request& req) const;
  Reply doHMIUpgrade(const jsonrpc2::Request& req) const;
  Reply doMCUUpgrade(const jsonrpc2::Request& req);
  Reply writeMCUData(const jsonrpc2::Request& req) const;
  Reply getRunStatus(const jsonrpc2::Request& req) const;
  void waitMCUUpgradeResult();

  CoreDeps deps_;
  // Last member: the waiters end before the rest goes.
  core::TaskGroup waiters_;
};

}  // namespace app
