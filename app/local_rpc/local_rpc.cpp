#include "app/local_rpc/local_rpc.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/jsonrpc2/client.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace local_rpc {

namespace {

template <typename T>
ResultDecoder into(T& record) {
  return [&record](std::string_view raw) { return Decode(raw, record); };
}

core::Result<int> cameraCount(const core::ContextPtr& ctx, const char* type) {
  std::string text;
  auto err = CallRPCResult(ctx, kCameraPort, "core.getSupportedCameraCount", nlohmann::ordered_json{{"type", type}},
                           [&text](std::string_view raw) -> core::Error {
                             auto v = rawjson::DecodeString(raw);
                             if (!v) return v.error();
                             text = std::move(*v);
                             return {};
                           });
  if (err) return err;
  return ParseCount(text);
}

}  // namespace

core::Error CallRPCResult(const core::ContextPtr& ctx, int port, std::string_view method,
                          const jsonrpc2::Value& params, const ResultDecoder& decode) {
  auto client = jsonrpc2::NewRPCClient(fmt::format("http://127.0.0.1:{}/rpc", port));
  if (!client) return client.error();
  auto response = (*client)->Call(ctx, method, params);
  if (!response) return response.error();
  if (response->Error) return core::Error::New(response->Error->Message);
  if (decode) return decode(response->Result.text);
  return {};
}

core::Result<NetworkInfo> GetNetworkInfo(const core::ContextPtr& ctx) {
  NetStatus status;
  if (auto err = CallRPCResult(ctx, kNetworkPort, "core.getNetStatus", {}, into(status))) return err;
  ModemInfo modem;
  if (auto err = CallRPCResult(ctx, kNetworkPort, "core.getModemInfo", {}, into(modem))) return err;
  return NetworkInfo{status.Status, status.Type, modem.IMEI, modem.ICCID, modem.RSSI};
}

core::Result<GpsPosition> GetGpsPosition(const core::ContextPtr& ctx) {
  GpsPosition pos;
  if (auto err = CallRPCResult(ctx, kPositionPort, "core.getPositionInfo", {}, into(pos))) return err;
  return pos;
}

core::Result<CameraCount> GetCameraCount(const core::ContextPtr& ctx) {
  auto hk = cameraCount(ctx, "hk");
  if (!hk) return hk.error();
  auto dh = cameraCount(ctx, "dh");
  if (!dh) return dh.error();
  return CameraCount{*hk, *dh};
}

core::Result<TakePhotoResult> TakePhoto(const core::ContextPtr& ctx, const std::string& path) {
  TakePhotoResult result;
  auto err = CallRPCResult(ctx, kCameraPort, "core.takePhoto",
                           nlohmann::ordered_json{{"format", "jpg"}, {"timeoutMs", "300"}, {"outFilename", path}},
                           [&result](std::string_view raw) { return DecodeMarked(raw, result); });
  if (err) return err;
  return result;
}

int ParseCount(std::string_view text) {
  text = core::TrimSpace(text);
  bool plus = text.starts_with('+');  // a sign either way, as the usual integer reading allows
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text[0] == '-')) return 0;
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

}  // namespace local_rpc
