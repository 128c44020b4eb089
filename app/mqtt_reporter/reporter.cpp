#include "app/mqtt_reporter/reporter.h"

#include <algorithm>

#include "app/local_rpc/local_rpc.h"
#include "app/mqtt_reporter/tag.h"
#include "app/upgrade/signature.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

// The reporter's own stop signal, made from the program's.
core::ContextPtr stopSignal(const core::ContextPtr& parent, core::CancelFunc& cancel) {
  auto [ctx, c] = core::WithCancel(parent);
  cancel = std::move(c);
  return ctx;
}

std::chrono::milliseconds secondsToMs(double s) {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(s));
}

}  // namespace

MQTTReporter::MQTTReporter(const core::ContextPtr& parent, BoardLink board, utils::Sounds& sounds, Options options)
    : options_(std::move(options)),
      ctx_(stopSignal(parent, cancel_)),
      photos_(ctx_, servers_, board.requestPhoto, board.workStates, sounds, photoUploadOKTime_, options_.dirs.camImg),
      backfill_(ctx_, servers_, dataReportOKTime_,
                {.file = BackfillFilePath(options_.dirs), .interval = options_.backfillInterval},
                [this](const std::string& serverName, const core::ContextPtr& round) {
                  photos_.startZELVOPhotoBackfill(serverName, round);
                }),
      forwarder_(ctx_, servers_, board.dataToMqtt, sounds, dataReportOKTime_, backfill_, options_.dataWorkerHeartbeat),
      commands_(ctx_, servers_, board, sounds,
                {.baseDir = options_.dirs.base,
                 .varDir = options_.dirs.var,
                 .upgradeKey = upgrade::SigningKeyPath(options_.dirs.config),
                 .requestExit = options_.requestExit}) {}

MQTTReporter::~MQTTReporter() { ModuleExit(); }

bool MQTTReporter::ModuleInit() {
  if (running_) return true;
  auto net = local_rpc::GetNetworkInfo(ctx_);
  if (!net) {
    applog::Error("[{}] 获取设备身份ID失败: {}", kTag, net.error());
    return false;
  }
  auto cfg = LoadServerConfig(ServersFilePath(options_.dirs.config), net->IMEI);
  if (!cfg) {
    applog::Error("[{}] 加载服务器配置失败: {}", kTag, cfg.error());
    return false;
  }
  servers_.deviceID = net->IMEI;
  servers_.config = std::move(*cfg);
  applog::Info("[{}] 加载服务器配置成功: {}", kTag, servers_.config->String());

  running_ = true;
  initMQTTClients();
  forwarder_.startDataWorker();
  photos_.startImagWorker();
  backfill_.runDataBackfill();
  return true;
}

void MQTTReporter::ModuleExit() {
  cancel_();
  for (auto& [name, client] : servers_.clients) client->Close();
  photos_.Wait();
  commands_.Wait();
  backfill_.Wait();
  forwarder_.Finish();
}

ClientPtr MQTTReporter::ConnectedCloud() const {
  if (!servers_.config) return nullptr;
  const auto& servers = servers_.config->GetMQTTServers();
  const bool backfill = std::any_of(servers.begin(), servers.end(),
                                    [&](const MQTTServer& s) { return s.DataBackfill && servers_.ClientOf(s); });
  for (const MQTTServer& s : servers) {
    if (backfill && !s.DataBackfill) continue;
    if (auto c = servers_.ClientOf(s); c && c->IsConnected()) return c;
  }
  return nullptr;
}

void MQTTReporter::initMQTTClients() {
  for (const MQTTServer& server : servers_.config->GetMQTTServers()) {
    if (server.Protocol != kProtocolZELVO) {
      applog::Error("[{}] MQTT服务器 {} 的 {} 协议不合法!!", kTag, server.Name, server.Protocol);
      continue;
    }
    std::shared_ptr<singletask::OnceTask> dataRun;
    if (server.DataBackfill) dataRun = backfill_.NewDataRun(server.Name);
    if (auto err = initZELVOClient(server, dataRun)) {
      applog::Error("[{}] MQTT服务器 {} 初始化失败: {}!!", kTag, server.Name, err);
      continue;
    }
    if (dataRun) backfill_.AddServer(server.Name, std::move(dataRun));
  }
}

core::Error MQTTReporter::initZELVOClient(const MQTTServer& server,
                                          const std::shared_ptr<singletask::OnceTask>& dataRun) {
  const std::string key = server.Key();
  if (key.empty()) return core::Error::New("服务器名称为空");
  if (servers_.clients.contains(key)) return core::Error::New("服务器名称重复");

  const uint8_t qos = server.EffectiveQos();
  ClientConfig cc;
  cc.Broker = server.BrokerAddress;
  cc.Brokers = server.BrokerAddresses;
  cc.BrokerName = server.Name;
  cc.ClientID = servers_.deviceID;
  cc.Username = server.Username;
  cc.Password = server.Password;
  cc.Qos = qos;
  cc.Topics = {{kTopicPub, server.Topics.Pub}, {kTopicSub, server.Topics.Sub}, {kTopicOffline, server.Topics.Offline}};
  // The identity is quoted as a JSON string, so whatever the modem reports cannot change the message's shape.
  cc.WillPayload = R"({"cmd":"offline","ext":{"imei":)" + rawjson::EncodeString(servers_.deviceID) + "}}";
  cc.CAFile = ConfigFilePath(options_.dirs.config, server.CAFile);
  cc.CertFile = ConfigFilePath(options_.dirs.config, server.CertFile);
  cc.KeyFile = ConfigFilePath(options_.dirs.config, server.KeyFile);
  cc.PublishTimeout = options_.publishTimeout;
  cc.ReconnectWait = options_.reconnectWait;
  if (const auto& r = server.Reconnect) {
    cc.Reconnect = Backoff::Settings{secondsToMs(r->MinDelay), secondsToMs(r->MaxDelay), r->Jitter};
  }
  // Reports stored while the backfill server was away go out as soon as it is back, not a day
  // later; the run's guard keeps a run under way from being joined by a second one.
  if (dataRun) cc.OnConnected = [dataRun] { dataRun->Run(true); };
  cc.OnRefused = [this](const ClientPtr& c, const Message&) { commands_.zelvo_refuseBusy(c); };

  auto client = NewClient(std::move(cc), ctx_);
  if (!client) return core::Wrapf(client.error(), "创建客户端失败: {}", client.error());
  if (auto err = (*client)->Start()) {
    (*client)->Close();
    return core::Wrapf(err, "启动客户端失败: {}", err);
  }
  if (auto err = (*client)->Subscribe(server.Topics.Sub, qos,
                                         [this](const ClientPtr& c, const Message& m) { commands_.zelvo_handleMessage(c, m); })) {
    (*client)->Close();
    return core::Wrapf(err, "主题{}订阅失败: {}", server.Topics.Sub, err);
  }
  servers_.clients.emplace(key, std::move(*client));
  return {};
}

}  // namespace mqtt_reporter
