// The reporter: connects the device to its cloud servers. It owns one MQTT client per server and
// the parts that use them: data forwarding, data backfill, photos and remote commands.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/mcu_ctrl_board/board_link.h"
#include "app/mqtt_reporter/client.h"
#include "app/mqtt_reporter/config/config.h"
#include "app/mqtt_reporter/data_backfill.h"
#include "app/mqtt_reporter/data_forwarder.h"
#include "app/mqtt_reporter/photo.h"
#include "app/mqtt_reporter/servers.h"
#include "app/mqtt_reporter/zelvo_handler.h"
#include "app/utils/safetime.h"
#include "app/utils/sounds.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/utils/singletask/singletask.h"

namespace mqtt_reporter {

using mcu_ctrl_board::BoardLink;

class MQTTReporter {
 public:
  struct Options {
    baseapp::AppDirs dirs;
    // Between two backfill runs; a run still waiting for its connection then gives way to the next.
    std::chrono::steady_clock::duration backfillInterval = DataBackfill::Options{}.interval;
    // The clients' pause between a failed connection attempt and the next.
    std::chrono::milliseconds reconnectWait = ClientConfig{}.ReconnectWait;
    // How long a publish may wait for the broker's acknowledgement.
    std::chrono::milliseconds publishTimeout = ClientConfig{}.PublishTimeout;
    // Asked to end the program with this status (see CommandHandler::Options); returns at once.
    std::function<void(int status)> requestExit;
    // The data worker's, for the program's watchdog; may be null.
    baseapp::Heartbeat* dataWorkerHeartbeat = nullptr;
  };

  // parent is the program's stop signal.
  MQTTReporter(const core::ContextPtr& parent, BoardLink board, utils::Sounds& sounds, Options options);
  // Stops the tasks and closes the connections.
  ~MQTTReporter();
  MQTTReporter(const MQTTReporter&) = delete;
  MQTTReporter& operator=(const MQTTReporter&) = delete;

  // Device identity, servers.json, the clients and the tasks; true when the reporter runs.
  bool ModuleInit();
  // Raises the stop signal, closes every client, joins every task and stores for backfill what
  // the board handed over and nothing forwarded; nothing when not running.
  void ModuleExit();

  // The clients by trimmed server name; fixed once ModuleInit returned.
  const std::map<std::string, ClientPtr>& Clients() const { return servers_.clients; }
  // A connected client of a backfill server or, without one, of any server; none while none is.
  ClientPtr ConnectedCloud() const;
  // Set by every successful data or backfill publish.
  utils::SafeTime& DataReportOKTime() { return dataReportOKTime_; }
  // Set by every successful photo upload.
  utils::SafeTime& PhotoUploadOKTime() { return photoUploadOKTime_; }
  // A report the board's full queue dropped (DataForwarder::KeepDroppedData).
  void KeepDroppedData(mcu_ctrl_board::BoardData data) { forwarder_.KeepDroppedData(std::move(data)); }

  DataBackfill& Backfill() { return backfill_; }
  PhotoCapture& Photos() { return photos_; }

 private:
  void initMQTTClients();
  // dataRun, when given, also runs whenever the client (re)connects.
  core::Error initZELVOClient(const MQTTServer& server, const std::shared_ptr<singletask::OnceTask>& dataRun);

  const Options options_;
  core::CancelFunc cancel_;  // before ctx_, whose initialiser sets it
  core::ContextPtr ctx_;     // the stop signal; parent of every client's
  utils::SafeTime dataReportOKTime_;
  utils::SafeTime photoUploadOKTime_;
  bool running_ = false;  // written while the reporter starts
  Servers servers_;
  // The parts, after what they use and each after the parts it uses; each joins its tasks when
  // it goes, before the state they use.
  PhotoCapture photos_;
  DataBackfill backfill_;  // starts photos_' backfill runs
  DataForwarder forwarder_;  // stores into backfill_
  CommandHandler commands_;
};

}  // namespace mqtt_reporter
