// The records the local device services answer with, decoded leniently: missing keys stay
// empty, unknown keys are ignored, a value of the wrong JSON type fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtu_linux_modules/core/error.h"

namespace local_rpc {

// "core.getNetStatus"
struct NetStatus {
  std::string Status;  // "net_ok"
  std::string Type;    // "net_type"
};

// "core.getModemInfo"
struct ModemInfo {
  std::string IMEI;   // "imei"
  std::string ICCID;  // "iccid"
  std::string RSSI;   // "rssi"
};

// "core.getPositionInfo"
struct GpsPosition {
  std::string Lat;  // "lat"
  std::string Lon;  // "lon"
};

// "core.takePhoto", under the result's "mark"
struct TakePhotoResult {
  std::string CamModelName;
  std::string CamSerialNum;
  double ImgExposureTime = 0;
  uint64_t ImgWidth = 0;
  uint64_t ImgHeight = 0;

  friend bool operator==(const TakePhotoResult&, const TakePhotoResult&) = default;
};

// Each fills out from one JSON value; null leaves it as it is.
core::Error Decode(std::string_view raw, NetStatus& out);
core::Error Decode(std::string_view raw, ModemInfo& out);
core::Error Decode(std::string_view raw, GpsPosition& out);
core::Error Decode(std::string_view raw, TakePhotoResult& out);
// The object {"mark": TakePhotoResult}.
core::Error DecodeMarked(std::string_view raw, TakePhotoResult& out);

}  // namespace local_rpc
