// The simulated local device services: what each answers, and the switches for failures.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "rtu_linux_modules/utils/jsonrpc2/server.h"

namespace devsim {

struct Settings {
  std::string netOk = "true";
  std::string netType = "有线";
  std::string imei = "868120000000001";
  std::string iccid = "89860000000000000001";
  std::string rssi = "25";
  std::string lat = "30.572800";
  std::string lon = "104.066800";
  std::string camerasHK = "1";  // sent as written: the real service answers texts
  std::string camerasDH = "0";
  std::chrono::milliseconds slow{0};  // before every answer
  std::set<std::string> rpcError;     // methods answered with a JSON-RPC error
  std::set<std::string> wrongTypes;   // methods answered with values of the wrong JSON type
};

// The code and message of a switched-on JSON-RPC error.
inline constexpr jsonrpc2::ErrCode kSimulatedErrorCode = -32000;
std::string SimulatedErrorMessage(const std::string& method);

// Photos are this size.
inline constexpr unsigned kPhotoWidth = 64;
inline constexpr unsigned kPhotoHeight = 48;

struct Service {
  std::string name;  // "net", "gps", "cam"
  int defaultPort = 0;
  jsonrpc2::MethodMap methods;
};

// The three services; settings must outlive the handlers.
std::vector<Service> MakeServices(const Settings& settings);

}  // namespace devsim
