#include "app/mqtt_reporter/data_forwarder.h"

#include <chrono>
#include <string>

#include "app/mqtt_reporter/tag.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"

namespace mqtt_reporter {

DataForwarder::DataForwarder(core::ContextPtr ctx, const Servers& servers,
                             core::Chan<mcu_ctrl_board::BoardData>& queue, utils::Sounds& sounds,
                             utils::SafeTime& okTime, DataBackfill& backfill, baseapp::Heartbeat* heartbeat)
    : ctx_(std::move(ctx)),
      servers_(servers),
      queue_(queue),
      sounds_(sounds),
      okTime_(okTime),
      backfill_(backfill),
      heartbeat_(heartbeat),
      tasks_(LogTaskFailure) {}

DataForwarder::~DataForwarder() { tasks_.Wait(); }

void DataForwarder::startDataWorker() {
  if (auto err = tasks_.Go([this] { dataWorker(); })) applog::Error("[{}] 数据转发任务启动失败: {}!!", kTag, err);
}

// Reports still queued when the stop comes are stored for the backfill server, in one write, rather
// than lost with the queue: the next start sends them again.
void DataForwarder::dataWorker() {
  if (heartbeat_) heartbeat_->Start();
  for (;;) {
    beat();
    auto data = queue_.ReceiveFor(ctx_, baseapp::Heartbeat::kIdleBeat);
    if (!data) {
      // A bounded wait that found nothing; a closed queue ends the worker as the stop does.
      if (ctx_->Done() || queue_.Drained()) break;
      continue;
    }
    // What the queue dropped came before what it holds.
    storeDroppedData();
    forwardDataToMqttServers(*data);
  }
  if (heartbeat_) heartbeat_->Stop();
  keepWhatIsLeft();
}

void DataForwarder::beat() {
  if (heartbeat_) heartbeat_->Beat();
}

void DataForwarder::Finish() {
  tasks_.Wait();
  // The program's stop cancels the reporter before the board's link closes: what the board handed
  // over after the data worker ended is kept here.
  keepWhatIsLeft();
}

void DataForwarder::keepWhatIsLeft() {
  if (!servers_.config) return;  // never started: no server to keep anything for
  storeDroppedData();
  std::vector<mcu_ctrl_board::BoardData> left;
  while (auto data = queue_.TryReceive()) left.push_back(std::move(*data));
  keepForBackfillServers(left);
}

void DataForwarder::KeepDroppedData(mcu_ctrl_board::BoardData data) {
  std::lock_guard lk(droppedMu_);
  dropped_.push_back(std::move(data));
}

void DataForwarder::storeDroppedData() {
  std::vector<mcu_ctrl_board::BoardData> dropped;
  {
    std::lock_guard lk(droppedMu_);
    dropped.swap(dropped_);
  }
  keepForBackfillServers(dropped);
}

void DataForwarder::keepForBackfillServers(std::span<const mcu_ctrl_board::BoardData> data) {
  if (data.empty()) return;
  bool kept = false;
  for (const MQTTServer& server : servers_.config->GetMQTTServers()) {
    if (server.Enable) kept |= keepForBackfill(server, data);
  }
  for (const auto& d : data) {
    if (!(kept && isStored(d))) logLost(d);
  }
}

void DataForwarder::forwardDataToMqttServers(const mcu_ctrl_board::BoardData& data) {
  const utils::CompactJSON text{data.text};
  bool delivered = false, kept = false;
  for (const MQTTServer& server : servers_.config->GetMQTTServers()) {
    if (!server.Enable) continue;
    beat();  // each publish has its bound, a list of servers none
    ClientPtr client = servers_.ClientOf(server);
    // A server whose client could not be made (a broken address, say) still keeps its reports, so
    // that a corrected configuration sends them.
    if (!client || ctx_->Done()) {
      kept |= keepForBackfill(server, std::span(&data, 1));
      continue;
    }
    // The client's qos: a configured value above 2 would fail every publish and fill the store.
    if (auto err = client->Publish(server.Topics.Pub, server.EffectiveQos(), false, data.text)) {
      applog::Error("[{}] 向MQTT服务器发送数据: {} -> {} 失败: {}!!", kTag, text, server.Name, err);
      kept |= keepForBackfill(server, std::span(&data, 1));
      continue;
    }
    // The prompt says the report is up: it plays once it is, not before.
    if (!delivered && !ctx_->Done()) sounds_.PlayVoice("dataupload.wav");
    delivered = true;
    okTime_.Set(core::WallNow());
    applog::Info("[{}] 向MQTT服务器发送数据: {} -> {} 成功", kTag, text, server.Name);
    backfill_.Published(server.Name);
  }
  if (!delivered && !(kept && isStored(data))) logLost(data);
}

bool DataForwarder::keepForBackfill(const MQTTServer& server, std::span<const mcu_ctrl_board::BoardData> data) {
  if (server.Protocol != kProtocolZELVO || !server.DataBackfill) return false;
  if (auto err = backfill_.saveZELVOBackfillData(data)) {
    std::string texts;
    for (const auto& d : data) texts += fmt::format("{}{}", texts.empty() ? "" : ", ", utils::CompactJSON{d.text});
    applog::Error("[{}] 保存MQTT服务器 {} 的待补录数据 {} 失败: {}!!", kTag, server.Name, texts, err);
    return false;
  }
  return true;
}

// The store keeps data reports only.
bool DataForwarder::isStored(const mcu_ctrl_board::BoardData& data) { return data.cmd == "data"; }

// The report's size and kind only: its text may be large and is not what the line is about.
void DataForwarder::logLost(const mcu_ctrl_board::BoardData& data) {
  applog::Error("[{}] 数据未送达任何MQTT服务器且未保存待补录, 已丢失: cmd={}, 长度={}字节!!", kTag, core::Quote(data.cmd),
                data.text.size());
}

}  // namespace mqtt_reporter
