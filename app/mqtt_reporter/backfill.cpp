// Data reports the backfill server missed: kept in backfill.json and sent again as "data-history".
#include <chrono>
#include <vector>

#include "app/mqtt_reporter/reporter.h"
#include "app/mqtt_reporter/tag.h"
#include "app/utils/files.h"
#include "app/utils/json.h"
#include "app/utils/jsonlist.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxBackfillReports = 1000;
constexpr auto kBackfillInterval = 24h;

std::string backfillDir() { return baseapp::JoinPath(baseapp::BaseDir(), "zelvo_history/data"); }

// The stored reports; a missing file holds none.
core::Result<std::vector<utils::RawJSON>> loadBackfill() {
  auto list = utils::LoadJSONData<utils::RawJSON>(BackfillFilePath());
  if (!list && core::IsNotExist(list.error())) return std::vector<utils::RawJSON>{};
  return list;
}

core::Result<std::string> buildHistoryMessage(const utils::RawJSON& ext) {
  auto compact = rawjson::Compact(ext.text);
  if (!compact) return compact.error();
  return R"({"cmd":"data-history","ext":)" + *compact + "}";
}

}  // namespace

std::string BackfillFilePath() { return baseapp::JoinPath(backfillDir(), "backfill.json"); }

core::Error MQTTReporter::saveZELVOBackfillData(std::string_view data) {
  std::lock_guard lk(zelvoDataBackfillMu);
  auto members = rawjson::ObjectMembers(data);
  if (!members) return members.error();
  std::string cmd;
  if (const rawjson::Member* m = rawjson::Find(*members, "cmd")) {
    auto s = rawjson::DecodeString(m->raw, "field cmd");
    if (!s) return s.error();
    cmd = std::move(*s);
  }
  if (cmd != "data") return {};
  const rawjson::Member* ext = rawjson::Find(*members, "ext");
  // A null report carries nothing worth sending again.
  if (!ext || ext->raw.empty() || ext->raw == "null" || rawjson::Validate(ext->raw)) {
    return core::Error::New("invalid MCU data");
  }
  if (auto err = baseapp::ExistsDir(backfillDir(), true)) return err;
  return utils::SaveJSONData(BackfillFilePath(), std::vector<utils::RawJSON>{utils::RawJSON(std::string(ext->raw))},
                             kMaxBackfillReports);
}

std::pair<int, core::Error> MQTTReporter::reportZELVOBackfillData() {
  {
    // A look first, so that a run with nothing to send does not wait for a connection.
    std::lock_guard lk(zelvoDataBackfillMu);
    auto stored = loadBackfill();
    if (!stored) return {0, stored.error()};
    if (stored->empty()) return {0, {}};
  }

  std::optional<MQTTServer> target;
  ClientPtr client;
  for (const MQTTServer& server : config->GetMQTTServers()) {
    if (ctx->Done()) break;
    if (!server.Enable || server.Protocol != kProtocolZELVO || !server.DataBackfill) continue;
    if ((client = clientOf(server))) {
      target = server;
      break;
    }
  }
  if (!target) return {0, {}};

  // The wait for the connection lies outside the mutex: the data worker must be able to store
  // failed reports meanwhile, or the board's queue overflows and reports are lost.
  if (auto err = client->WaitConnected()) return {0, err};

  std::lock_guard lk(zelvoDataBackfillMu);
  auto stored = loadBackfill();
  if (!stored) return {0, stored.error()};
  size_t sent = 0;
  for (; sent < stored->size(); ++sent) {
    if (ctx->Done()) break;
    auto msg = buildHistoryMessage((*stored)[sent]);
    if (!msg) return {static_cast<int>(sent), msg.error()};
    const std::string text = utils::FormatCompactJSON(*msg);
    if (auto err = client->Publish(target->Topics.Pub, target->EffectiveQos(), false, *msg)) {
      applog::Error("[{}] 向MQTT服务器补报数据: {} -> {} 失败: {}!!", kTag, text, target->Name, err);
      break;
    }
    DataReportOKTime().Set(std::chrono::system_clock::now());
    applog::Info("[{}] 向MQTT服务器补报数据: {} -> {} 成功", kTag, text, target->Name);
  }

  std::string rest = "[";
  for (size_t i = sent; i < stored->size(); ++i) {
    if (i > sent) rest += ',';
    rest += (*stored)[i].text;
  }
  rest += ']';
  return {static_cast<int>(sent), utils::WriteFileAtomic(BackfillFilePath(), rest)};
}

void MQTTReporter::runDataBackfill() {
  startTask("数据补录调度", [self = shared_from_this()] { self->backfillScheduler(); });
}

void MQTTReporter::backfillScheduler() {
  while (true) {
    for (auto& [name, task] : dataBackfillTasks) {
      if (ctx->Done()) return;
      task->Run(true);
    }
    if (ctx->WaitFor(kBackfillInterval)) return;
  }
}

void MQTTReporter::startZELVODataBackfill(const std::string& serverName) {
  startTask("数据补录", [self = shared_from_this(), serverName] { self->dataBackfillRun(serverName); });
}

void MQTTReporter::dataBackfillRun(const std::string& serverName) {
  applog::Info("[{}] MQTT服务器 {} ++数据补录开始++", kTag, serverName);
  auto [sent, err] = reportZELVOBackfillData();
  applog::Info("[{}] MQTT服务器 {} --数据补录结束--, 上传条数: {}, 错误信息: {}", kTag, serverName, sent, err);
}

}  // namespace mqtt_reporter
