#include <string>

#include "app/mcu_ctrl_board/mcu_data.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

namespace {

struct TextField {
  const char* key;
  std::string MCUData::*field;
};

constexpr TextField kTextFields[] = {
    {"dver", &MCUData::Dver},           {"proj", &MCUData::Proj},
    {"blver", &MCUData::Blver},         {"bltime", &MCUData::Bltime},
    {"dtype", &MCUData::Dtype},         {"vtype", &MCUData::Vtype},
    {"tt", &MCUData::TT},               {"ts", &MCUData::TS},
    {"tps", &MCUData::TPS},             {"lps", &MCUData::LPS},
    {"rps", &MCUData::RPS},             {"batStatus", &MCUData::BatStatus},
    {"lamp", &MCUData::Lamp},           {"upds", &MCUData::Upds},
    {"dnds", &MCUData::Dnds},           {"hrt", &MCUData::Hrt},
    {"hs", &MCUData::Hs},               {"collt", &MCUData::Collt},
    {"htim", &MCUData::Htim},           {"hst", &MCUData::Hst},
    {"tph", &MCUData::Tph},             {"tpl", &MCUData::Tpl},
    {"shake", &MCUData::Shake},         {"shake_sec", &MCUData::ShakeSec},
    {"gps", &MCUData::GPS},             {"ds", &MCUData::Ds},
    {"ah", &MCUData::Ah},               {"at", &MCUData::At},
    {"imei", &MCUData::Imei},           {"iccid", &MCUData::Iccid},
    {"stamp", &MCUData::Stamp},         {"lng", &MCUData::Lng},
    {"lat", &MCUData::Lat},             {"current", &MCUData::Current},
    {"current_heat", &MCUData::CurrentHeat}, {"vbat", &MCUData::Vbat},
    {"fuse_voltage", &MCUData::FuseVoltage}, {"dat_f", &MCUData::DatF},
    {"st", &MCUData::St},               {"et", &MCUData::Et},
    {"csq", &MCUData::Csq},             {"ws", &MCUData::Ws},
};

}  // namespace

core::Result<MCUData> decodeMCUData(std::string_view raw) {
  auto members = rawjson::ObjectMembers(raw, "field .ext", "mcu_ctrl_board.MCUData");
  if (!members) return members.error();
  return decodeMCUData(*members);
}

core::Result<MCUData> decodeMCUData(const std::vector<rawjson::Member>& ext) {
  MCUData d;
  for (const auto& f : kTextFields) {
    if (const auto* m = rawjson::Find(ext, f.key)) {
      auto v = rawjson::DecodeString(m->raw, std::string("field MCUData.") + f.key);
      if (!v) return v.error();
      d.*f.field = std::move(*v);
    }
  }
  if (const auto* m = rawjson::Find(ext, "rcnt")) {
    auto v = rawjson::DecodeInt32(m->raw, "field MCUData.rcnt");
    if (!v) return v.error();
    d.Rcnt = *v;
  }
  return d;
}

}  // namespace mcu_ctrl_board
