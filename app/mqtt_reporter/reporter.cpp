#include "app/mqtt_reporter/reporter.h"

#include <chrono>
#include <exception>
#include <thread>

#include "app/local_rpc/local_rpc.h"
#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mqtt_reporter/tag.h"
#include "app/utils/device.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

std::mutex g_instanceMu;
std::shared_ptr<MQTTReporter> g_instance;

// Commands are only logged until the command handling joins the module.
void logCommand(const ClientPtr& client, const Message& msg) {
  applog::Info("[{}] 收到MQTT服务器 {} 的命令(暂不执行): {}", kTag, client->Config().BrokerName, msg.Payload);
}

}  // namespace

utils::SafeTime& DataReportOKTime() {
  static utils::SafeTime t;
  return t;
}

utils::SafeTime& PhotoUploadOKTime() {
  static utils::SafeTime t;
  return t;
}

void MQTTReporter::startTask(const char* what, std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::exception& e) {
    applog::Error("[{}] {}任务启动失败: {}!!", kTag, what, e.what());
  }
}

MQTTReporter::MQTTReporter(ServerConfigPtr config, core::ContextPtr ctx, core::CancelFunc cancel,
                           std::string deviceID)
    : config(std::move(config)), ctx(std::move(ctx)), cancel(std::move(cancel)), deviceID(std::move(deviceID)) {}

std::shared_ptr<MQTTReporter> Instance() {
  std::lock_guard lk(g_instanceMu);
  return g_instance;
}

bool ModuleInit() {
  std::lock_guard lk(g_instanceMu);
  if (g_instance) return true;

  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto net = local_rpc::GetNetworkInfo(ctx);
  if (!net) {
    applog::Error("[{}] 获取设备身份ID失败: {}", kTag, net.error());
    cancel();
    return false;
  }
  const std::string deviceID = net->IMEI;
  auto cfg = LoadServerConfig(baseapp::JoinPath(baseapp::ConfigDir(), "servers.json"), deviceID);
  if (!cfg) {
    applog::Error("[{}] 加载服务器配置失败: {}", kTag, cfg.error());
    cancel();
    return false;
  }
  applog::Info("[{}] 加载服务器配置成功: {}", kTag, (*cfg)->String());

  auto r = std::make_shared<MQTTReporter>(std::move(*cfg), ctx, cancel, deviceID);
  g_instance = r;
  r->initMQTTClients();
  r->startDataWorker();
  r->runDataBackfill();
  return true;
}

void ModuleExit() {
  std::shared_ptr<MQTTReporter> r;
  {
    std::lock_guard lk(g_instanceMu);
    r = std::move(g_instance);
  }
  if (!r) return;
  r->cancel();
  for (auto& [name, client] : r->clients) client->Close();
}

void MQTTReporter::initMQTTClients() {
  for (const MQTTServer& server : config->GetMQTTServers()) {
    if (server.Protocol != kProtocolZELVO) {
      applog::Error("[{}] MQTT服务器 {} 的 {} 协议不合法!!", kTag, server.Name, server.Protocol);
      continue;
    }
    if (auto err = initZELVOClient(server, deviceID)) {
      applog::Error("[{}] MQTT服务器 {} 初始化失败: {}!!", kTag, server.Name, err);
      continue;
    }
    if (server.DataBackfill) {
      // Weak: the reporter owns its tasks, and a run must not keep a stopped reporter alive.
      std::weak_ptr<MQTTReporter> weak = weak_from_this();
      dataBackfillTasks[server.Name] = singletask::NewOnceTask([weak, name = server.Name] {
        if (auto self = weak.lock()) self->startZELVODataBackfill(name);
      });
    }
  }
}

core::Error MQTTReporter::initZELVOClient(const MQTTServer& server, const std::string& id) {
  const std::string key = server.Key();
  if (key.empty()) return core::Error::New("服务器名称为空");
  if (clients.contains(key)) return core::Error::New("服务器名称重复");

  const uint8_t qos = server.EffectiveQos();
  ClientConfig cc;
  cc.Broker = server.BrokerAddress;
  cc.BrokerName = server.Name;
  cc.ClientID = id;
  cc.Username = server.Username;
  cc.Password = server.Password;
  cc.Qos = qos;
  cc.Topics = {{kTopicPub, server.Topics.Pub}, {kTopicSub, server.Topics.Sub}, {kTopicOffline, server.Topics.Offline}};
  // The identity is quoted as a JSON string, so whatever the modem reports cannot change the message's shape.
  cc.WillPayload = R"({"cmd":"offline","ext":{"imei":)" + rawjson::EncodeString(id) + "}}";

  auto client = NewClient(std::move(cc), ctx);
  if (!client) return core::Wrapf(client.error(), "创建客户端失败: {}", client.error());
  if (auto err = (*client)->Start()) {
    (*client)->Close();
    return core::Wrapf(err, "启动客户端失败: {}", err);
  }
  if (auto err = (*client)->Subscribe(server.Topics.Sub, qos, logCommand)) {
    (*client)->Close();
    return core::Wrapf(err, "主题{}订阅失败: {}", server.Topics.Sub, err);
  }
  clients.emplace(key, std::move(*client));
  return {};
}

ClientPtr MQTTReporter::clientOf(const MQTTServer& server) const {
  auto it = clients.find(server.Key());
  return it == clients.end() ? nullptr : it->second;
}

void MQTTReporter::startDataWorker() {
  if (!mcu_ctrl_board::Instance()) {
    applog::Error("[{}] MCU控制板模块未启动, 数据转发任务未启动!!", kTag);
    return;
  }
  startTask("数据转发", [self = shared_from_this()] { self->dataWorker(); });
}

void MQTTReporter::dataWorker() {
  auto& queue = mcu_ctrl_board::Instance()->DataToMqttCh;
  while (auto data = queue.Receive(ctx)) {
    if (ctx->Done()) return;
    forwardDataToMqttServers(*data);
  }
}

void MQTTReporter::forwardDataToMqttServers(const std::string& data) {
  utils::PlayAudioAsync(baseapp::JoinPath(baseapp::BaseDir(), "voices/dataupload.wav"));
  const std::string text = utils::FormatCompactJSON(data);
  for (const MQTTServer& server : config->GetMQTTServers()) {
    if (ctx->Done()) return;
    if (!server.Enable) continue;
    ClientPtr client = clientOf(server);
    if (!client) continue;
    // The client's qos: a configured value above 2 would fail every publish and fill the store.
    if (auto err = client->Publish(server.Topics.Pub, server.EffectiveQos(), false, data)) {
      applog::Error("[{}] 向MQTT服务器发送数据: {} -> {} 失败: {}!!", kTag, text, server.Name, err);
      if (server.Protocol == kProtocolZELVO && server.DataBackfill) {
        if (auto serr = saveZELVOBackfillData(data)) {
          applog::Error("[{}] 保存MQTT服务器 {} 的待补录数据 {} 失败: {}!!", kTag, server.Name, text, serr);
        }
      }
      continue;
    }
    DataReportOKTime().Set(std::chrono::system_clock::now());
    applog::Info("[{}] 向MQTT服务器发送数据: {} -> {} 成功", kTag, text, server.Name);
  }
}

}  // namespace mqtt_reporter
