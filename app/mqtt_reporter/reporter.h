// The reporter: connects the device to its cloud servers, forwards the board's data to them,
// has photos taken and uploaded, and keeps what the backfill servers missed for a later run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/mcu_ctrl_board/photo_request.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "app/mqtt_reporter/client.h"
#include "app/mqtt_reporter/config/config.h"
#include "app/utils/device.h"
#include "app/utils/json.h"
#include "app/utils/safetime.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/tasks.h"
#include "rtu_linux_modules/utils/singletask/singletask.h"

namespace mqtt_reporter {

inline constexpr const char* kProtocolZELVO = "zelvo-private";

// backfill.json under the base directory.
std::string BackfillFilePath();

// The name of a photo whose capture started at t: "<id>-YYYYMMDD-hhmmss.jpg" in local time. An
// identity that could lead the name out of the photo directory is refused.
core::Result<std::string> PhotoFileName(std::string_view deviceID, std::chrono::system_clock::time_point t);

// What the reporter shares with the board module: the queues it drains and the device's work states.
struct BoardLink {
  core::Chan<utils::BoardData>& dataToMqtt;
  core::Chan<mcu_ctrl_board::PhotoRequest>& requestPhoto;
  mcu_ctrl_board::WorkStateMgr& workStates;
};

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

  void forwardDataToMqttServers(const utils::BoardData& data);

  // Data backfill (backfill.cpp).
  core::Error saveZELVOBackfillData(std::string_view data);
  core::Error saveZELVOBackfillData(const utils::BoardData& data);
  // Several reports in one write; those that are no data report are left out.
  core::Error saveZELVOBackfillData(std::span<const utils::BoardData> data);
  // The number of reports sent, and why the run stopped early if it did. Waiting for the
  // connection ends with waitCtx (none: the stop signal).
  std::pair<int, core::Error> reportZELVOBackfillData(const core::ContextPtr& waitCtx = nullptr);

  // Photos (photo.cpp). True when a photo was taken; its upload then runs on a task of its own.
  bool takePhotoAndUploadToImagServers();
  // Uploads one photo to every enabled image server, then deletes it or marks it for backfill.
  void uploadPhotoToImagServers(const std::string& path, bool backfill);
  // Deletes the oldest photos of dir beyond maxCount.
  core::Error pruneHistoryPhotos(const std::string& dir, int maxCount);

 private:
  void initMQTTClients();
  core::Error initZELVOClient(const MQTTServer& server);
  ClientPtr clientOf(const MQTTServer& server) const;
  void dataWorker();
  // Stores data for server when server is the backfill server of its protocol.
  void keepForBackfill(const MQTTServer& server, std::span<const utils::BoardData> data);
  void runDataBackfill();
  void backfillScheduler();
  void startZELVODataBackfill(const std::string& serverName);
  void startImagWorker();
  void imagWorker();
  void startZELVOPhotoBackfill(const std::string& serverName);
  void releaseFreshUpload(const std::string& path);
  core::ContextPtr runWaitContext();

  const Options options_;
  core::ContextPtr ctx_;  // the stop signal; parent of every client's
  core::CancelFunc cancel_;
  BoardLink board_;
  utils::Sounds& sounds_;
  utils::SafeTime dataReportOKTime_;
  utils::SafeTime photoUploadOKTime_;

  // Written while the reporter starts, read-only afterwards.
  bool running_ = false;
  std::string deviceID_;
  ServerConfigPtr config_;
  std::map<std::string, ClientPtr> clients_;  // by trimmed server name
  std::map<std::string, std::shared_ptr<singletask::OnceTask>> dataBackfillTasks_;   // by configured name
  std::map<std::string, std::shared_ptr<singletask::OnceTask>> photoBackfillTasks_;  // by configured name

  std::mutex zelvoDataBackfillMu_;  // over the backfill file
  std::mutex runWaitMu_;            // the context of the current round of backfill runs
  core::ContextPtr runWaitCtx_;
  std::mutex freshUploadsMu_;
  std::set<std::string> freshUploads_;  // photos taken whose first upload has not ended: no backfill run takes them

  // Last member: destroyed first, so every task ends before the state it uses.
  core::TaskGroup tasks_;
};

}  // namespace mqtt_reporter
