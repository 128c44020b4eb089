// The server configuration (servers.json): MQTT brokers, image servers, upgrade servers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace mqtt_reporter {

struct Topics {
  std::string Pub;      // data, responses and events go here
  std::string Sub;      // commands arrive here
  std::string Offline;  // last will; empty means no will
};

// How a server's client backs off between connection attempts, in seconds.
struct Reconnect {
  double MinDelay = 5;     // the first retry's bound; above 0
  double MaxDelay = 300;   // the largest bound; at least MinDelay
  bool Jitter = true;      // a uniform draw up to the bound; also shuffles BrokerAddresses once
};

// The largest delay taken, so that a delay always fits the clock's range.
inline constexpr double kMaxReconnectDelay = 86400;

// How a server's data replay goes out when a fleet shares the broker; absent: at once, back to back.
struct ReplayPacing {
  double StartDelayMax = 0;  // seconds; the first message waits a random time up to this
  double Rate = 0;           // messages per second at most; 0 (not given): back to back
};

struct MQTTServer {
  bool Enable = false;
  std::string Name;
  std::string Protocol;
  bool DataBackfill = false;
  std::string BrokerAddress;
  uint8_t Qos = 0;
  std::string Username;
  std::string Password;
  ::mqtt_reporter::Topics Topics;
  // TLS to a broker with an ssl:// or mqtts:// address; relative paths are in the config directory.
  std::string CAFile;    // PEM CA bundle the broker is verified against; empty: the system's store
  std::string CertFile;  // PEM client certificate, with KeyFile
  std::string KeyFile;   // PEM private key of CertFile
  // Fleet settings, absent unless set: the addresses tried in turn in place of BrokerAddress (when
  // not empty), and the back-off in place of the fixed pause between attempts.
  std::vector<std::string> BrokerAddresses;
  std::optional<::mqtt_reporter::Reconnect> Reconnect;
  std::optional<ReplayPacing> Replay;

  // The name without surrounding white space: the key of the server's client.
  std::string Key() const;
  // The qos the server's client uses: the configured one, or 1 when that is above 2.
  uint8_t EffectiveQos() const;
};

struct ImagServer {
  bool Enable = false;
  std::string Name;
  bool ImagBackfill = false;
  std::string PutURL;
};

struct UpgrServer {
  bool Enable = false;
  std::string HWType;
  std::string SFType;
  std::string GetURL;
};

// The top-level object of servers.json.
struct ConfigFile {
  std::vector<MQTTServer> MQTTServers;
  std::vector<ImagServer> ImagServers;
  std::vector<UpgrServer> UpgrServers;
};

// A decoding error and the place of its member ("mqttServers[1].qos"; empty: the whole text).
struct MemberError {
  std::string place;
  core::Error err;
};

// Decodes servers.json text: shape and JSON types only, keys matched without regard to case,
// unknown keys ignored (and, when unknown is given, their places noted there, such as
// "mqttServers[0].topics.pubb"). Anything but a JSON object at the top is refused. The first
// error is returned; when errors is given, every error of a valid JSON text is noted there.
core::Result<ConfigFile> DecodeConfigFile(std::string_view text, std::vector<std::string>* unknown = nullptr,
                                          std::vector<MemberError>* errors = nullptr);

// The built-in servers.json text (two-space indentation, no trailing newline), made from the
// deployment settings of the build.
const std::string& DefaultConfigText();

// url with the password of its user information replaced by asterisks; other text unchanged.
std::string MaskURLPassword(std::string_view url);

// The loaded configuration. It never changes after loading, so readers need no lock; the getters
// hand out references that stay valid while the configuration (held by its shared pointer) lives.
class ServerConfig {
 public:
  explicit ServerConfig(ConfigFile file) : file_(std::move(file)) {}

  const std::vector<MQTTServer>& GetMQTTServers() const { return file_.MQTTServers; }
  const std::vector<ImagServer>& GetImagServers() const { return file_.ImagServers; }
  const std::vector<UpgrServer>& GetUpgrServers() const { return file_.UpgrServers; }

  // GetURL of the first enabled upgrade server whose types equal the arguments without regard
  // to case; empty when none does.
  std::string GetUpgradeURL(std::string_view hwtype, std::string_view sftype) const;

  // Compact JSON of the configuration with every password masked, for the log.
  std::string String() const;

 private:
  const ConfigFile file_;
};

using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// Reads servers.json at path (writing the default over a missing or unparsable file), checks the
// server names and backfill flags and replaces "${id}" in topics and URLs by deviceID.
core::Result<ServerConfigPtr> LoadServerConfig(const std::string& path, std::string_view deviceID);

// A fault of servers.json text and its place: a member ("mqttServers[1].qos"), "line 3, column 7"
// for a syntax error, empty for the text as a whole.
struct ConfigFault {
  std::string place;
  std::string message;
};

struct ConfigTextCheck {
  std::optional<ConfigFile> file;  // when the text decodes; "${id}" replaced
  std::vector<ConfigFault> faults;
};

// servers.json text read as LoadServerConfig reads it, writing nothing: every fault the reading can
// tell apart (syntax, types, unknown members, names, backfill flags), and the configuration.
ConfigTextCheck CheckConfigText(std::string_view text, std::string_view deviceID);

// servers.json in configDir.
std::string ServersFilePath(const std::string& configDir);

// A file named in servers.json: a relative path is taken from configDir; empty stays empty.
std::string ConfigFilePath(const std::string& configDir, std::string_view path);

}  // namespace mqtt_reporter
