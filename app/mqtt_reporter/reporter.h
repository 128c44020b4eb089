// The reporter: connects the device to its cloud servers, forwards the board's data to them and
// keeps what the backfill server missed for a later run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/mqtt_reporter/client.h"
#include "app/mqtt_reporter/config.h"
#include "app/utils/safetime.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/utils/singletask/singletask.h"

namespace mqtt_reporter {

inline constexpr const char* kProtocolZELVO = "zelvo-private";

// Set by every successful data or backfill publish.
utils::SafeTime& DataReportOKTime();
// Set by every successful photo upload.
utils::SafeTime& PhotoUploadOKTime();

class MQTTReporter : public std::enable_shared_from_this<MQTTReporter> {
 public:
  MQTTReporter(ServerConfigPtr config, core::ContextPtr ctx, core::CancelFunc cancel, std::string deviceID);

  // Written while the reporter starts, read-only afterwards.
  const ServerConfigPtr config;
  std::map<std::string, ClientPtr> clients;  // by trimmed server name
  const core::ContextPtr ctx;                // the stop signal; parent of every client's
  const core::CancelFunc cancel;
  const std::string deviceID;
  std::map<std::string, std::shared_ptr<singletask::OnceTask>> dataBackfillTasks;  // by configured name
  std::mutex zelvoDataBackfillMu;  // over the backfill file

  void initMQTTClients();
  core::Error initZELVOClient(const MQTTServer& server, const std::string& deviceID);
  void startDataWorker();
  void forwardDataToMqttServers(const std::string& data);

  // Data backfill (backfill.cpp).
  core::Error saveZELVOBackfillData(std::string_view data);
  // The number of reports sent, and why the run stopped early if it did.
  std::pair<int, core::Error> reportZELVOBackfillData();
  void runDataBackfill();
  void startZELVODataBackfill(const std::string& serverName);

  // The client of a configured server; null when it was not set up.
  ClientPtr clientOf(const MQTTServer& server) const;

 private:
  // Runs fn on a task of its own, not waited for; fn holds what it needs alive.
  static void startTask(const char* what, std::function<void()> fn);
  void dataWorker();
  void backfillScheduler();
  void dataBackfillRun(const std::string& serverName);
};

// The running reporter; null before ModuleInit and after ModuleExit.
std::shared_ptr<MQTTReporter> Instance();

// Starts the reporter; true when it runs (or already ran).
bool ModuleInit();
// Stops the reporter's tasks and closes its connections; nothing when it does not run.
void ModuleExit();

// backfill.json under the base directory.
std::string BackfillFilePath();

}  // namespace mqtt_reporter
