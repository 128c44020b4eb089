#include "app/config_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/mqtt_reporter/client.h"
#include "app/mqtt_reporter/config/config.h"
#include "app/mqtt_reporter/servers.h"
#include "app/upgrade/signature.h"
#include "app/utils/files.h"
#include "app/utils/url.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/log_config.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/ftpclient/conn.h"

namespace app {

namespace {

using mqtt_reporter::ConfigFilePath;

// The address schemes the MQTT library connects with (it compares them case included).
constexpr std::string_view kBrokerSchemes[] = {"tcp", "mqtt", "ssl", "mqtts", "ws", "wss"};

// Only the device services know the identity; a stand-in of an IMEI's 15 digits takes its place in the URLs.
constexpr std::string_view kStandInID = "000000000000000";

// What the check found, written as it is found.
struct Findings {
  std::FILE* out;
  int faults = 0;

  void Fault(const std::string& file, std::string_view place, std::string_view what) {
    if (place.empty()) {
      fmt::print(out, "{}: {}\n", file, what);
    } else {
      fmt::print(out, "{}: {}: {}\n", file, place, what);
    }
    ++faults;
  }
  // What a start would do that is no fault.
  void Note(const std::string& file, std::string_view what) { fmt::print(out, "{}: {}\n", file, what); }
};

// Lines the INI reader skips without a word: neither a section, nor a key with "=", nor a comment.
void checkIniLines(const std::string& path, std::string_view text, Findings& f) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t n = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = core::TrimSpace(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    ++n;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[' ? line.find(']') != std::string_view::npos : line.find('=') != std::string_view::npos) {
      continue;
    }
    f.Fault(path, fmt::format("line {}", n),
            fmt::format("{} is not a [section], a key = value or a comment; a start ignores it", core::Quote(line)));
  }
}

void checkLogConfig(const baseapp::AppDirs& dirs, Findings& f) {
  const std::string path = baseapp::DefaultLogConfigPath(dirs);
  constexpr std::string_view kBuiltIn = "a start logs at trace level to the console only";
  auto text = utils::ReadFile(path);
  if (!text && core::IsNotExist(text.error())) {
    f.Note(path, "missing: a start writes it with the default logging settings");
    return;
  }
  if (!text) {
    f.Fault(path, "", fmt::format("{}; {}", text.error(), kBuiltIn));
    return;
  }
  checkIniLines(path, *text, f);
  auto section = applog::LoadLogSection(path, applog::LogConfig{});
  if (!section) {
    f.Fault(path, "", fmt::format("no [Log] section; {}", kBuiltIn));
    return;
  }
  for (const auto& note : section->notUnderstood) f.Fault(path, "", note);
}

// A URL's error text names the URL: never with its password.
std::string masked(const core::Error& err, const std::string& url) {
  std::string text = err.Message();
  if (auto at = text.find(url); at != std::string::npos) text.replace(at, url.size(), mqtt_reporter::MaskURLPassword(url));
  return text;
}

void checkBrokerURL(const std::string& file, const std::string& place, const std::string& url, Findings& f) {
  if (url.empty()) {
    f.Fault(file, place, "empty; a start makes no client for this server");
    return;
  }
  if (auto u = utils::ParseURL(url); !u) {
    f.Fault(file, place, masked(u.error(), url));
    return;
  }
  const bool known = std::ranges::any_of(
      kBrokerSchemes, [&](std::string_view s) { return url.starts_with(std::string(s) + "://"); });
  if (!known) {
    f.Fault(file, place,
            fmt::format("scheme {} is not supported (tcp, mqtt, ssl, mqtts, ws, wss); a start makes no client for "
                        "this server",
                        core::Quote(url.substr(0, url.find("://")))));
  }
}

// An ftp:// URL with a port; what names what the path must hold.
void checkFileServerURL(const std::string& file, const std::string& place, const std::string& url,
                        std::string_view what, Findings& f) {
  auto u = utils::ParseURL(url);
  if (!u) {
    f.Fault(file, place, masked(u.error(), url));
    return;
  }
  if (u->Scheme != "ftp") {
    f.Fault(file, place, fmt::format("scheme {} is not supported (only ftp)", core::Quote(u->Scheme)));
    return;
  }
  if (auto hp = ftpclient::SplitHostPort(u->Host); !hp) f.Fault(file, place, hp.error().Message());
  if (u->Path.empty()) f.Fault(file, place, fmt::format("no {} in the path", what));
}

void checkReadable(const std::string& file, const std::string& place, const std::string& path, Findings& f) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
    f.Fault(file, place, core::LastSysError("open " + path).Message());
  } else if (!S_ISREG(st.st_mode)) {
    f.Fault(file, place, path + ": not a regular file");
  }
}

// What a start does with each entry past its decoding: the addresses, the TLS files, the protocol.
void checkServerEntries(const baseapp::AppDirs& dirs, const std::string& file, const mqtt_reporter::ConfigFile& cfg,
                        Findings& f) {
  for (size_t i = 0; i < cfg.MQTTServers.size(); ++i) {
    const auto& s = cfg.MQTTServers[i];
    const std::string at = fmt::format("mqttServers[{}]", i);
    if (s.Protocol != mqtt_reporter::kProtocolZELVO) {
      f.Fault(file, at + ".protocol",
              fmt::format("{} is not supported (only {}); a start skips this server", core::Quote(s.Protocol),
                          core::Quote(mqtt_reporter::kProtocolZELVO)));
    }
    if (s.BrokerAddresses.empty()) checkBrokerURL(file, at + ".brokerAddress", s.BrokerAddress, f);
    for (size_t j = 0; j < s.BrokerAddresses.size(); ++j) {
      checkBrokerURL(file, fmt::format("{}.brokerAddresses[{}]", at, j), s.BrokerAddresses[j], f);
    }
    mqtt_reporter::ClientConfig cc;
    cc.Broker = s.BrokerAddress;
    cc.Brokers = s.BrokerAddresses;
    cc.CAFile = ConfigFilePath(dirs.config, s.CAFile);
    cc.CertFile = ConfigFilePath(dirs.config, s.CertFile);
    cc.KeyFile = ConfigFilePath(dirs.config, s.KeyFile);
    if (auto err = mqtt_reporter::CheckClientConfig(cc); err && !core::Is(err, mqtt_reporter::ErrBrokerEmpty)) {
      f.Fault(file, at, fmt::format("{}; a start makes no client for this server", err));
    }
    for (const auto& [key, path] : {std::pair{".caFile", &cc.CAFile}, std::pair{".certFile", &cc.CertFile},
                                    std::pair{".keyFile", &cc.KeyFile}}) {
      if (!path->empty()) checkReadable(file, at + key, *path, f);
    }
  }
  // Entries that are switched off are never read.
  for (size_t i = 0; i < cfg.ImagServers.size(); ++i) {
    if (cfg.ImagServers[i].Enable) {
      checkFileServerURL(file, fmt::format("imagServers[{}].putUrl", i), cfg.ImagServers[i].PutURL, "directory", f);
    }
  }
  for (size_t i = 0; i < cfg.UpgrServers.size(); ++i) {
    if (cfg.UpgrServers[i].Enable) {
      checkFileServerURL(file, fmt::format("upgrServers[{}].getUrl", i), cfg.UpgrServers[i].GetURL, "file", f);
    }
  }
}

void checkServers(const baseapp::AppDirs& dirs, Findings& f) {
  const std::string path = mqtt_reporter::ServersFilePath(dirs.config);
  std::string file = path;
  auto read = utils::ReadFile(path);
  std::string text;
  if (read) {
    text = std::move(*read);
  } else if (core::IsNotExist(read.error())) {
    f.Note(path, "missing: a start writes the built-in default and uses it");
    text = mqtt_reporter::DefaultConfigText();
    file += " (built-in default)";
  } else {
    f.Fault(path, "", fmt::format("{}; the MQTT reporter cannot start", read.error()));
    return;
  }
  auto check = mqtt_reporter::CheckConfigText(text, kStandInID);
  for (const auto& fault : check.faults) f.Fault(file, fault.place, fault.message);
  if (!check.file) {
    f.Note(file, "a start keeps this file as servers.json.broken-<time> and uses the built-in default");
    return;
  }
  checkServerEntries(dirs, file, *check.file, f);
}

// Without the key firmware goes unchecked, which a start allows; a key that does not load refuses
// every firmware.
void checkUpgradeKey(const baseapp::AppDirs& dirs, Findings& f) {
  const std::string path = upgrade::SigningKeyPath(dirs.config);
  if (!upgrade::SigningRequired(path)) {
    f.Note(path, "missing: firmware is installed without a signature check");
    return;
  }
  if (auto err = upgrade::CheckSigningKey(path)) {
    f.Fault(path, "", fmt::format("{}; every firmware would be refused", err));
  }
}

// One check per file a start reads, in the order it reads them; a new file's check goes here.
constexpr void (*kChecks[])(const baseapp::AppDirs&, Findings&) = {checkLogConfig, checkServers, checkUpgradeKey};

}  // namespace

int CheckConfig(const baseapp::AppDirs& dirs, std::FILE* out) {
  Findings f{out};
  for (auto check : kChecks) check(dirs, f);
  if (f.faults == 0) {
    fmt::print(out, "configuration OK: a start would run with exactly the configuration in {}\n", dirs.config);
    return 0;
  }
  fmt::print(out, "{} problem{} found: a start would not run with exactly the configuration in {}\n", f.faults,
             f.faults == 1 ? "" : "s", dirs.config);
  return 1;
}

}  // namespace app
