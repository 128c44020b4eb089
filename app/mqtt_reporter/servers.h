// What the reporter's parts share about the cloud: the loaded configuration, the device identity
// and one client per set-up MQTT server.
#pragma once

#include <map>
#include <string>

#include "app/mqtt_reporter/client.h"
#include "app/mqtt_reporter/config/config.h"

namespace mqtt_reporter {

inline constexpr const char* kProtocolZELVO = "zelvo-private";

// Filled while the reporter starts, read-only afterwards: readers need no lock.
struct Servers {
  ServerConfigPtr config;  // none until the reporter has started
  std::string deviceID;
  std::map<std::string, ClientPtr> clients;  // by trimmed server name

  // The client of server, or none when it was not set up.
  ClientPtr ClientOf(const MQTTServer& server) const {
    auto it = clients.find(server.Key());
    return it == clients.end() ? nullptr : it->second;
  }
};

}  // namespace mqtt_reporter
