// Typed calls to the RTU's local device services (JSON-RPC over HTTP on 127.0.0.1).
// Nothing here has a time limit of its own, retries or logs: callers bound the calls with their
// context and decide what a failure means.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/local_rpc/records.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"

namespace local_rpc {

inline constexpr int kNetworkPort = 7000;   // network and modem
inline constexpr int kPositionPort = 7002;  // GPS
inline constexpr int kCameraPort = 7003;    // cameras and photos

// Decodes a result's JSON into a record.
using ResultDecoder = std::function<core::Error(std::string_view raw)>;

// Calls method on http://127.0.0.1:<port>/rpc. A JSON-RPC error becomes an error with its message
// alone; the result goes through decode when one is given.
core::Error CallRPCResult(const core::ContextPtr& ctx, int port, std::string_view method,
                          const jsonrpc2::Value& params, const ResultDecoder& decode);

// The texts as the services wrote them, untrimmed.
struct NetworkInfo {
  std::string Status;
  std::string Type;
  std::string IMEI;
  std::string ICCID;
  std::string RSSI;
};
// "core.getNetStatus", then "core.getModemInfo"; the second is not made when the first fails.
core::Result<NetworkInfo> GetNetworkInfo(const core::ContextPtr& ctx);

core::Result<GpsPosition> GetGpsPosition(const core::ContextPtr& ctx);

struct CameraCount {
  int HK = 0;
  int DH = 0;
};
// A count text that holds no decimal integer counts as 0.
core::Result<CameraCount> GetCameraCount(const core::ContextPtr& ctx);

// The camera service writes the JPEG to path.
core::Result<TakePhotoResult> TakePhoto(const core::ContextPtr& ctx, const std::string& path);

// A count text as the camera service sends it: surrounding blanks ignored, 0 unless an integer.
int ParseCount(std::string_view text);

}  // namespace local_rpc
