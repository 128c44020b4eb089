#include "app/mqtt_reporter/config/config.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/mqtt_reporter/tag.h"
#include "app/utils/files.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"

namespace mqtt_reporter {

namespace {

constexpr std::string_view kMask = "******";
constexpr std::string_view kIDPlaceholder = "${id}";

std::string maskPassword(const std::string& pw) { return pw.empty() ? pw : std::string(kMask); }

// Checks names of one server kind: not blank, unique (compared exactly), and at most one
// backfill server per group.
class NameCheck {
 public:
  NameCheck(std::string_view emptyMsg, std::string_view dupMsg) : emptyMsg_(emptyMsg), dupMsg_(dupMsg) {}

  core::Error Add(const std::string& name) {
    if (core::TrimSpace(name).empty()) return core::Errorf("{}: {}", emptyMsg_, core::Quote(name));
    if (!seen_.insert(name).second) return core::Errorf("{}: {}", dupMsg_, core::Quote(name));
    return {};
  }

 private:
  std::string_view emptyMsg_, dupMsg_;
  std::set<std::string> seen_;
};

core::Error validate(const ConfigFile& cfg) {
  NameCheck mqttNames("MQTT服务器名称不能为空且需唯一", "MQTT服务器名称不能重复且需唯一");
  std::map<std::string, std::string> backfillByProtocol;
  for (const auto& s : cfg.MQTTServers) {
    if (auto err = mqttNames.Add(s.Name)) return err;
    if (!s.DataBackfill) continue;
    auto [it, first] = backfillByProtocol.emplace(s.Protocol, s.Name);
    if (!first) {
      return core::Errorf("{}协议下只能有一个MQTT服务器启用数据补录: {}, {}", core::Quote(s.Protocol),
                          core::Quote(it->second), core::Quote(s.Name));
    }
  }
  NameCheck imagNames("IMAG服务器名称不能为空且需唯一", "IMAG服务器名称不能重复且需唯一");
  const ImagServer* backfill = nullptr;
  for (const auto& s : cfg.ImagServers) {
    if (auto err = imagNames.Add(s.Name)) return err;
    if (!s.ImagBackfill) continue;
    if (backfill) {
      return core::Errorf("IMAG服务器只能有一个启用图片上传补录功能: {}, {}", core::Quote(backfill->Name),
                          core::Quote(s.Name));
    }
    backfill = &s;
  }
  return {};
}

void expandID(std::string& s, std::string_view id) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find(kIDPlaceholder, from)) != std::string::npos; from = at + kIDPlaceholder.size()) {
    out.append(s, from, at - from).append(id);
  }
  if (from == 0) return;
  s = out.append(s, from);
}

void expandIDs(ConfigFile& cfg, std::string_view id) {
  for (auto& s : cfg.MQTTServers) {
    expandID(s.Topics.Pub, id);
    expandID(s.Topics.Sub, id);
    expandID(s.Topics.Offline, id);
  }
  for (auto& s : cfg.ImagServers) expandID(s.PutURL, id);
  for (auto& s : cfg.UpgrServers) expandID(s.GetURL, id);
}

// The file's configuration, or the default (written over a missing or unparsable file).
core::Result<ConfigFile> readOrDefault(const std::string& path) {
  auto text = utils::ReadFile(path);
  if (!text && !core::IsNotExist(text.error())) return text.error();
  if (text) {
    auto cfg = DecodeConfigFile(*text);
    if (cfg) return cfg;
    applog::Warn("[{}] 解析配置文件 {} 失败，使用默认配置: {}!", kTag, path, cfg.error());
  }
  if (auto err = utils::WriteFileAtomic(path, DefaultConfigText() + "\n")) {
    applog::Warn("[{}] 生成默认配置文件失败: {}!", kTag, err);
  }
  return DecodeConfigFile(DefaultConfigText());
}

}  // namespace

std::string MQTTServer::Key() const { return std::string(core::TrimSpace(Name)); }

uint8_t MQTTServer::EffectiveQos() const { return Qos > 2 ? 1 : Qos; }

std::string MaskURLPassword(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  // The last '@' ends the user information even when a password holds a '/' or '@' unescaped:
  // masking a little too much is better than logging part of a secret.
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)).append(kMask).append(url.substr(at));
}

std::string ConfigFilePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  return baseapp::JoinPath(baseapp::ConfigDir(), std::string(path));
}

std::string ServerConfig::GetUpgradeURL(std::string_view hwtype, std::string_view sftype) const {
  for (const auto& s : file_.UpgrServers) {
    if (s.Enable && core::EqualFold(s.HWType, hwtype) && core::EqualFold(s.SFType, sftype)) return s.GetURL;
  }
  return "";
}

std::string ServerConfig::String() const {
  using nlohmann::ordered_json;
  ordered_json mqtt = ordered_json::array(), imag = ordered_json::array(), upgr = ordered_json::array();
  for (const auto& s : GetMQTTServers()) {
    mqtt.push_back({{"enable", s.Enable},
                    {"name", s.Name},
                    {"protocol", s.Protocol},
                    {"dataBackfill", s.DataBackfill},
                    {"brokerAddress", MaskURLPassword(s.BrokerAddress)},
                    {"qos", s.Qos},
                    {"username", s.Username},
                    {"password", maskPassword(s.Password)},
                    {"topics", {{"pub", s.Topics.Pub}, {"sub", s.Topics.Sub}, {"offline", s.Topics.Offline}}}});
    // The TLS files only where set, so that an entry without them looks as it always did.
    const std::pair<const char*, const std::string*> tls[] = {
        {"caFile", &s.CAFile}, {"certFile", &s.CertFile}, {"keyFile", &s.KeyFile}};
    for (const auto& [key, file] : tls) {
      if (!file->empty()) mqtt.back()[key] = *file;
    }
  }
  for (const auto& s : GetImagServers()) {
    imag.push_back({{"enable", s.Enable},
                    {"name", s.Name},
                    {"imagBackfill", s.ImagBackfill},
                    {"putUrl", MaskURLPassword(s.PutURL)}});
  }
  for (const auto& s : GetUpgrServers()) {
    upgr.push_back({{"enable", s.Enable},
                    {"hwtype", s.HWType},
                    {"sftype", s.SFType},
                    {"getUrl", MaskURLPassword(s.GetURL)}});
  }
  ordered_json cfg = {{"mqttServers", mqtt}, {"imagServers", imag}, {"upgrServers", upgr}};
  try {
    return cfg.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const ordered_json::exception& e) {
    return fmt::format("序列化配置失败: {}", e.what());
  }
}

std::string ServersFilePath() { return baseapp::JoinPath(baseapp::ConfigDir(), "servers.json"); }

core::Result<ServerConfigPtr> LoadServerConfig(const std::string& path, std::string_view deviceID) {
  if (core::TrimSpace(deviceID).empty()) return core::Error::New("device id is empty");
  auto cfg = readOrDefault(path);
  if (!cfg) return cfg.error();
  if (auto err = validate(*cfg)) return err;
  expandIDs(*cfg, deviceID);
  return std::make_shared<const ServerConfig>(std::move(*cfg));
}

}  // namespace mqtt_reporter
