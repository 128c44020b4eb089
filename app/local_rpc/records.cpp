#include "app/local_rpc/records.h"

#include <fmt/format.h>

#include <initializer_list>
#include <variant>

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace local_rpc {

namespace {

using Target = std::variant<std::string*, double*, uint64_t*, TakePhotoResult*>;

struct Field {
  std::string_view key;
  Target target;
};

template <typename T>
core::Error assign(core::Result<T> v, T& out) {
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

core::Error decodeInto(std::string_view raw, const std::string& what, const Target& target) {
  struct Visitor {
    std::string_view raw, what;
    core::Error operator()(std::string* s) const { return assign(rawjson::DecodeString(raw, what), *s); }
    core::Error operator()(double* d) const { return assign(rawjson::DecodeDouble(raw, what), *d); }
    core::Error operator()(uint64_t* u) const { return assign(rawjson::DecodeUint64(raw, what), *u); }
    core::Error operator()(TakePhotoResult* r) const { return Decode(raw, *r); }
  };
  return std::visit(Visitor{raw, what}, target);
}

// Members in input order, keys matched without regard to case; like the platform's decoder,
// a type error does not stop the rest, and the first one is returned.
core::Error decodeFields(std::string_view raw, std::string_view type, std::initializer_list<Field> fields) {
  auto members = rawjson::ObjectMembers(raw, "value", fmt::format("local_rpc.{}", type));
  if (!members) return members.error();
  core::Error first;
  for (const auto& m : *members) {
    if (rawjson::IsNull(m.raw)) continue;
    for (const auto& f : fields) {
      if (!core::EqualFold(m.key, f.key)) continue;
      auto err = decodeInto(m.raw, fmt::format("field {}.{}", type, f.key), f.target);
      if (err && !first) first = err;
      break;
    }
  }
  return first;
}

}  // namespace

core::Error Decode(std::string_view raw, NetStatus& out) {
  return decodeFields(raw, "NetStatus", {{"net_ok", &out.Status}, {"net_type", &out.Type}});
}

core::Error Decode(std::string_view raw, ModemInfo& out) {
  return decodeFields(raw, "ModemInfo", {{"imei", &out.IMEI}, {"iccid", &out.ICCID}, {"rssi", &out.RSSI}});
}

core::Error Decode(std::string_view raw, GpsPosition& out) {
  return decodeFields(raw, "GpsPosition", {{"lat", &out.Lat}, {"lon", &out.Lon}});
}

core::Error Decode(std::string_view raw, TakePhotoResult& out) {
  return decodeFields(raw, "TakePhotoResult",
                      {{"CamModelName", &out.CamModelName},
                       {"CamSerialNum", &out.CamSerialNum},
                       {"ImgExposureTime", &out.ImgExposureTime},
                       {"ImgWidth", &out.ImgWidth},
                       {"ImgHeight", &out.ImgHeight}});
}

core::Error DecodeMarked(std::string_view raw, TakePhotoResult& out) {
  return decodeFields(raw, "takePhotoReply", {{"mark", &out}});
}

}  // namespace local_rpc
