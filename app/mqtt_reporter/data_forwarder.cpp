#include "app/mqtt_reporter/data_forwarder.h"

#include <chrono>
#include <string>

#include "app/mqtt_reporter/tag.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"

namespace mqtt_reporter {

DataForwarder::DataForwarder(core::ContextPtr ctx, const Servers& servers,
                             core::Chan<mcu_ctrl_board::BoardData>& queue, utils::Sounds& sounds,
                             utils::SafeTime& okTime, DataBackfill& backfill)
    : ctx_(std::move(ctx)),
      servers_(servers),
      queue_(queue),
      sounds_(sounds),
      okTime_(okTime),
      backfill_(backfill),
      tasks_(LogTaskFailure) {}

DataForwarder::~DataForwarder() { tasks_.Wait(); }

void DataForwarder::startDataWorker() {
  if (auto err = tasks_.Go([this] { dataWorker(); })) applog::Error("[{}] 数据转发任务启动失败: {}!!", kTag, err);
}

// Reports still queued when the stop comes are stored for the backfill server, in one write, rather
// than lost with the queue: the next start sends them again.
void DataForwarder::dataWorker() {
  while (auto data = queue_.Receive(ctx_)) {
    // What the queue dropped came before what it holds.
    storeDroppedData();
    forwardDataToMqttServers(*data);
  }
  keepWhatIsLeft();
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
  for (const MQTTServer& server : servers_.config->GetMQTTServers()) {
    if (server.Enable && servers_.ClientOf(server)) keepForBackfill(server, data);
  }
}

void DataForwarder::forwardDataToMqttServers(const mcu_ctrl_board::BoardData& data) {
  if (!ctx_->Done()) sounds_.PlayVoice("dataupload.wav");
  const utils::CompactJSON text{data.text};
  for (const MQTTServer& server : servers_.config->GetMQTTServers()) {
    if (!server.Enable) continue;
    ClientPtr client = servers_.ClientOf(server);
    if (!client) continue;
    if (ctx_->Done()) {
      keepForBackfill(server, std::span(&data, 1));
      continue;
    }
    // The client's qos: a configured value above 2 would fail every publish and fill the store.
    if (auto err = client->Publish(server.Topics.Pub, server.EffectiveQos(), false, data.text)) {
      applog::Error("[{}] 向MQTT服务器发送数据: {} -> {} 失败: {}!!", kTag, text, server.Name, err);
      keepForBackfill(server, std::span(&data, 1));
      continue;
    }
    okTime_.Set(std::chrono::system_clock::now());
    applog::Info("[{}] 向MQTT服务器发送数据: {} -> {} 成功", kTag, text, server.Name);
    backfill_.Published(server.Name);
  }
}

void DataForwarder::keepForBackfill(const MQTTServer& server, std::span<const mcu_ctrl_board::BoardData> data) {
  if (server.Protocol != kProtocolZELVO || !server.DataBackfill) return;
  if (auto err = backfill_.saveZELVOBackfillData(data)) {
    std::string texts;
    for (const auto& d : data) texts += fmt::format("{}{}", texts.empty() ? "" : ", ", utils::CompactJSON{d.text});
    applog::Error("[{}] 保存MQTT服务器 {} 的待补录数据 {} 失败: {}!!", kTag, server.Name, texts, err);
  }
}

}  // namespace mqtt_reporter
