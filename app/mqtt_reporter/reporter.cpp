#include "app/mqtt_reporter/reporter.h"

#include <chrono>

#include "app/local_rpc/local_rpc.h"
#include "app/mqtt_reporter/tag.h"
#include "app/utils/device.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

MQTTReporter::MQTTReporter(const core::ContextPtr& parent, BoardLink board, utils::Sounds& sounds, Options options)
    : options_(options),
      board_(board),
      sounds_(sounds),
      tasks_([](std::string_view what) { applog::Error("[{}] {}", kTag, what); }) {
  std::tie(ctx_, cancel_) = core::WithCancel(parent);
  registerRPC2Methods();
}

MQTTReporter::~MQTTReporter() { ModuleExit(); }

bool MQTTReporter::ModuleInit() {
  if (running_) return true;
  auto net = local_rpc::GetNetworkInfo(ctx_);
  if (!net) {
    applog::Error("[{}] 获取设备身份ID失败: {}", kTag, net.error());
    return false;
  }
  deviceID_ = net->IMEI;
  auto cfg = LoadServerConfig(ServersFilePath(), deviceID_);
  if (!cfg) {
    applog::Error("[{}] 加载服务器配置失败: {}", kTag, cfg.error());
    return false;
  }
  config_ = std::move(*cfg);
  applog::Info("[{}] 加载服务器配置成功: {}", kTag, config_->String());

  running_ = true;
  initMQTTClients();
  if (auto err = tasks_.Go([this] { dataWorker(); })) applog::Error("[{}] 数据转发任务启动失败: {}!!", kTag, err);
  startImagWorker();
  runDataBackfill();
  return true;
}

void MQTTReporter::ModuleExit() {
  cancel_();
  for (auto& [name, client] : clients_) client->Close();
  tasks_.Wait();
  // The program's stop cancels us before the board's link closes: what the board handed over
  // after the data worker ended is kept here.
  keepWhatIsLeft();
  for (auto& [name, task] : dataBackfillTasks_) task->Wait();
  for (auto& [name, task] : photoBackfillTasks_) task->Wait();
}

void MQTTReporter::initMQTTClients() {
  for (const MQTTServer& server : config_->GetMQTTServers()) {
    if (server.Protocol != kProtocolZELVO) {
      applog::Error("[{}] MQTT服务器 {} 的 {} 协议不合法!!", kTag, server.Name, server.Protocol);
      continue;
    }
    std::shared_ptr<singletask::OnceTask> dataRun;
    if (server.DataBackfill) {
      dataRun = singletask::NewOnceTask([this, name = server.Name] { startZELVODataBackfill(name); });
    }
    if (auto err = initZELVOClient(server, dataRun)) {
      applog::Error("[{}] MQTT服务器 {} 初始化失败: {}!!", kTag, server.Name, err);
      continue;
    }
    if (dataRun) {
      dataBackfillTasks_[server.Name] = dataRun;
      photoBackfillTasks_[server.Name] =
          singletask::NewOnceTask([this, name = server.Name] { startZELVOPhotoBackfill(name); });
    }
  }
}

core::Error MQTTReporter::initZELVOClient(const MQTTServer& server,
                                          const std::shared_ptr<singletask::OnceTask>& dataRun) {
  const std::string key = server.Key();
  if (key.empty()) return core::Error::New("服务器名称为空");
  if (clients_.contains(key)) return core::Error::New("服务器名称重复");

  const uint8_t qos = server.EffectiveQos();
  ClientConfig cc;
  cc.Broker = server.BrokerAddress;
  cc.BrokerName = server.Name;
  cc.ClientID = deviceID_;
  cc.Username = server.Username;
  cc.Password = server.Password;
  cc.Qos = qos;
  cc.Topics = {{kTopicPub, server.Topics.Pub}, {kTopicSub, server.Topics.Sub}, {kTopicOffline, server.Topics.Offline}};
  // The identity is quoted as a JSON string, so whatever the modem reports cannot change the message's shape.
  cc.WillPayload = R"({"cmd":"offline","ext":{"imei":)" + rawjson::EncodeString(deviceID_) + "}}";
  cc.CAFile = ConfigFilePath(server.CAFile);
  cc.CertFile = ConfigFilePath(server.CertFile);
  cc.KeyFile = ConfigFilePath(server.KeyFile);
  // Reports stored while the backfill server was away go out as soon as it is back, not a day
  // later; the run's guard keeps a run under way from being joined by a second one.
  if (dataRun) cc.OnConnected = [dataRun] { dataRun->Run(true); };

  auto client = NewClient(std::move(cc), ctx_);
  if (!client) return core::Wrapf(client.error(), "创建客户端失败: {}", client.error());
  if (auto err = (*client)->Start()) {
    (*client)->Close();
    return core::Wrapf(err, "启动客户端失败: {}", err);
  }
  if (auto err = (*client)->Subscribe(server.Topics.Sub, qos,
                                         [this](const ClientPtr& c, const Message& m) { zelvo_handleMessage(c, m); })) {
    (*client)->Close();
    return core::Wrapf(err, "主题{}订阅失败: {}", server.Topics.Sub, err);
  }
  clients_.emplace(key, std::move(*client));
  return {};
}

ClientPtr MQTTReporter::clientOf(const MQTTServer& server) const {
  auto it = clients_.find(server.Key());
  return it == clients_.end() ? nullptr : it->second;
}

// Reports still queued when the stop comes are stored for the backfill server, in one write, rather
// than lost with the queue: the next start sends them again.
void MQTTReporter::dataWorker() {
  while (auto data = board_.dataToMqtt.Receive(ctx_)) {
    // What the queue dropped came before what it holds.
    storeDroppedData();
    forwardDataToMqttServers(*data);
  }
  keepWhatIsLeft();
}

void MQTTReporter::keepWhatIsLeft() {
  if (!config_) return;  // never initialised: no server to keep anything for
  storeDroppedData();
  std::vector<mcu_ctrl_board::BoardData> left;
  while (auto data = board_.dataToMqtt.TryReceive()) left.push_back(std::move(*data));
  keepForBackfillServers(left);
}

void MQTTReporter::KeepDroppedData(mcu_ctrl_board::BoardData data) {
  std::lock_guard lk(droppedMu_);
  dropped_.push_back(std::move(data));
}

void MQTTReporter::storeDroppedData() {
  std::vector<mcu_ctrl_board::BoardData> dropped;
  {
    std::lock_guard lk(droppedMu_);
    dropped.swap(dropped_);
  }
  keepForBackfillServers(dropped);
}

void MQTTReporter::keepForBackfillServers(std::span<const mcu_ctrl_board::BoardData> data) {
  if (data.empty()) return;
  for (const MQTTServer& server : config_->GetMQTTServers()) {
    if (server.Enable && clientOf(server)) keepForBackfill(server, data);
  }
}

void MQTTReporter::forwardDataToMqttServers(const mcu_ctrl_board::BoardData& data) {
  if (!ctx_->Done()) sounds_.PlayVoice("dataupload.wav");
  const utils::CompactJSON text{data.text};
  for (const MQTTServer& server : config_->GetMQTTServers()) {
    if (!server.Enable) continue;
    ClientPtr client = clientOf(server);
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
    dataReportOKTime_.Set(std::chrono::system_clock::now());
    applog::Info("[{}] 向MQTT服务器发送数据: {} -> {} 成功", kTag, text, server.Name);
    // A link that went silent for less than the keep-alive never drops, so no reconnection
    // starts a run: what was stored meanwhile goes out once publishing works again.
    if (storedSinceRun_) {
      if (auto it = dataBackfillTasks_.find(server.Name); it != dataBackfillTasks_.end() && !it->second->IsRunning()) {
        it->second->Run(true);
      }
    }
  }
}

void MQTTReporter::keepForBackfill(const MQTTServer& server, std::span<const mcu_ctrl_board::BoardData> data) {
  if (server.Protocol != kProtocolZELVO || !server.DataBackfill) return;
  if (auto err = saveZELVOBackfillData(data)) {
    std::string texts;
    for (const auto& d : data) texts += (texts.empty() ? "" : ", ") + utils::FormatCompactJSON(d.text);
    applog::Error("[{}] 保存MQTT服务器 {} 的待补录数据 {} 失败: {}!!", kTag, server.Name, texts, err);
    return;
  }
  storedSinceRun_ = true;
}

}  // namespace mqtt_reporter
