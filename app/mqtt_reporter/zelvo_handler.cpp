#include "app/mqtt_reporter/zelvo_handler.h"

#include <unistd.h>

#include <cctype>
#include <memory>

#include "app/mqtt_reporter/tag.h"
#include "app/upgrade/download.h"
#include "app/upgrade/package.h"
#include "app/utils/device.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

constexpr std::string_view kUpgrading = "系统升级中, 暂不接受外部指令, 请稍后重试";
constexpr std::string_view kBusy = "指令过多, 执行中和排队的指令已满, 本条未执行, 请稍后重试";
constexpr std::string_view kSoftwareFamily = "vur";
const core::Error ErrNoUpgradeConfig = core::Error::New("未找到有效的升级配置");
const core::Error ErrCommandNotSupported = core::Error::New("command not supported");

// Commands the board executes itself: passed on byte for byte.
bool isBoardCommand(std::string_view cmd) {
  for (std::string_view c : {"ctrl", "read", "reboot", "sensor", "paramconf", "takephoto"}) {
    if (cmd == c) return true;
  }
  return false;
}

std::string reply(std::string_view text) { return R"({"result":)" + rawjson::EncodeString(text) + "}"; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void zelvo_sendResponse(const ClientPtr& client, std::string_view text) {
  const utils::CompactJSON compact{text};
  const auto& cfg = client->Config();
  auto pub = cfg.Topics.find(kTopicPub);
  core::Error err = pub == cfg.Topics.end() ? ErrTopicEmpty : client->Publish(pub->second, cfg.Qos, false, text);
  if (err) {
    applog::Error("[{}] 向MQTT服务器发送数据: {} -> {} 失败: {}!!", kTag, compact, cfg.BrokerName, err);
    return;
  }
  applog::Info("[{}] 向MQTT服务器发送数据: {} -> {} 成功", kTag, compact, cfg.BrokerName);
}

void zelvo_notifyUpgradeResult(const ClientPtr& client, std::string_view target, const core::Error& err) {
  const std::string event =
      err ? fmt::format("{}固件升级失败：{}", upper(target), err) : fmt::format("{}固件升级成功", upper(target));
  zelvo_sendResponse(client, R"({"event":)" + rawjson::EncodeString(event) + "}");
}

void zelvo_onHMIUpgradeComplete(const ClientPtr& client, const core::Error& err) {
  if (client) zelvo_notifyUpgradeResult(client, "hmi", err);
}

CommandHandler::CommandHandler(core::ContextPtr ctx, const Servers& servers, mcu_ctrl_board::BoardLink board,
                               utils::Sounds& sounds, Options options)
    : ctx_(std::move(ctx)),
      servers_(servers),
      board_(std::move(board)),
      sounds_(sounds),
      options_(std::move(options)),
      tasks_(LogTaskFailure) {
  auto err = rpc2Methods_.RegisterMethods({
      {"echo", [](core::ContextPtr, const jsonrpc2::Request& req) { return jsonrpc2::BuildResponse(req, req.Params, {}); }},
  });
  if (err) applog::Error("[{}] {}", kTag, err);
}

CommandHandler::~CommandHandler() { Wait(); }

void CommandHandler::Wait() { tasks_.Wait(); }

void CommandHandler::requestExit(int status) {
  if (options_.requestExit) options_.requestExit(status);
}

void CommandHandler::zelvo_handleMessage(const ClientPtr& client, const Message& msg) {
  if (board_.workStates.Has(mcu_ctrl_board::WorkStateUpgrading)) {
    zelvo_sendResponse(client, reply(kUpgrading));
    return;
  }
  if (msg.Retained) {
    // Executed once: the broker must not hand it to the next connection again.
    if (auto err = client->Publish(msg.Topic, client->Config().Qos, true, "")) {
      applog::Warn("[{}] 清除MQTT服务器 {} 主题 {} 的Retained消息失败: {}!", kTag, client->Config().BrokerName,
                   msg.Topic, err);
    }
  }
  zelvo_execLocalFunc(client, msg);
}

void CommandHandler::zelvo_refuseBusy(const ClientPtr& client) { zelvo_sendResponse(client, reply(kBusy)); }

void CommandHandler::zelvo_execLocalFunc(const ClientPtr& client, const Message& msg) {
  const std::string_view kind = utils::DetectJsonType(msg.Payload);
  const std::string& broker = client->Config().BrokerName;
  const utils::CompactJSON compact{msg.Payload};
  if (kind == "invalid") {
    applog::Error("[{}] 收到MQTT服务器 {} 下发的{}消息: {}", kTag, broker, "Unsupported", compact);
    return;
  }
  applog::Info("[{}] 收到MQTT服务器 {} 下发的{}消息: {}", kTag, broker, msg.Retained ? "Retained" : "", compact);
  core::Error err = kind == "jsonrpc2" ? zelvo_handleRPC2Req(client, msg) : zelvo_execLegacyCmd(client, msg);
  if (err) applog::Error("[{}] 处理MQTT服务器 {} 下发的消息失败: {}!!", kTag, broker, err);
}

core::Error CommandHandler::zelvo_execLegacyCmd(const ClientPtr& client, const Message& msg) {
  auto members = rawjson::ObjectMembers(msg.Payload);
  if (!members) return members.error();
  for (const auto& m : *members) {
    if (m.key != "shell") continue;
    auto line = rawjson::DecodeString(m.raw);
    if (!line || line->empty()) break;
    // Running it is the command's purpose; the broker's account is what admits the sender.
    if (auto err = utils::ExecShell(*line, ctx_)) {
      zelvo_sendResponse(client, reply(fmt::format("exec {} failed: {}", core::Quote(*line), err)));
    } else {
      zelvo_sendResponse(client, reply(fmt::format("exec {} success", core::Quote(*line))));
    }
    return {};
  }

  auto data = mcu_ctrl_board::BoardData::Parse(msg.Payload);
  if (!data) return data.error();
  const std::string& cmd = data->cmd;
  if (isBoardCommand(cmd)) return board_.writeDataToUart(msg.Payload);
  if (cmd == "update") return upgradeMCU(client, msg.Payload);
  if (cmd == "hmi_update") return upgradeHMI(client);
  if (cmd == "dtu_update") return upgradeRTU(client);
  if (cmd == "dtu_reboot") {
    zelvo_sendResponse(client, reply("system will reboot"));
    return utils::ExecShell("reboot");
  }
  return ErrCommandNotSupported;
}

core::Result<std::string> CommandHandler::downloadUpgrade(std::string_view hwtype, std::string_view file) {
  const std::string url = servers_.config->GetUpgradeURL(hwtype, kSoftwareFamily);
  if (url.empty()) return ErrNoUpgradeConfig;
  const std::string path = baseapp::JoinPath(options_.varDir, std::string(file));
  if (auto err = upgrade::DownloadUpgradeFile(ctx_, sounds_, url, options_.varDir, path, options_.upgradeKey)) return err;
  return path;
}

core::Error CommandHandler::upgradeMCU(const ClientPtr& client, std::string_view payload) {
  auto path = downloadUpgrade("mcu", "MCUUpgrade.rbl");
  core::Error err = path ? board_.writeDataToUart(payload) : path.error();
  if (err) {
    zelvo_notifyUpgradeResult(client, "mcu", err);
    return err;
  }
  zelvo_sendResponse(client, reply("mcu start upgrading..."));
  if (auto goErr = tasks_.Go([this, client] { zelvo_waitMCUUpgradeFinish(client); })) {
    applog::Error("[{}] MCU升级结果等待任务启动失败: {}!!", kTag, goErr);
  }
  return {};
}

void CommandHandler::zelvo_waitMCUUpgradeFinish(const ClientPtr& client) {
  const core::Error err = board_.waitMCUUpgradeResult(ctx_);
  zelvo_notifyUpgradeResult(client, "mcu", err);
  if (core::Is(err, mcu_ctrl_board::ErrMCUComOpen)) {
    // Without the board link the program is of no use: the service manager starts it afresh.
    applog::Error("[{}] {}!!", kTag, err);
    requestExit(1);
  }
}

core::Error CommandHandler::upgradeHMI(const ClientPtr& client) {
  auto path = downloadUpgrade("hmi", "HMIUpgrade.zip");
  core::Error err = path ? board_.startHMIUpgrade(*path, [client](const core::Error& result) {
    zelvo_onHMIUpgradeComplete(client, result);
  })
                         : path.error();
  if (err) {
    zelvo_notifyUpgradeResult(client, "hmi", err);
    return err;
  }
  zelvo_sendResponse(client, reply("hmi start upgrading..."));
  return {};
}

core::Error CommandHandler::upgradeRTU(const ClientPtr& client) {
  auto path = downloadUpgrade("rtu", "RTUUpgrade.tgz");
  if (!path) {
    zelvo_notifyUpgradeResult(client, "rtu", path.error());
    return path.error();
  }
  zelvo_sendResponse(client, reply("rtu start upgrading..."));
  // One upgrade at a time: two installs over the same files would mix them.
  if (!board_.workStates.TryAdd(mcu_ctrl_board::WorkStateUpgrading)) {
    ::unlink(path->c_str());
    zelvo_sendResponse(client, reply(kUpgrading));
    return {};
  }
  // Cleared on every way out but success: the program then ends, and nothing may start on the
  // replaced files meanwhile.
  auto clearUpgrading = [](mcu_ctrl_board::WorkStateMgr* s) { s->Remove(mcu_ctrl_board::WorkStateUpgrading); };
  std::unique_ptr<mcu_ctrl_board::WorkStateMgr, decltype(clearUpgrading)> upgrading(&board_.workStates, clearUpgrading);
  sounds_.PlayVoice("startupdate.wav");
  // Checked whole before a single installed file changes; no shell sees the paths.
  core::Error err = upgrade::InstallPackage(*path, options_.baseDir);
  ::unlink(path->c_str());
  if (err) {
    sounds_.PlayVoice("updatefailed.wav");
    zelvo_notifyUpgradeResult(client, "rtu", err);
    return err;
  }
  sounds_.PlayVoice("updatesuccess.wav");
  zelvo_notifyUpgradeResult(client, "rtu", {});
  upgrading.release();
  // The new program starts with the service manager's restart.
  requestExit(0);
  return {};
}

core::Error CommandHandler::zelvo_handleRPC2Req(const ClientPtr& client, const Message& msg) {
  auto req = jsonrpc2::ParseRequest(msg.Payload);
  std::optional<jsonrpc2::Response> response;
  if (!req) {
    response = jsonrpc2::BuildError(nullptr, jsonrpc2::CodeParseError, "");
  } else if (req->IsNotification()) {
    return {};
  } else {
    auto result = rpc2Methods_.Dispatch(ctx_, *req);
    if (result.status == jsonrpc2::DispatchStatus::HandlerFailed) {
      applog::Error("[{}] RPC handler failed | method={} | failure={}", kTag, req->Method, result.failure);
    }
    response = std::move(result.response);
  }
  if (!response) return {};
  auto text = response->String();
  if (!text) return text.error();
  zelvo_sendResponse(client, *text);
  return {};
}

}  // namespace mqtt_reporter
