#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/mqtt_reporter/config/config.h"

#ifndef ZELVO_MQTT_BROKER_URL
#error "the deployment settings come from the build (app/mqtt_reporter/CMakeLists.txt)"
#endif

namespace mqtt_reporter {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes every byte but the unreserved ones (and those in keep).
std::string escape(std::string_view s, std::string_view keep = "") {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// ftp://user:password@host:21 of the deployment's file server.
std::string ftpRoot() {
  return fmt::format("ftp://{}:{}@{}:21", escape(ZELVO_FTP_USERNAME), escape(ZELVO_FTP_PASSWORD), ZELVO_FTP_HOST);
}

// The upgrade directory as a path prefix: leading slash, no trailing one.
std::string upgradeDir() {
  std::string dir = escape(ZELVO_UPGRADE_DIR, "/");
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && dir.front() != '/') dir.insert(0, "/");
  return dir + "/vur-manual-upgrade/";
}

std::string buildDefault() {
  using nlohmann::ordered_json;
  ordered_json mqtt = {
      {"enable", true},
      {"name", "ZELVO-MQTT-SERVER"},
      {"protocol", "zelvo-private"},
      {"dataBackfill", true},
      {"brokerAddress", ZELVO_MQTT_BROKER_URL},
      {"username", ZELVO_MQTT_USERNAME},
      {"password", ZELVO_MQTT_PASSWORD},
      {"qos", 1},
      {"topics",
       {{"pub", "/zelvo/vur/pub/${id}"}, {"sub", "/zelvo/vur/sub/${id}"}, {"offline", "/zelvo/vur/offline/${id}"}}},
  };
  ordered_json imag = {
      {"enable", true},
      {"name", "ZELVO-VUR-IMG-FTP-SERVER"},
      {"imagBackfill", true},
      {"putUrl", ftpRoot() + "/${id}"},
  };
  ordered_json upgr = ordered_json::array();
  for (auto [hw, file] : {std::pair{"mcu", "MCUUpgrade.rbl"}, {"hmi", "HMIUpgrade.zip"}, {"rtu", "RTUUpgrade.tgz"}}) {
    upgr.push_back({{"enable", true}, {"hwtype", hw}, {"sftype", "vur"}, {"getUrl", ftpRoot() + upgradeDir() + file}});
  }
  ordered_json cfg = {
      {"mqttServers", ordered_json::array({mqtt})},
      {"imagServers", ordered_json::array({imag})},
      {"upgrServers", upgr},
  };
  return cfg.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

const std::string& DefaultConfigText() {
  static const std::string text = buildDefault();
  return text;
}

}  // namespace mqtt_reporter
