#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/mqtt_reporter/config/config.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

// Go's decoding rules: null leaves a field as it was, a later duplicate key wins, and the
// first type error is reported after the whole object was seen.
using rawjson::IsNull;

core::Error decodeQos(std::string_view raw, uint8_t& out, const std::string& what) {
  if (IsNull(raw)) return {};
  auto kind = rawjson::KindOf(raw);
  if (!kind) return kind.error();
  if (*kind != rawjson::Kind::Number) {
    return core::Errorf("json: cannot unmarshal {} into {} of type uint8", rawjson::KindName(*kind), what);
  }
  auto v = rawjson::DecodeUint64(raw, what);
  if (!v || *v > 255) {
    return core::Errorf("json: cannot unmarshal number {} into {} of type uint8", core::TrimSpace(raw), what);
  }
  out = static_cast<uint8_t>(*v);
  return {};
}


// Where a member sits in the file ("mqttServers[0].topics"), and the unknown members and errors
// met so far.
struct Place {
  std::string path;
  std::vector<std::string>* unknown;
  std::vector<MemberError>* errors;

  Place In(std::string_view key) const {
    return {path.empty() ? std::string(key) : path + "." + std::string(key), unknown, errors};
  }
  Place At(size_t i) const { return {path + "[" + std::to_string(i) + "]", unknown, errors}; }
  // A member that no field takes: noted, never an error.
  core::Error Unknown(const rawjson::Member& m) const {
    if (unknown) unknown->push_back(In(m.key).path);
    return {};
  }
  // err, noted at this place unless a member inside it was noted with it already.
  core::Error Note(core::Error err) const {
    if (err && errors && std::ranges::none_of(*errors, [&](const MemberError& e) { return core::Is(e.err, err); })) {
      errors->push_back({path, err});
    }
    return err;
  }
};

// An object whose members' errors are noted each at its member's place.
template <typename Assign>
core::Error decodeObjectAt(std::string_view raw, std::string_view what, std::string_view type, const Place& place,
                           Assign assign) {
  return place.Note(rawjson::DecodeObject(raw, what, type,
                                          [&](const rawjson::Member& m) { return place.In(m.key).Note(assign(m)); }));
}

// A list of objects; null keeps the list, an element that is null stays zero-valued.
template <typename T, typename DecodeElem>
core::Error decodeList(std::string_view raw, std::vector<T>& out, const std::string& what, std::string_view elemType,
                       const Place& place, DecodeElem decodeElem) {
  if (IsNull(raw)) return {};
  auto elems = rawjson::ArrayElements(raw, what, "[]" + std::string(elemType));
  if (!elems) return elems.error();
  std::vector<T> list(elems->size());
  core::Error first;
  for (size_t i = 0; i < list.size(); ++i) {
    const Place elem = place.At(i);
    core::Error err = decodeObjectAt((*elems)[i], what, elemType, elem,
                                     [&](const rawjson::Member& m) { return decodeElem(m, list[i], elem); });
    if (err && !first) first = err;
  }
  out = std::move(list);
  return first;
}

bool is(const rawjson::Member& m, std::string_view key) { return core::EqualFold(m.key, key); }

core::Error decodeTopics(std::string_view raw, Topics& t, const std::string& what, const Place& place) {
  return decodeObjectAt(raw, what, "Topics", place, [&](const rawjson::Member& m) -> core::Error {
    if (is(m, "pub")) return rawjson::DecodeStringField(m.raw, t.Pub, what + ".pub");
    if (is(m, "sub")) return rawjson::DecodeStringField(m.raw, t.Sub, what + ".sub");
    if (is(m, "offline")) return rawjson::DecodeStringField(m.raw, t.Offline, what + ".offline");
    return place.Unknown(m);
  });
}

core::Error decodeStrings(std::string_view raw, std::vector<std::string>& out, const std::string& what) {
  if (IsNull(raw)) return {};
  auto elems = rawjson::ArrayElements(raw, what, "[]string");
  if (!elems) return elems.error();
  std::vector<std::string> list(elems->size());
  core::Error first;
  for (size_t i = 0; i < list.size(); ++i) {
    core::Error err = rawjson::DecodeStringField((*elems)[i], list[i], what);
    if (err && !first) first = err;
  }
  out = std::move(list);
  return first;
}

core::Error decodeNumber(std::string_view raw, double& out, const std::string& what) {
  if (IsNull(raw)) return {};
  auto v = rawjson::DecodeDouble(raw, what);
  if (!v) return v.error();
  out = *v;
  return {};
}

// A number of seconds or messages; above (or, with orZero, at) 0 only.
core::Error decodePositive(std::string_view raw, double& out, const std::string& what, bool orZero) {
  double v = out;
  if (auto err = decodeNumber(raw, v, what)) return err;
  if (v < 0 || (v == 0 && !orZero)) {
    return core::Errorf("json: cannot unmarshal number {} into {}: must be {} 0", core::TrimSpace(raw), what,
                        orZero ? "at least" : "above");
  }
  out = v;
  return {};
}

// Past its types, a back-off must also make sense: a wait that never grows past zero would let a
// fleet hammer its broker.
core::Error decodeReconnect(std::string_view raw, std::optional<Reconnect>& r, const std::string& what,
                            const Place& place) {
  if (IsNull(raw)) return {};
  Reconnect v = r.value_or(Reconnect{});
  auto err = decodeObjectAt(raw, what, "Reconnect", place, [&](const rawjson::Member& m) -> core::Error {
    if (is(m, "minDelay")) return decodeNumber(m.raw, v.MinDelay, what + ".minDelay");
    if (is(m, "maxDelay")) return decodeNumber(m.raw, v.MaxDelay, what + ".maxDelay");
    if (is(m, "jitter")) return rawjson::DecodeBoolField(m.raw, v.Jitter, what + ".jitter");
    return place.Unknown(m);
  });
  if (err) return err;
  if (!(v.MinDelay > 0) || v.MinDelay > kMaxReconnectDelay) {
    return core::Errorf("json: invalid value {} for {}.minDelay: must be above 0 and at most {} seconds", v.MinDelay,
                        what, kMaxReconnectDelay);
  }
  if (v.MaxDelay < v.MinDelay || v.MaxDelay > kMaxReconnectDelay) {
    return core::Errorf("json: invalid value {} for {}.maxDelay: must be at least minDelay ({}) and at most {} seconds",
                        v.MaxDelay, what, v.MinDelay, kMaxReconnectDelay);
  }
  r = v;
  return {};
}

core::Error decodeReplay(std::string_view raw, std::optional<ReplayPacing>& out, const std::string& what,
                         const Place& place) {
  if (IsNull(raw)) return {};
  ReplayPacing r = out.value_or(ReplayPacing{});
  auto err = decodeObjectAt(raw, what, "ReplayPacing", place, [&](const rawjson::Member& m) -> core::Error {
    if (is(m, "startDelayMax")) return decodePositive(m.raw, r.StartDelayMax, what + ".startDelayMax", true);
    if (is(m, "rate")) return decodePositive(m.raw, r.Rate, what + ".rate", false);
    return place.Unknown(m);
  });
  if (err) return err;
  out = r;
  return {};
}

core::Error decodeMQTTServer(const rawjson::Member& m, MQTTServer& s, const Place& place) {
  const std::string p = "field ConfigFile.mqttServers.";
  if (is(m, "enable")) return rawjson::DecodeBoolField(m.raw, s.Enable, p + "enable");
  if (is(m, "name")) return rawjson::DecodeStringField(m.raw, s.Name, p + "name");
  if (is(m, "protocol")) return rawjson::DecodeStringField(m.raw, s.Protocol, p + "protocol");
  if (is(m, "dataBackfill")) return rawjson::DecodeBoolField(m.raw, s.DataBackfill, p + "dataBackfill");
  if (is(m, "brokerAddress")) return rawjson::DecodeStringField(m.raw, s.BrokerAddress, p + "brokerAddress");
  if (is(m, "qos")) return decodeQos(m.raw, s.Qos, p + "qos");
  if (is(m, "username")) return rawjson::DecodeStringField(m.raw, s.Username, p + "username");
  if (is(m, "password")) return rawjson::DecodeStringField(m.raw, s.Password, p + "password");
  if (is(m, "topics")) return decodeTopics(m.raw, s.Topics, p + "topics", place.In(m.key));
  if (is(m, "caFile")) return rawjson::DecodeStringField(m.raw, s.CAFile, p + "caFile");
  if (is(m, "certFile")) return rawjson::DecodeStringField(m.raw, s.CertFile, p + "certFile");
  if (is(m, "keyFile")) return rawjson::DecodeStringField(m.raw, s.KeyFile, p + "keyFile");
  if (is(m, "brokerAddresses")) return decodeStrings(m.raw, s.BrokerAddresses, p + "brokerAddresses");
  if (is(m, "reconnect")) return decodeReconnect(m.raw, s.Reconnect, p + "reconnect", place.In(m.key));
  if (is(m, "replay")) return decodeReplay(m.raw, s.Replay, p + "replay", place.In(m.key));
  return place.Unknown(m);
}

core::Error decodeImagServer(const rawjson::Member& m, ImagServer& s, const Place& place) {
  const std::string p = "field ConfigFile.imagServers.";
  if (is(m, "enable")) return rawjson::DecodeBoolField(m.raw, s.Enable, p + "enable");
  if (is(m, "name")) return rawjson::DecodeStringField(m.raw, s.Name, p + "name");
  if (is(m, "imagBackfill")) return rawjson::DecodeBoolField(m.raw, s.ImagBackfill, p + "imagBackfill");
  if (is(m, "putUrl")) return rawjson::DecodeStringField(m.raw, s.PutURL, p + "putUrl");
  return place.Unknown(m);
}

core::Error decodeUpgrServer(const rawjson::Member& m, UpgrServer& s, const Place& place) {
  const std::string p = "field ConfigFile.upgrServers.";
  if (is(m, "enable")) return rawjson::DecodeBoolField(m.raw, s.Enable, p + "enable");
  if (is(m, "hwtype")) return rawjson::DecodeStringField(m.raw, s.HWType, p + "hwtype");
  if (is(m, "sftype")) return rawjson::DecodeStringField(m.raw, s.SFType, p + "sftype");
  if (is(m, "getUrl")) return rawjson::DecodeStringField(m.raw, s.GetURL, p + "getUrl");
  return place.Unknown(m);
}

}  // namespace

core::Result<ConfigFile> DecodeConfigFile(std::string_view text, std::vector<std::string>* unknown,
                                          std::vector<MemberError>* errors) {
  auto kind = rawjson::KindOf(text);
  if (!kind) return kind.error();
  // null would decode to an empty configuration; it is no configuration at all.
  if (*kind != rawjson::Kind::Object) {
    return core::Errorf("json: cannot unmarshal {} into value of type ConfigFile", rawjson::KindName(*kind));
  }
  ConfigFile cfg;
  const Place top{"", unknown, errors};
  auto err = decodeObjectAt(text, "value", "ConfigFile", top, [&](const rawjson::Member& m) -> core::Error {
    if (is(m, "mqttServers")) {
      return decodeList(m.raw, cfg.MQTTServers, "field ConfigFile.mqttServers", "MQTTServer", top.In(m.key), decodeMQTTServer);
    }
    if (is(m, "imagServers")) {
      return decodeList(m.raw, cfg.ImagServers, "field ConfigFile.imagServers", "ImagServer", top.In(m.key), decodeImagServer);
    }
    if (is(m, "upgrServers")) {
      return decodeList(m.raw, cfg.UpgrServers, "field ConfigFile.upgrServers", "UpgrServer", top.In(m.key), decodeUpgrServer);
    }
    return top.Unknown(m);
  });
  if (err) return err;
  return cfg;
}

}  // namespace mqtt_reporter
