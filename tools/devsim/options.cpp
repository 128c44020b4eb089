#include "tools/devsim/options.h"

#include <fmt/format.h>

#include <charconv>

#include "rtu_linux_modules/baseapp/args.h"
#include "rtu_linux_modules/core/text.h"

namespace devsim {

namespace {

constexpr const char* kAbout =
    "Simulated local device services of the RTU: JSON-RPC 2.0 over HTTP POST on 127.0.0.1, path /rpc.\n"
    "  net (7000): core.getNetStatus, core.getModemInfo\n"
    "  gps (7002): core.getPositionInfo\n"
    "  cam (7003): core.getSupportedCameraCount, core.takePhoto (writes a JPEG to outFilename)\n"
    "Prints \"ready\" once every service listens; ends on SIGTERM or SIGINT.\n\n";

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    auto item = core::TrimSpace(std::string_view(s).substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

bool parseInt(const std::string& s, int lo, int hi, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
}

// A service by its name or its usual port.
std::string serviceName(const std::string& s) {
  if (s == "net" || s == "7000") return "net";
  if (s == "gps" || s == "7002") return "gps";
  if (s == "cam" || s == "7003") return "cam";
  return "";
}

}  // namespace

ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args, Options& out,
                          std::string& text) {
  Settings& s = out.settings;
  std::string netPort, gpsPort, camPort, down, slow, rpcError, wrongTypes, logLevel;
  baseapp::FlagSet fs(program);
  fs.String("net-port", &netPort, "7000", "port of the network and modem service");
  fs.String("gps-port", &gpsPort, "7002", "port of the position service");
  fs.String("cam-port", &camPort, "7003", "port of the camera service");
  fs.String("down", &down, "", "services not started, by name or usual port: net,gps,cam or 7000,7002,7003");
  fs.String("slow-ms", &slow, "0", "delay before every answer, in milliseconds");
  fs.String("rpc-error", &rpcError, "", "methods answered with a JSON-RPC error (comma-separated)");
  fs.String("wrong-types", &wrongTypes, "", "methods answered with a value of the wrong JSON type (comma-separated)");
  fs.String("net-ok", &s.netOk, s.netOk, "net_ok of core.getNetStatus");
  fs.String("net-type", &s.netType, s.netType, "net_type of core.getNetStatus");
  fs.String("imei", &s.imei, s.imei, "imei of core.getModemInfo");
  fs.String("iccid", &s.iccid, s.iccid, "iccid of core.getModemInfo");
  fs.String("rssi", &s.rssi, s.rssi, "rssi of core.getModemInfo");
  fs.String("lat", &s.lat, s.lat, "lat of core.getPositionInfo");
  fs.String("lon", &s.lon, s.lon, "lon of core.getPositionInfo");
  fs.String("cameras-hk", &s.camerasHK, s.camerasHK, "count text of \"hk\" cameras");
  fs.String("cameras-dh", &s.camerasDH, s.camerasDH, "count text of \"dh\" cameras");
  fs.String("log-level", &logLevel, "warning", "level of the request log on stderr (trace shows every payload)");

  auto outcome = fs.Parse(args, text);
  if (outcome != baseapp::FlagSet::Outcome::Ok) {
    text = outcome == baseapp::FlagSet::Outcome::Help ? kAbout + text : text;
    return outcome == baseapp::FlagSet::Outcome::Help ? ParseOutcome::Help : ParseOutcome::Error;
  }
  auto fail = [&](const std::string& why) {
    text = why + "\n" + fs.Usage();
    return ParseOutcome::Error;
  };
  if (!fs.Args().empty()) return fail(fmt::format("unexpected argument {}", core::Quote(fs.Args().front())));
  for (auto [name, value] : {std::pair{"net", &netPort}, {"gps", &gpsPort}, {"cam", &camPort}}) {
    if (!parseInt(*value, 1, 65535, out.ports[name])) return fail(fmt::format("invalid port {}", core::Quote(*value)));
  }
  for (const auto& d : splitList(down)) {
    auto name = serviceName(d);
    if (name.empty()) return fail(fmt::format("unknown service {}", core::Quote(d)));
    out.down.insert(name);
  }
  int ms = 0;
  if (!parseInt(slow, 0, 24 * 3600 * 1000, ms)) return fail(fmt::format("invalid delay {}", core::Quote(slow)));
  s.slow = std::chrono::milliseconds(ms);
  for (const auto& m : splitList(rpcError)) s.rpcError.insert(m);
  for (const auto& m : splitList(wrongTypes)) s.wrongTypes.insert(m);
  out.logLevel = applog::LevelFromString(logLevel);
  return ParseOutcome::Ok;
}

}  // namespace devsim
