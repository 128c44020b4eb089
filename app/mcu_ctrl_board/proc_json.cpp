#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/local_rpc/local_rpc.h"
#include "app/mcu_ctrl_board/bridge.h"
#include "app/mcu_ctrl_board/framing/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/utils/device.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

namespace {

constexpr const char* kWiredNetwork = "有线";

// The members of a plain message that decide what it is.
struct MessageHead {
  std::string Uart, Cmd, Dtype;
};

core::Result<std::string> textMember(const std::vector<rawjson::Member>& members, std::string_view key,
                                     std::string_view what) {
  const auto* m = rawjson::Find(members, key);
  if (!m) return std::string();
  return rawjson::DecodeString(m->raw, what);
}

core::Result<MessageHead> decodeHead(const std::vector<rawjson::Member>& members) {
  MessageHead head;
  auto uart = textMember(members, "uart", "field .uart");
  if (!uart) return uart.error();
  head.Uart = std::move(*uart);
  auto cmd = textMember(members, "cmd", "field .cmd");
  if (!cmd) return cmd.error();
  head.Cmd = std::move(*cmd);
  if (const auto* ext = rawjson::Find(members, "ext")) {
    auto extMembers = rawjson::ObjectMembers(ext->raw, "field .ext", "struct");
    if (!extMembers) return extMembers.error();
    auto dtype = textMember(*extMembers, "dtype", "field .ext.dtype");
    if (!dtype) return dtype.error();
    head.Dtype = std::move(*dtype);
  }
  return head;
}

std::string now14() { return core::FormatLocalTime(std::chrono::system_clock::now(), "%Y%m%d%H%M%S"); }

}  // namespace

std::string MCUCtrlBoard::getSyncData() {
  // One deadline for all the queries: a query it cuts off counts as failed.
  auto [ctx, cancel] = core::WithTimeout(ctx_, kSyncDataDeadline);
  auto pos = local_rpc::GetGpsPosition(ctx);
  auto net = local_rpc::GetNetworkInfo(ctx);
  bool hasPhoto = workStates_.Has(WorkStateTakingPhoto);
  if (!hasPhoto) {
    auto cams = local_rpc::GetCameraCount(ctx);
    hasPhoto = cams && cams->HK + cams->DH > 0;
  }
  cancel();
  auto temp = utils::GetCPUTemperature();

  std::string lat = pos ? pos->Lat : "", lng = pos ? pos->Lon : "";
  local_rpc::NetworkInfo info = net ? *net : local_rpc::NetworkInfo{};
  char cpu[32];
  std::snprintf(cpu, sizeof cpu, "%.2f", temp ? *temp : 0.0);

  nlohmann::ordered_json ext{
      {"sim", info.ICCID.empty() ? "1" : "0"},
      {"proj", "vur-on-drevik"},
      {"gps", pos && !lat.empty() && !lng.empty() ? "1" : "0"},
      {"lat", lat},
      {"lng", lng},
      {"dver", extInfo_.Version},
      {"net", !net || core::EqualFold(core::TrimSpace(info.Status), "true") ? "0" : "1"},
      {"iccid", info.ICCID},
      {"datetime", now14()},
      {"csq", info.RSSI},
      {"imei", info.IMEI},
      {"photo_sta", hasPhoto ? "0" : "1"},
      {"link_sta", net && core::TrimSpace(info.Type) == kWiredNetwork ? "1" : "0"},
      {"cpu_tmp", temp ? std::string(cpu) : std::string("0.0")},
  };
  nlohmann::ordered_json sync{{"cmd", "synchronization"}, {"ext", std::move(ext)}};
  return sync.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> MCUCtrlBoard::processJson(std::string_view text, const utils::JsonHead& json) {
  auto head = decodeHead(json.members);
  if (!head) return errorToReply(head.error());
  if (head->Uart == "getinfo") return getSyncData();

  if (head->Cmd == "data" || head->Cmd == "warn") {
    if (text.find("system will update") != std::string_view::npos) {
      if (auto err = StartMCUUpgrade(baseapp::JoinPath(baseapp::VarDir(), "MCUUpgrade.rbl"))) {
        return errorToReply(err);
      }
      return std::string(MCU_START_UPGRADE_REPLY);
    }
    if (head->Cmd == "data") {
      if (head->Dtype != "3") {
        return errorToReply(core::Errorf("非测报灯控制板, 当前类型: {}, 请尽快检修处理", head->Dtype));
      }
      // A report that does not decode is still forwarded; it only does not become the latest.
      (void)parseMCUData(json);
    }
    auto data = mcu_ctrl_board::BoardData::FromHead(text, json);
    if (!data) return errorToReply(data.error());
    return errorToReply(WriteDataToMqtt(std::move(*data)));
  }
  if (head->Cmd == "takephoto") return errorToReply(RequestPhoto());
  return errorToReply(core::Errorf("未知的JSON报文: {}", head->Cmd));
}

}  // namespace mcu_ctrl_board
