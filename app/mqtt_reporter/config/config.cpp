#include "app/mqtt_reporter/config/config.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mqtt_reporter/tag.h"
#include "app/utils/files.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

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

// Hands every name and backfill fault, in file order, to fault with the place of the member it is about.
void validate(const ConfigFile& cfg, const std::function<void(std::string place, core::Error)>& fault) {
  NameCheck mqttNames("MQTT服务器名称不能为空且需唯一", "MQTT服务器名称不能重复且需唯一");
  std::map<std::string, std::string> backfillByProtocol;
  for (size_t i = 0; i < cfg.MQTTServers.size(); ++i) {
    const auto& s = cfg.MQTTServers[i];
    const std::string place = fmt::format("mqttServers[{}].", i);
    if (auto err = mqttNames.Add(s.Name)) fault(place + "name", err);
    if (!s.DataBackfill) continue;
    auto [it, first] = backfillByProtocol.emplace(s.Protocol, s.Name);
    if (!first) {
      fault(place + "dataBackfill", core::Errorf("{}协议下只能有一个MQTT服务器启用数据补录: {}, {}",
                                                 core::Quote(s.Protocol), core::Quote(it->second), core::Quote(s.Name)));
    }
  }
  NameCheck imagNames("IMAG服务器名称不能为空且需唯一", "IMAG服务器名称不能重复且需唯一");
  const ImagServer* backfill = nullptr;
  for (size_t i = 0; i < cfg.ImagServers.size(); ++i) {
    const auto& s = cfg.ImagServers[i];
    const std::string place = fmt::format("imagServers[{}].", i);
    if (auto err = imagNames.Add(s.Name)) fault(place + "name", err);
    if (!s.ImagBackfill) continue;
    if (backfill) {
      fault(place + "imagBackfill", core::Errorf("IMAG服务器只能有一个启用图片上传补录功能: {}, {}",
                                                 core::Quote(backfill->Name), core::Quote(s.Name)));
      continue;
    }
    backfill = &s;
  }
}

core::Error firstFault(const ConfigFile& cfg) {
  core::Error first;
  validate(cfg, [&](const std::string&, core::Error err) {
    if (!first) first = std::move(err);
  });
  return first;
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

// Finds where a text stops being JSON; builds nothing, so any nesting costs no memory.
class syntaxErrorPlace final : public nlohmann::json::json_sax_t {
 public:
  using json = nlohmann::json;
  // 0-based byte offset of the last character of the offending token; text.size() for an early end.
  std::optional<size_t> offset;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(json::number_integer_t) override { return true; }
  bool number_unsigned(json::number_unsigned_t) override { return true; }
  bool number_float(json::number_float_t, const json::string_t&) override { return true; }
  bool string(json::string_t&) override { return true; }
  bool binary(json::binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(json::string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    offset = position > 0 ? position - 1 : 0;  // the parser counts the characters it has read
    return false;
  }
};

// "line L, column C" of a syntax error in text (the end of the offending token, counting UTF-8
// characters); empty when the text is valid JSON or the place cannot be told.
std::string syntaxErrorAt(std::string_view text) {
  if (!rawjson::Validate(text)) return "";
  syntaxErrorPlace place;
  nlohmann::json::sax_parse(text.begin(), text.end(), &place, nlohmann::json::input_format_t::json, true);
  if (!place.offset) return "";
  const size_t at = std::min(*place.offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

std::string syntaxErrorLocation(std::string_view text) {
  const std::string place = syntaxErrorAt(text);
  return place.empty() ? place : " (" + place + ")";
}

// Keeps the bytes of a broken servers.json beside it (the operator's brokers and accounts are in
// there), readable by its owner only; the copy's path.
core::Result<std::string> keepBrokenCopy(const std::string& path, std::string_view text) {
  const std::string stem =
      path + ".broken-" + core::FormatLocalTime(core::WallNow(), "%Y-%m-%dT%H-%M-%S");
  core::Error err;
  for (int n = 1; n <= 100; ++n) {
    std::string copy = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    err = baseapp::WriteFileSynced(copy, text, 0600, true);
    if (!err) return copy;
    if (err.Errno() != EEXIST) break;
  }
  return err;
}

// A misspelt member is otherwise silently ignored and its server left without the value.
void warnUnknownMembers(const std::string& path, const std::vector<std::string>& unknown) {
  if (unknown.empty()) return;
  constexpr size_t kShown = 20;  // a file full of foreign members still gives a line of bounded length
  std::string list;
  for (size_t i = 0; i < std::min(unknown.size(), kShown); ++i) list += (i ? ", " : "") + unknown[i];
  if (unknown.size() > kShown) list += fmt::format(", ... ({} in all)", unknown.size());
  applog::Warn("[{}] 配置文件 {} 中有未知的成员, 已忽略: {}!", kTag, path, list);
}

// The file's configuration, or the default (written over a missing or unparsable file; an
// unparsable one is kept first, and stays in place when it cannot be).
core::Result<ConfigFile> readOrDefault(const std::string& path) {
  auto text = utils::ReadFile(path);
  if (!text && !core::IsNotExist(text.error())) return text.error();
  bool replace = true;
  if (text) {
    std::vector<std::string> unknown;
    auto cfg = DecodeConfigFile(*text, &unknown);
    if (cfg) {
      warnUnknownMembers(path, unknown);
      return cfg;
    }
    applog::Warn("[{}] 解析配置文件 {} 失败，使用默认配置: {}{}!", kTag, path, cfg.error(),
                 syntaxErrorLocation(*text));
    if (auto copy = keepBrokenCopy(path, *text)) {
      applog::Warn("[{}] 无法解析的配置文件已另存为 {}", kTag, *copy);
    } else {
      applog::Warn("[{}] 无法另存配置文件 {}, 保留原文件不覆盖: {}!", kTag, path, copy.error());
      replace = false;
    }
  }
  if (replace) {
    if (auto err = utils::WriteFileAtomic(path, DefaultConfigText() + "\n")) {
      applog::Warn("[{}] 生成默认配置文件失败: {}!", kTag, err);
    }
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

std::string ConfigFilePath(const std::string& configDir, std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  return baseapp::JoinPath(configDir, std::string(path));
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
    // Likewise the fleet settings.
    if (!s.BrokerAddresses.empty()) {
      auto& list = mqtt.back()["brokerAddresses"] = ordered_json::array();
      for (const auto& b : s.BrokerAddresses) list.push_back(MaskURLPassword(b));
    }
    if (s.Reconnect) {
      mqtt.back()["reconnect"] = {{"minDelay", s.Reconnect->MinDelay},
                                  {"maxDelay", s.Reconnect->MaxDelay},
                                  {"jitter", s.Reconnect->Jitter}};
    }
    if (s.Replay) mqtt.back()["replay"] = {{"startDelayMax", s.Replay->StartDelayMax}, {"rate", s.Replay->Rate}};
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

ConfigTextCheck CheckConfigText(std::string_view text, std::string_view deviceID) {
  ConfigTextCheck check;
  std::vector<std::string> unknown;
  std::vector<MemberError> errors;
  auto cfg = DecodeConfigFile(text, &unknown, &errors);
  if (!cfg) {
    if (errors.empty()) errors.push_back({syntaxErrorAt(text), cfg.error()});
    for (auto& e : errors) check.faults.push_back({std::move(e.place), e.err.Message()});
  }
  for (auto& place : unknown) check.faults.push_back({std::move(place), "not a known member; a start ignores it"});
  if (!cfg) return check;
  validate(*cfg, [&](std::string place, const core::Error& err) {
    check.faults.push_back({std::move(place), err.Message() + "; a start fails"});
  });
  expandIDs(*cfg, deviceID);
  check.file = std::move(*cfg);
  return check;
}

std::string ServersFilePath(const std::string& configDir) { return baseapp::JoinPath(configDir, "servers.json"); }

core::Result<ServerConfigPtr> LoadServerConfig(const std::string& path, std::string_view deviceID) {
  if (core::TrimSpace(deviceID).empty()) return core::Error::New("device id is empty");
  auto cfg = readOrDefault(path);
  if (!cfg) return cfg.error();
  if (auto err = firstFault(*cfg)) return err;
  expandIDs(*cfg, deviceID);
  return std::make_shared<const ServerConfig>(std::move(*cfg));
}

}  // namespace mqtt_reporter
