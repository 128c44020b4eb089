#include "tools/devsim/services.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "app/utils/files.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"
#include "tools/devsim/jpeg.h"

namespace devsim {

namespace {

using jsonrpc2::Request;
using jsonrpc2::Response;
using Json = nlohmann::ordered_json;

// A failure of the call itself, answered as a JSON-RPC error.
struct Refusal {
  jsonrpc2::ErrCode code;
  std::string message;
};

using Producer = std::function<std::variant<Json, Refusal>(const Request&, bool wrongTypes)>;

// The common steps of every method: the delay, the switched-on error, then the answer.
jsonrpc2::MethodHandler answer(const Settings& s, const std::string& method, Producer produce) {
  return [&s, method, produce = std::move(produce)](core::ContextPtr ctx, const Request& req) -> std::optional<Response> {
    if (s.slow.count() > 0) core::SleepFor(ctx, s.slow);
    if (s.rpcError.count(method)) return jsonrpc2::BuildError(req, kSimulatedErrorCode, SimulatedErrorMessage(method));
    auto out = produce(req, s.wrongTypes.count(method) > 0);
    if (auto* r = std::get_if<Refusal>(&out)) return jsonrpc2::BuildError(req, r->code, r->message);
    return jsonrpc2::BuildResponse(req, std::get<Json>(std::move(out)), {});
  };
}

// The named text member of the request's params; empty when absent.
core::Result<std::string> paramText(const Request& req, std::string_view key) {
  // The members point into the text: it must outlive them.
  std::string_view params = req.Params.empty() ? std::string_view("null") : std::string_view(req.Params.text);
  auto members = rawjson::ObjectMembers(params);
  if (!members) return members.error();
  const rawjson::Member* m = rawjson::Find(*members, key);
  if (m == nullptr) return std::string();
  return rawjson::DecodeString(m->raw, fmt::format("field {}", key));
}

// A text as a JSON number (0 when it holds none), for the wrong-type answers.
Json asNumber(const std::string& text) {
  std::string_view t = core::TrimSpace(text);
  const char* end = t.data() + t.size();
  long long n = 0;
  if (auto r = std::from_chars(t.data(), end, n); r.ec == std::errc() && r.ptr == end) return n;
  double d = 0;
  if (auto r = std::from_chars(t.data(), end, d); r.ec == std::errc() && r.ptr == end) return d;
  return 0;
}

Refusal invalidParams(const std::string& why) { return Refusal{jsonrpc2::CodeInvalidParams, why}; }

std::variant<Json, Refusal> takePhoto(const Request& req, bool wrongTypes) {
  auto path = paramText(req, "outFilename");
  if (!path) return invalidParams(path.error().Message());
  if (path->empty() || !path->starts_with('/')) return invalidParams("outFilename must be an absolute path");
  if (auto err = utils::WriteFileAtomic(*path, MakeJPEG(kPhotoWidth, kPhotoHeight))) {
    return Refusal{jsonrpc2::CodeInternalError, fmt::format("write photo: {}", err)};
  }
  Json width = kPhotoWidth;
  if (wrongTypes) width = std::to_string(kPhotoWidth);
  return Json{{"mark",
               {{"CamModelName", "SIM-CAM-1"},
                {"CamSerialNum", "SIM0000001"},
                {"ImgExposureTime", 12.5},
                {"ImgWidth", width},
                {"ImgHeight", kPhotoHeight}}}};
}

}  // namespace

std::string SimulatedErrorMessage(const std::string& method) { return fmt::format("{} failed (simulated)", method); }

std::vector<Service> MakeServices(const Settings& s) {
  std::vector<Service> out;
  out.push_back(Service{"net", 7000, {}});
  out.back().methods = {
      {"core.getNetStatus", answer(s, "core.getNetStatus",
                                   [&s](const Request&, bool wrong) -> std::variant<Json, Refusal> {
                                     if (wrong) return Json{{"net_ok", true}, {"net_type", s.netType}};
                                     return Json{{"net_ok", s.netOk}, {"net_type", s.netType}};
                                   })},
      {"core.getModemInfo", answer(s, "core.getModemInfo",
                                   [&s](const Request&, bool wrong) -> std::variant<Json, Refusal> {
                                     Json imei = s.imei;
                                     if (wrong) imei = asNumber(s.imei);
                                     return Json{{"imei", imei}, {"iccid", s.iccid}, {"rssi", s.rssi}};
                                   })},
  };
  out.push_back(Service{"gps", 7002, {}});
  out.back().methods = {
      {"core.getPositionInfo", answer(s, "core.getPositionInfo",
                                      [&s](const Request&, bool wrong) -> std::variant<Json, Refusal> {
                                        if (wrong) return Json{{"lat", asNumber(s.lat)}, {"lon", s.lon}};
                                        return Json{{"lat", s.lat}, {"lon", s.lon}};
                                      })},
  };
  out.push_back(Service{"cam", 7003, {}});
  out.back().methods = {
      {"core.getSupportedCameraCount",
       answer(s, "core.getSupportedCameraCount",
              [&s](const Request& req, bool wrong) -> std::variant<Json, Refusal> {
                auto type = paramText(req, "type");
                if (!type) return invalidParams(type.error().Message());
                const std::string* count = *type == "hk" ? &s.camerasHK : *type == "dh" ? &s.camerasDH : nullptr;
                if (count == nullptr) return invalidParams(fmt::format("unknown camera type {}", core::Quote(*type)));
                if (wrong) return asNumber(*count);
                return Json(*count);
              })},
      {"core.takePhoto", answer(s, "core.takePhoto", takePhoto)},
  };
  return out;
}

}  // namespace devsim
