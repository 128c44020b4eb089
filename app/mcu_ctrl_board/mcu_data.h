// The board's data report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

// The `ext` object of a "data" message; every field a JSON text except Rcnt.
struct MCUData {
  std::string Dver, Proj, Blver, Bltime, Dtype, Vtype, TT, TS, TPS, LPS, RPS, BatStatus, Lamp, Upds, Dnds, Hrt, Hs,
      Collt, Htim, Hst, Tph, Tpl, Shake, ShakeSec, GPS, Ds, Ah, At, Imei, Iccid, Stamp, Lng, Lat;
  int32_t Rcnt = 0;
  std::string Current, CurrentHeat, Vbat, FuseVoltage, DatF, St, Et, Csq, Ws;
};

// The `ext` object of a report; keys without regard to case, a value of the wrong JSON type fails.
core::Result<MCUData> decodeMCUData(std::string_view raw);
// The same from the object's members, already found.
core::Result<MCUData> decodeMCUData(const std::vector<rawjson::Member>& ext);

}  // namespace mcu_ctrl_board
