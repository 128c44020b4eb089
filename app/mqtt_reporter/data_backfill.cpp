#include "app/mqtt_reporter/data_backfill.h"

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "app/mqtt_reporter/tag.h"
#include "rtu_linux_modules/core/random.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

constexpr size_t kProgressStep = 20;  // reports between two writes of a run's progress

// Seconds as the clock's duration; a day bounds it, beyond which a configured value would only
// overflow the clock.
std::chrono::steady_clock::duration secondsOf(double seconds) {
  const std::chrono::duration<double> d(std::min(seconds, 86400.0));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

double uniformUpTo(double max) {
  if (max <= 0) return 0;
  thread_local std::mt19937_64 rng = core::SeededRandom();
  return std::uniform_real_distribution<double>(0, max)(rng);
}

core::Result<std::string> buildHistoryMessage(std::string_view ext) {
  auto compact = rawjson::Compact(ext);
  if (!compact) return compact.error();
  return R"({"cmd":"data-history","ext":)" + *compact + "}";
}

}  // namespace

std::string BackfillFilePath(const baseapp::AppDirs& dirs) {
  return baseapp::JoinPath(baseapp::JoinPath(dirs.base, "zelvo_history/data"), "backfill.json");
}

DataBackfill::DataBackfill(core::ContextPtr ctx, const Servers& servers, utils::SafeTime& okTime, Options options,
                           PhotoRun photoRun)
    : ctx_(std::move(ctx)),
      servers_(servers),
      okTime_(okTime),
      options_(std::move(options)),
      photoRun_(std::move(photoRun)),
      backfill_(options_.file, kMaxBackfillReports),
      tasks_(LogTaskFailure) {}

DataBackfill::~DataBackfill() { Wait(); }

std::shared_ptr<singletask::OnceTask> DataBackfill::NewDataRun(const std::string& serverName) {
  return singletask::NewOnceTask([this, serverName] { startZELVODataBackfill(serverName); });
}

void DataBackfill::AddServer(const std::string& serverName, std::shared_ptr<singletask::OnceTask> dataRun) {
  dataBackfillTasks_[serverName] = std::move(dataRun);
  photoBackfillTasks_[serverName] =
      singletask::NewOnceTask([this, serverName] { photoRun_(serverName, runWaitContext()); });
}

void DataBackfill::Wait() {
  tasks_.Wait();
  for (auto* tasks : {&dataBackfillTasks_, &photoBackfillTasks_}) {
    for (auto& [name, task] : *tasks) task->Wait();
  }
}

core::Error DataBackfill::saveZELVOBackfillData(std::string_view data) {
  auto parsed = mcu_ctrl_board::BoardData::Parse(data);
  if (!parsed) return parsed.error();
  return saveZELVOBackfillData(std::span(&*parsed, 1));
}

core::Error DataBackfill::saveZELVOBackfillData(std::span<const mcu_ctrl_board::BoardData> data) {
  std::vector<std::string> reports;
  core::Error invalid;
  for (const auto& d : data) {
    if (d.cmd != "data") continue;
    // A null report carries nothing worth sending again.
    const std::string_view ext = d.Ext();
    if (ext.empty() || ext == "null") {
      invalid = core::Error::New("invalid MCU data");
      continue;
    }
    auto compact = rawjson::Compact(ext);
    if (!compact) {
      invalid = core::Error::New("invalid MCU data");
      continue;
    }
    reports.push_back(std::move(*compact));
  }
  if (!reports.empty()) {
    ++storing_;
    core::Error err;
    {
      std::lock_guard lk(zelvoDataBackfillMu_);
      --storing_;
      settlePausedRun();
      err = backfill_.Append(reports);
    }
    stored_.notify_all();
    if (err) return err;
  }
  if (!invalid) storedSinceRun_ = true;
  return invalid;
}

std::pair<int, core::Error> DataBackfill::reportZELVOBackfillData(const core::ContextPtr& waitCtx) {
  {
    // A look first, so that a run with nothing to send does not wait for a connection.
    std::lock_guard lk(zelvoDataBackfillMu_);
    auto stored = backfill_.Load();
    if (!stored) return {0, stored.error()};
    if (stored->reports.empty()) return {0, {}};
  }

  const MQTTServer* target = nullptr;
  ClientPtr client;
  for (const MQTTServer& server : servers_.config->GetMQTTServers()) {
    if (ctx_->Done()) break;
    if (!server.Enable || server.Protocol != kProtocolZELVO || !server.DataBackfill) continue;
    if ((client = servers_.ClientOf(server))) {
      target = &server;
      break;
    }
  }
  if (!target) return {0, {}};

  // The wait for the connection lies outside the mutex: the data worker must be able to store
  // failed reports meanwhile, or the board's queue overflows and reports are lost.
  const core::ContextPtr& wait = waitCtx ? waitCtx : ctx_;
  if (auto err = client->WaitConnected(wait)) return {0, err};
  const std::optional<ReplayPacing>& pacing = target->Replay;
  // A fleet that reconnected together spreads its replays.
  if (pacing && wait->WaitFor(secondsOf(uniformUpTo(pacing->StartDelayMax)))) return {0, wait->Err()};
  const bool paced = pacing && pacing->Rate > 0;
  const auto gap = paced ? secondsOf(1 / pacing->Rate) : std::chrono::steady_clock::duration::zero();

  std::unique_lock lk(zelvoDataBackfillMu_);
  auto stored = backfill_.Load();
  if (!stored) return {0, stored.error()};
  // What is left after the first `sent` reports is written back at the end. On the way the count
  // is marked every few reports, so a run cut off by a kill resends at most those since the last mark.
  size_t sent = 0;
  int total = 0;  // sent over every load of the store
  auto next = std::chrono::steady_clock::now();
  while (sent < stored->reports.size()) {
    if (ctx_->Done()) break;
    if (paced && total > 0) {
      PausedRun run{&*stored, sent};
      const bool goOn = pauseRun(lk, run, next);
      if (run.changed) {
        // What went out is marked; the store now holds the rest and the reports stored meanwhile,
        // which the old load must not write over.
        stored = backfill_.Load();
        if (!stored) return {total, stored.error()};
        sent = 0;
      }
      if (!goOn) break;
      if (run.changed) continue;
    }
    if (sent > 0 && sent % kProgressStep == 0) {
      if (auto err = backfill_.MarkSent(*stored, sent)) return {total, err};
    }
    auto msg = buildHistoryMessage(stored->reports[sent]);
    if (!msg) {
      // What went out is not sent again; the report that cannot be sent stays first.
      if (auto err = backfill_.KeepFrom(*stored, sent)) return {total, err};
      return {total, msg.error()};
    }
    next = std::chrono::steady_clock::now() + gap;
    // The message is compact as built.
    if (auto err = client->Publish(target->Topics.Pub, target->EffectiveQos(), false, *msg)) {
      applog::Error("[{}] 向MQTT服务器补报数据: {} -> {} 失败: {}!!", kTag, core::CutForLog(*msg), target->Name, err);
      break;
    }
    okTime_.Set(core::WallNow());
    applog::Info("[{}] 向MQTT服务器补报数据: {} -> {} 成功", kTag, core::CutForLog(*msg), target->Name);
    ++sent;
    ++total;
  }
  return {total, backfill_.KeepFrom(*stored, sent)};
}

bool DataBackfill::pauseRun(std::unique_lock<std::mutex>& lk, PausedRun& run,
                            std::chrono::steady_clock::time_point next) {
  pausedRun_ = &run;
  lk.unlock();
  const bool stopped = ctx_->WaitUntil(next);
  lk.lock();
  // A run whose publishes take longer than its gap would otherwise take the mutex back at once.
  stored_.wait(lk, [this] { return storing_ == 0; });
  pausedRun_ = nullptr;
  return !stopped;
}

void DataBackfill::settlePausedRun() {
  if (!pausedRun_ || pausedRun_->changed) return;
  // A fold of the journal rewrites the file; without the mark it would keep what went out.
  if (pausedRun_->sent > 0) {
    if (auto err = backfill_.MarkSent(*pausedRun_->stored, pausedRun_->sent)) {
      applog::Error("[{}] 记录补录进度失败: {}!!", kTag, err);
    }
  }
  pausedRun_->changed = true;
}

void DataBackfill::Published(const std::string& serverName) {
  if (!storedSinceRun_) return;
  if (auto it = dataBackfillTasks_.find(serverName); it != dataBackfillTasks_.end() && !it->second->IsRunning()) {
    it->second->Run(true);
  }
}

void DataBackfill::runDataBackfill() {
  {
    std::lock_guard lk(zelvoDataBackfillMu_);
    if (auto err = backfill_.Recover()) applog::Error("[{}] 补录数据恢复失败: {}!!", kTag, err);
  }
  if (auto err = tasks_.Go([this] { backfillScheduler(); })) {
    applog::Error("[{}] 数据补录调度任务启动失败: {}!!", kTag, err);
  }
}

core::ContextPtr DataBackfill::runWaitContext() {
  std::lock_guard lk(runWaitMu_);
  return runWaitCtx_;
}

// Every round starts each server's data and photo runs under their guards, so a run never starts
// beside itself; a run still waiting for its connection when the next round comes ends, and the
// next one starts.
void DataBackfill::backfillScheduler() {
  while (!ctx_->Done()) {
    auto [roundCtx, endRound] = core::WithCancel(ctx_);
    {
      std::lock_guard lk(runWaitMu_);
      runWaitCtx_ = roundCtx;
    }
    for (auto* tasks : {&dataBackfillTasks_, &photoBackfillTasks_}) {
      for (auto& [name, task] : *tasks) task->Run(true);
    }
    const bool stopped = ctx_->WaitFor(options_.interval);
    endRound();
    for (auto* tasks : {&dataBackfillTasks_, &photoBackfillTasks_}) {
      for (auto& [name, task] : *tasks) task->Wait();
    }
    if (stopped) return;
  }
}

void DataBackfill::startZELVODataBackfill(const std::string& serverName) {
  storedSinceRun_ = false;
  applog::Info("[{}] MQTT服务器 {} ++数据补录开始++", kTag, serverName);
  auto [sent, err] = reportZELVOBackfillData(runWaitContext());
  applog::Info("[{}] MQTT服务器 {} --数据补录结束--, 上传条数: {}, 错误信息: {}", kTag, serverName, sent, err);
}

}  // namespace mqtt_reporter
