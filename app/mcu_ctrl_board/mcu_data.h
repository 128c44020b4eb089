// The board's data report and the latest one received.
#pragma once

#include <cstdint>
#include <string>

namespace mcu_ctrl_board {

// The `ext` object of a "data" message; every field a JSON text except Rcnt.
struct MCUData {
  std::string Dver, Proj, Blver, Bltime, Dtype, Vtype, TT, TS, TPS, LPS, RPS, BatStatus, Lamp, Upds, Dnds, Hrt, Hs,
      Collt, Htim, Hst, Tph, Tpl, Shake, ShakeSec, GPS, Ds, Ah, At, Imei, Iccid, Stamp, Lng, Lat;
  int32_t Rcnt = 0;
  std::string Current, CurrentHeat, Vbat, FuseVoltage, DatF, St, Et, Csq, Ws;
};

// A copy of the latest accepted report (all empty before the first).
MCUData GetMCUData();
// Replaces the latest report whole.
void setLatestMCUData(MCUData data);

}  // namespace mcu_ctrl_board
