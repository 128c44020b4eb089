// Data reports the backfill server missed: kept in backfill.json and sent again as "data-history".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

#include "app/mqtt_reporter/reporter.h"
#include "app/mqtt_reporter/tag.h"
#include "app/utils/files.h"
#include "app/utils/json.h"
#include "app/utils/jsonlist.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

constexpr int kMaxBackfillReports = 1000;
constexpr size_t kProgressStep = 20;  // reports between two writes of a run's progress

std::string backfillDir() { return baseapp::JoinPath(baseapp::BaseDir(), "zelvo_history/data"); }

// A store that was read but does not decode (a power cut before its directory reached the disk,
// a hand edit) would block storing and sending for good: it is moved aside for a look and the
// store starts empty. Read errors of the system are not this.
bool isCorrupt(const core::Error& err) { return err && !core::IsNotExist(err) && err.Errno() == 0; }

core::Error moveAsideCorrupt(const core::Error& why) {
  const std::string path = BackfillFilePath();
  const std::string aside =
      path + ".corrupt-" + core::FormatLocalTime(std::chrono::system_clock::now(), "%Y%m%dT%H%M%S");
  if (::rename(path.c_str(), aside.c_str()) != 0) return core::LastSysError("rename " + path + " " + aside);
  applog::Error("[{}] 补录数据文件 {} 无法解析, 已移至 {}, 重新开始记录: {}!!", kTag, path, aside, why);
  return {};
}

// The stored reports; a missing file holds none.
core::Result<std::vector<utils::RawJSON>> loadBackfill() {
  auto list = utils::LoadJSONData<utils::RawJSON>(BackfillFilePath());
  if (list) return list;
  if (isCorrupt(list.error())) {
    if (auto err = moveAsideCorrupt(list.error())) return err;
    return std::vector<utils::RawJSON>{};
  }
  if (core::IsNotExist(list.error())) return std::vector<utils::RawJSON>{};
  return list.error();
}

core::Result<std::string> buildHistoryMessage(const utils::RawJSON& ext) {
  auto compact = rawjson::Compact(ext.text);
  if (!compact) return compact.error();
  return R"({"cmd":"data-history","ext":)" + *compact + "}";
}

}  // namespace

std::string BackfillFilePath() { return baseapp::JoinPath(backfillDir(), "backfill.json"); }

namespace {

// Temporary files of writes that a kill or a power cut interrupted are of no use to anyone.
void removeInterruptedBackfillWrites() {
  const std::string prefix = "." + std::string(baseapp::BaseName(BackfillFilePath())) + ".tmp-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(backfillDir(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path(), ec);
  }
}

}  // namespace

core::Error MQTTReporter::saveZELVOBackfillData(std::string_view data) {
  auto parsed = utils::BoardData::Parse(data);
  if (!parsed) return parsed.error();
  return saveZELVOBackfillData(*parsed);
}

core::Error MQTTReporter::saveZELVOBackfillData(const utils::BoardData& data) {
  return saveZELVOBackfillData(std::span(&data, 1));
}

core::Error MQTTReporter::saveZELVOBackfillData(std::span<const utils::BoardData> data) {
  std::vector<utils::RawJSON> reports;
  core::Error invalid;
  for (const auto& d : data) {
    if (d.cmd != "data") continue;
    // A null report carries nothing worth sending again.
    const std::string_view ext = d.Ext();
    if (ext.empty() || ext == "null") {
      invalid = core::Error::New("invalid MCU data");
      continue;
    }
    reports.emplace_back(std::string(ext));
  }
  if (reports.empty()) return invalid;
  std::lock_guard lk(zelvoDataBackfillMu_);
  if (auto err = baseapp::ExistsDir(backfillDir(), true)) return err;
  auto err = utils::SaveJSONData(BackfillFilePath(), reports, kMaxBackfillReports);
  if (isCorrupt(err)) {
    if (auto moveErr = moveAsideCorrupt(err)) return moveErr;
    err = utils::SaveJSONData(BackfillFilePath(), reports, kMaxBackfillReports);
  }
  return err ? err : invalid;
}

std::pair<int, core::Error> MQTTReporter::reportZELVOBackfillData(const core::ContextPtr& waitCtx) {
  {
    // A look first, so that a run with nothing to send does not wait for a connection.
    std::lock_guard lk(zelvoDataBackfillMu_);
    auto stored = loadBackfill();
    if (!stored) return {0, stored.error()};
    if (stored->empty()) return {0, {}};
  }

  const MQTTServer* target = nullptr;
  ClientPtr client;
  for (const MQTTServer& server : config_->GetMQTTServers()) {
    if (ctx_->Done()) break;
    if (!server.Enable || server.Protocol != kProtocolZELVO || !server.DataBackfill) continue;
    if ((client = clientOf(server))) {
      target = &server;
      break;
    }
  }
  if (!target) return {0, {}};

  // The wait for the connection lies outside the mutex: the data worker must be able to store
  // failed reports meanwhile, or the board's queue overflows and reports are lost.
  if (auto err = client->WaitConnected(waitCtx ? waitCtx : ctx_)) return {0, err};

  std::lock_guard lk(zelvoDataBackfillMu_);
  auto stored = loadBackfill();
  if (!stored) return {0, stored.error()};
  // What is left after the first `sent` reports, written back; a run cut off by a kill resends at
  // most the reports since the last write.
  auto keepRest = [&](size_t sent) {
    std::string rest = "[";
    for (size_t i = sent; i < stored->size(); ++i) {
      if (i > sent) rest += ',';
      rest += (*stored)[i].text;
    }
    rest += ']';
    return utils::WriteFileAtomic(BackfillFilePath(), rest);
  };
  size_t sent = 0;
  for (; sent < stored->size(); ++sent) {
    if (ctx_->Done()) break;
    if (sent > 0 && sent % kProgressStep == 0) {
      if (auto err = keepRest(sent)) return {static_cast<int>(sent), err};
    }
    auto msg = buildHistoryMessage((*stored)[sent]);
    if (!msg) {
      // What went out is not sent again; the report that cannot be sent stays first.
      if (auto err = keepRest(sent)) return {static_cast<int>(sent), err};
      return {static_cast<int>(sent), msg.error()};
    }
    const std::string text = utils::FormatCompactJSON(*msg);
    if (auto err = client->Publish(target->Topics.Pub, target->EffectiveQos(), false, *msg)) {
      applog::Error("[{}] 向MQTT服务器补报数据: {} -> {} 失败: {}!!", kTag, text, target->Name, err);
      break;
    }
    dataReportOKTime_.Set(std::chrono::system_clock::now());
    applog::Info("[{}] 向MQTT服务器补报数据: {} -> {} 成功", kTag, text, target->Name);
  }
  return {static_cast<int>(sent), keepRest(sent)};
}

void MQTTReporter::runDataBackfill() {
  removeInterruptedBackfillWrites();
  if (auto err = tasks_.Go([this] { backfillScheduler(); })) {
    applog::Error("[{}] 数据补录调度任务启动失败: {}!!", kTag, err);
  }
}

core::ContextPtr MQTTReporter::runWaitContext() {
  std::lock_guard lk(runWaitMu_);
  return runWaitCtx_;
}

// Every round starts each server's data and photo runs under their guards, so a run never starts
// beside itself; a run still waiting for its connection when the next round comes ends, and the
// next one starts.
void MQTTReporter::backfillScheduler() {
  while (!ctx_->Done()) {
    auto [roundCtx, endRound] = core::WithCancel(ctx_);
    {
      std::lock_guard lk(runWaitMu_);
      runWaitCtx_ = roundCtx;
    }
    for (auto* tasks : {&dataBackfillTasks_, &photoBackfillTasks_}) {
      for (auto& [name, task] : *tasks) task->Run(true);
    }
    const bool stopped = ctx_->WaitFor(options_.backfillInterval);
    endRound();
    for (auto* tasks : {&dataBackfillTasks_, &photoBackfillTasks_}) {
      for (auto& [name, task] : *tasks) task->Wait();
    }
    if (stopped) return;
  }
}

void MQTTReporter::startZELVODataBackfill(const std::string& serverName) {
  applog::Info("[{}] MQTT服务器 {} ++数据补录开始++", kTag, serverName);
  auto [sent, err] = reportZELVOBackfillData(runWaitContext());
  applog::Info("[{}] MQTT服务器 {} --数据补录结束--, 上传条数: {}, 错误信息: {}", kTag, serverName, sent, err);
}

}  // namespace mqtt_reporter
