// The reporter: connects the device to its cloud servers, forwards the board's data to them,
// has photos taken and uploaded, and keeps what the backfill servers missed for a later run.
#pragma once

#include <chrono>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/mcu_ctrl_board/board_link.h"
#include "app/mqtt_reporter/backfill_store.h"
#include "app/mqtt_reporter/client.h"
#include "app/mqtt_reporter/config/config.h"
#include "app/utils/device.h"
#include "app/utils/sounds.h"
#include "app/utils/json.h"
#include "app/utils/safetime.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/tasks.h"
#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"
#include "rtu_linux_modules/utils/singletask/singletask.h"

namespace mqtt_reporter {

inline constexpr const char* kProtocolZELVO = "zelvo-private";

// backfill.json under the base directory.
std::string BackfillFilePath();
// Reports kept for the backfill server at most; the oldest go first.
inline constexpr size_t kMaxBackfillReports = 1000;

// The name of a photo whose capture started at t: "<id>-YYYYMMDD-hhmmss.jpg" in local time. An
// identity that could lead the name out of the photo directory is refused.
core::Result<std::string> PhotoFileName(std::string_view deviceID, std::chrono::system_clock::time_point t);

using mcu_ctrl_board::BoardLink;

// Answers to a server's commands, on the pub topic of the client that received them (zelvo_handler.cpp).
void zelvo_sendResponse(const ClientPtr& client, std::string_view text);
// {"event":"<TARGET>固件升级成功"} or {"event":"<TARGET>固件升级失败：<err>"}.
void zelvo_notifyUpgradeResult(const ClientPtr& client, std::string_view target, const core::Error& err);
void zelvo_onHMIUpgradeComplete(const ClientPtr& client, const core::Error& err);

class MQTTReporter {
 public:
  struct Options {
    // Between two backfill runs; a run still waiting for its connection then gives way to the next.
    std::chrono::steady_clock::duration backfillInterval = std::chrono::hours(24);
  };

  // parent is the program's stop signal.
  MQTTReporter(const core::ContextPtr& parent, BoardLink board, utils::Sounds& sounds, Options options);
  MQTTReporter(const core::ContextPtr& parent, BoardLink board, utils::Sounds& sounds)
      : MQTTReporter(parent, board, sounds, Options{}) {}
  // Stops the tasks and closes the connections.
  ~MQTTReporter();
  MQTTReporter(const MQTTReporter&) = delete;
  MQTTReporter& operator=(const MQTTReporter&) = delete;

  // Device identity, servers.json, the clients and the tasks; true when the reporter runs.
  bool ModuleInit();
  // Raises the stop signal, closes every client and joins every task; nothing when not running.
  void ModuleExit();

  // The clients by trimmed server name; fixed once ModuleInit returned.
  const std::map<std::string, ClientPtr>& Clients() const { return clients_; }
  // Set by every successful data or backfill publish.
  utils::SafeTime& DataReportOKTime() { return dataReportOKTime_; }
  // Set by every successful photo upload.
  utils::SafeTime& PhotoUploadOKTime() { return photoUploadOKTime_; }

  void forwardDataToMqttServers(const mcu_ctrl_board::BoardData& data);
  // A report the board's full queue dropped: the data worker stores it for the backfill server.
  // Never waits for the network or the backfill file.
  void KeepDroppedData(mcu_ctrl_board::BoardData data);

  // Data backfill (backfill.cpp).
  core::Error saveZELVOBackfillData(std::string_view data);
  core::Error saveZELVOBackfillData(const mcu_ctrl_board::BoardData& data);
  // Several reports in one write; those that are no data report are left out.
  core::Error saveZELVOBackfillData(std::span<const mcu_ctrl_board::BoardData> data);
  // The number of reports sent, and why the run stopped early if it did. Waiting for the
  // connection ends with waitCtx (none: the stop signal).
  std::pair<int, core::Error> reportZELVOBackfillData(const core::ContextPtr& waitCtx = nullptr);

  // Commands from a server's sub topic (zelvo_handler.cpp); handlers may run concurrently.
  void zelvo_handleMessage(const ClientPtr& client, const Message& msg);

  // Photos (photo.cpp). True when a photo was taken; its upload then runs on a task of its own.
  bool takePhotoAndUploadToImagServers();
  // Uploads one photo to every enabled image server, then deletes it or marks it for backfill.
  void uploadPhotoToImagServers(const std::string& path, bool backfill);
  // Deletes the oldest photos of dir beyond maxCount.
  core::Error pruneHistoryPhotos(const std::string& dir, int maxCount);

 private:
  void initMQTTClients();
  // dataRun, when given, also runs whenever the client (re)connects.
  core::Error initZELVOClient(const MQTTServer& server, const std::shared_ptr<singletask::OnceTask>& dataRun);
  ClientPtr clientOf(const MQTTServer& server) const;
  void dataWorker();
  // Stores data for server when server is the backfill server of its protocol.
  void keepForBackfill(const MQTTServer& server, std::span<const mcu_ctrl_board::BoardData> data);
  // Stores data for every enabled backfill server.
  void keepForBackfillServers(std::span<const mcu_ctrl_board::BoardData> data);
  // Stores what the board's queue dropped since the last call.
  void storeDroppedData();
  // What the board handed over and no worker forwarded: the dropped reports, then the queue.
  void keepWhatIsLeft();
  void runDataBackfill();
  void backfillScheduler();
  void startZELVODataBackfill(const std::string& serverName);
  void startImagWorker();
  void imagWorker();
  void startZELVOPhotoBackfill(const std::string& serverName);
  void releaseFreshUpload(const std::string& path);
  void registerRPC2Methods();
  void zelvo_execLocalFunc(const ClientPtr& client, const Message& msg);
  core::Error zelvo_execLegacyCmd(const ClientPtr& client, const Message& msg);
  core::Error zelvo_handleRPC2Req(const ClientPtr& client, const Message& msg);
  // The package of an upgrade server entry, downloaded into the var directory as file.
  core::Result<std::string> downloadUpgrade(std::string_view hwtype, std::string_view file);
  core::Error upgradeMCU(const ClientPtr& client, std::string_view payload);
  core::Error upgradeHMI(const ClientPtr& client);
  core::Error upgradeRTU(const ClientPtr& client);
  void zelvo_waitMCUUpgradeFinish(const ClientPtr& client);
  core::ContextPtr runWaitContext();

  const Options options_;
  core::ContextPtr ctx_;  // the stop signal; parent of every client's
  core::CancelFunc cancel_;
  BoardLink board_;
  utils::Sounds& sounds_;
  utils::SafeTime dataReportOKTime_;
  // A report was stored since the last backfill run began: the next successful publish starts one.
  std::atomic<bool> storedSinceRun_{false};
  utils::SafeTime photoUploadOKTime_;

  // Written while the reporter starts, read-only afterwards.
  bool running_ = false;
  std::string deviceID_;
  ServerConfigPtr config_;
  std::map<std::string, ClientPtr> clients_;  // by trimmed server name
  std::map<std::string, std::shared_ptr<singletask::OnceTask>> dataBackfillTasks_;   // by configured name
  std::map<std::string, std::shared_ptr<singletask::OnceTask>> photoBackfillTasks_;  // by configured name

  jsonrpc2::Dispatcher rpc2Methods_;  // the methods of the servers' JSON-RPC requests
  std::mutex zelvoDataBackfillMu_;  // over the backfill store
  BackfillStore backfill_{BackfillFilePath(), kMaxBackfillReports};
  std::mutex runWaitMu_;            // the context of the current round of backfill runs
  core::ContextPtr runWaitCtx_;
  std::mutex droppedMu_;
  std::vector<mcu_ctrl_board::BoardData> dropped_;  // dropped by the board's queue, not stored yet
  std::mutex freshUploadsMu_;
  std::set<std::string> freshUploads_;  // photos taken whose first upload has not ended: no backfill run takes them

  // Last member: destroyed first, so every task ends before the state it uses.
  core::TaskGroup tasks_;
};

}  // namespace mqtt_reporter
