// The data worker: every report the board queues goes, unchanged and in queue order, to the pub
// topic of every enabled MQTT server; what the backfill server misses is stored for a later run.
#pragma once

#include <mutex>
#include <span>
#include <vector>

#include "app/mcu_ctrl_board/board_data.h"
#include "app/mqtt_reporter/data_backfill.h"
#include "app/mqtt_reporter/servers.h"
#include "app/utils/safetime.h"
#include "app/utils/sounds.h"
#include "rtu_linux_modules/baseapp/watchdog.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/tasks.h"

namespace mqtt_reporter {

class DataForwarder {
 public:
  // ctx is the reporter's stop signal; everything else outlives this. The data worker beats
  // heartbeat (when given) on every turn, waiting at most Heartbeat::kIdleBeat for a report.
  DataForwarder(core::ContextPtr ctx, const Servers& servers, core::Chan<mcu_ctrl_board::BoardData>& queue,
                utils::Sounds& sounds, utils::SafeTime& okTime, DataBackfill& backfill,
                baseapp::Heartbeat* heartbeat = nullptr);
  // Joins the data worker.
  ~DataForwarder();
  DataForwarder(const DataForwarder&) = delete;
  DataForwarder& operator=(const DataForwarder&) = delete;

  // Starts the data worker, which drains the queue until the stop signal.
  void startDataWorker();
  // A report the board's full queue dropped: the data worker stores it for the backfill server.
  // Never waits for the network or the backfill file; may come before the start.
  void KeepDroppedData(mcu_ctrl_board::BoardData data);
  // After the stop signal: joins the data worker, then stores for the backfill server what the
  // board handed over and nothing forwarded (the dropped reports, then the queue), in one write.
  void Finish();

 private:
  void dataWorker();
  void forwardDataToMqttServers(const mcu_ctrl_board::BoardData& data);
  // Stores data for server when server is the backfill server of its protocol; true when the
  // store took what it keeps of data (isStored).
  bool keepForBackfill(const MQTTServer& server, std::span<const mcu_ctrl_board::BoardData> data);
  // Stores data for every enabled backfill server, with a client or not; what none keeps is logged.
  void keepForBackfillServers(std::span<const mcu_ctrl_board::BoardData> data);
  static bool isStored(const mcu_ctrl_board::BoardData& data);
  // A report that reached no broker and no store.
  void logLost(const mcu_ctrl_board::BoardData& data);
  // Stores what the board's queue dropped since the last call.
  void storeDroppedData();
  void keepWhatIsLeft();
  void beat();

  const core::ContextPtr ctx_;
  const Servers& servers_;
  core::Chan<mcu_ctrl_board::BoardData>& queue_;
  utils::Sounds& sounds_;
  utils::SafeTime& okTime_;
  DataBackfill& backfill_;
  baseapp::Heartbeat* const heartbeat_;

  std::mutex droppedMu_;
  std::vector<mcu_ctrl_board::BoardData> dropped_;  // dropped by the board's queue, not stored yet

  core::TaskGroup tasks_;  // the data worker; last, so that it ends before the rest goes
};

}  // namespace mqtt_reporter
