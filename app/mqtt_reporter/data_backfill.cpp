#include "app/mqtt_reporter/data_backfill.h"

#include <vector>

#include "app/mqtt_reporter/tag.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

constexpr size_t kProgressStep = 20;  // reports between two writes of a run's progress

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
    std::lock_guard lk(zelvoDataBackfillMu_);
    if (auto err = backfill_.Append(reports)) return err;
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
  if (auto err = client->WaitConnected(waitCtx ? waitCtx : ctx_)) return {0, err};

  std::lock_guard lk(zelvoDataBackfillMu_);
  auto stored = backfill_.Load();
  if (!stored) return {0, stored.error()};
  const auto& reports = stored->reports;
  // What is left after the first `sent` reports is written back at the end. On the way the count
  // is marked every few reports, so a run cut off by a kill resends at most those since the last mark.
  size_t sent = 0;
  for (; sent < reports.size(); ++sent) {
    if (ctx_->Done()) break;
    if (sent > 0 && sent % kProgressStep == 0) {
      if (auto err = backfill_.MarkSent(*stored, sent)) return {static_cast<int>(sent), err};
    }
    auto msg = buildHistoryMessage(reports[sent]);
    if (!msg) {
      // What went out is not sent again; the report that cannot be sent stays first.
      if (auto err = backfill_.KeepFrom(*stored, sent)) return {static_cast<int>(sent), err};
      return {static_cast<int>(sent), msg.error()};
    }
    // The message is compact as built.
    if (auto err = client->Publish(target->Topics.Pub, target->EffectiveQos(), false, *msg)) {
      applog::Error("[{}] 向MQTT服务器补报数据: {} -> {} 失败: {}!!", kTag, core::CutForLog(*msg), target->Name, err);
      break;
    }
    okTime_.Set(std::chrono::system_clock::now());
    applog::Info("[{}] 向MQTT服务器补报数据: {} -> {} 成功", kTag, core::CutForLog(*msg), target->Name);
  }
  return {static_cast<int>(sent), backfill_.KeepFrom(*stored, sent)};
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
