// Data reports the backfill server missed: kept in the backfill store (backfill.json and its
// journal) and sent again as "data-history" by runs that the scheduler starts at the reporter's
// start and then once per interval, each round together with the servers' photo backfill runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/mcu_ctrl_board/board_data.h"
#include "app/mqtt_reporter/backfill_store.h"
#include "app/mqtt_reporter/servers.h"
#include "app/utils/safetime.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/tasks.h"
#include "rtu_linux_modules/utils/singletask/singletask.h"

namespace mqtt_reporter {

// backfill.json of the tree dirs: "zelvo_history/data/backfill.json" under the base directory.
std::string BackfillFilePath(const baseapp::AppDirs& dirs);
// Reports kept for the backfill server at most; the oldest go first.
inline constexpr size_t kMaxBackfillReports = 1000;

class DataBackfill {
 public:
  struct Options {
    std::string file;  // backfill.json
    // Between two rounds of runs; a run still waiting for its connection then gives way to the next.
    std::chrono::steady_clock::duration interval = std::chrono::hours(24);
  };
  // A server's photo backfill run; it ends early when round (none: the stop signal) ends.
  using PhotoRun = std::function<void(const std::string& serverName, const core::ContextPtr& round)>;

  // ctx is the reporter's stop signal; servers and okTime outlive this.
  DataBackfill(core::ContextPtr ctx, const Servers& servers, utils::SafeTime& okTime, Options options,
               PhotoRun photoRun);
  // Joins the scheduler and every run.
  ~DataBackfill();
  DataBackfill(const DataBackfill&) = delete;
  DataBackfill& operator=(const DataBackfill&) = delete;

  // The guard of a backfill server's data run, made before the server's client so that every
  // (re)connection can start the run too; AddServer then schedules it.
  std::shared_ptr<singletask::OnceTask> NewDataRun(const std::string& serverName);
  // Schedules the server's data run and a photo run beside it; before runDataBackfill only.
  void AddServer(const std::string& serverName, std::shared_ptr<singletask::OnceTask> dataRun);
  // Finishes what a kill interrupted in the store, then starts the scheduler.
  void runDataBackfill();

  // Stores the ext of a data message (text as the board sent it); other messages are left out.
  core::Error saveZELVOBackfillData(std::string_view data);
  // Several reports in one write; those that are no data report are left out.
  core::Error saveZELVOBackfillData(std::span<const mcu_ctrl_board::BoardData> data);
  // The number of reports sent, and why the run stopped early if it did. Waiting for the
  // connection ends with waitCtx (none: the stop signal). A server's replay pacing spreads the
  // run; between two paced messages the store is free for reports to be stored. One run at a time.
  std::pair<int, core::Error> reportZELVOBackfillData(const core::ContextPtr& waitCtx = nullptr);

  // A data publish to the server succeeded: when reports were stored since the last run began,
  // the server's run starts now (a link that went silent for less than the keep-alive never
  // reconnects, so no connection would start it).
  void Published(const std::string& serverName);

  // After the stop signal: joins the scheduler and every run.
  void Wait();

 private:
  void backfillScheduler();
  void startZELVODataBackfill(const std::string& serverName);
  core::ContextPtr runWaitContext();

  const core::ContextPtr ctx_;
  const Servers& servers_;
  utils::SafeTime& okTime_;
  const Options options_;
  const PhotoRun photoRun_;

  // A paced run between two messages, the store's mutex let go so that reports are stored meanwhile.
  struct PausedRun {
    const BackfillContents* stored;  // what the run loaded
    size_t sent;                     // of those, gone out
    bool changed = false;            // reports were stored: the run loads the store again
  };
  // Before reports are stored beside a paused run: what it sent is marked, and it is told to reload.
  void settlePausedRun();
  // Between two messages of a paced run: lets go of lk until next (or the stop), and then until no
  // report waits to be stored; false at the stop.
  bool pauseRun(std::unique_lock<std::mutex>& lk, PausedRun& run, std::chrono::steady_clock::time_point next);

  std::mutex zelvoDataBackfillMu_;  // over the backfill store and pausedRun_
  BackfillStore backfill_;
  PausedRun* pausedRun_ = nullptr;
  std::atomic<int> storing_{0};  // reports waiting for the store's mutex: a paused run lets them in first
  std::condition_variable stored_;
  // A report was stored since the last run began: the next successful publish starts one.
  std::atomic<bool> storedSinceRun_{false};
  std::mutex runWaitMu_;  // the context of the current round of runs
  core::ContextPtr runWaitCtx_;
  // Filled before the scheduler starts, read-only afterwards; by configured server name.
  std::map<std::string, std::shared_ptr<singletask::OnceTask>> dataBackfillTasks_;
  std::map<std::string, std::shared_ptr<singletask::OnceTask>> photoBackfillTasks_;

  core::TaskGroup tasks_;  // the scheduler; last, so that it ends before the rest goes
};

}  // namespace mqtt_reporter
