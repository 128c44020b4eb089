#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/local_rpc/local_rpc.h"
#include "app/mcu_ctrl_board/board_data.h"
#include "app/mcu_ctrl_board/bridge.h"
#include "app/mcu_ctrl_board/framing/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/messages.h"
#include "app/mcu_ctrl_board/queues.h"
#include "app/mcu_ctrl_board/rpc2.h"
#include "app/mcu_ctrl_board/upgrades.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "app/utils/device.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

namespace {

constexpr const char* kWiredNetwork = "有线";

core::Result<std::string> textMember(const std::vector<rawjson::Member>& members, std::string_view key,
                                     std::string_view what) {
  const auto* m = rawjson::Find(members, key);
  if (!m) return std::string();
  return rawjson::DecodeString(m->raw, what);
}

// The members of a plain message that decide what it is, decoded once from its classification.
struct MessageHead {
  std::string Uart, Cmd, Dtype;
  std::string_view Ext;                    // the raw `ext` member; empty when absent
  std::vector<rawjson::Member> ExtMembers;  // its members, found once for the report too
};

core::Result<MessageHead> decodeHead(const utils::JsonHead& json) {
  MessageHead head;
  auto uart = textMember(json.members, "uart", "field .uart");
  if (!uart) return uart.error();
  head.Uart = std::move(*uart);
  auto cmd = textMember(json.members, "cmd", "field .cmd");
  if (!cmd) return cmd.error();
  head.Cmd = std::move(*cmd);
  if (const auto* ext = rawjson::Find(json.members, "ext")) {
    auto extMembers = rawjson::ObjectMembers(ext->raw, "field .ext", "struct");
    if (!extMembers) return extMembers.error();
    head.Ext = ext->raw;
    head.ExtMembers = std::move(*extMembers);
    auto dtype = textMember(head.ExtMembers, "dtype", "field .ext.dtype");
    if (!dtype) return dtype.error();
    head.Dtype = std::move(*dtype);
  }
  return head;
}

std::string now14() { return core::FormatLocalTime(core::WallNow(), "%Y%m%d%H%M%S"); }

}  // namespace

std::optional<std::string> MessageHandler::HandleJson(std::string_view text) {
  lastActiveTime_.Set(core::WallNow());
  const utils::JsonHead head = utils::ClassifyJson(text);
  if (head.kind == utils::kJsonData) return processJson(text, head);
  if (head.kind == utils::kJsonRPC2) return p_.rpc2.processRPC2(text, head);
  return std::nullopt;
}

MCUData MessageHandler::GetMCUData() const {
  std::shared_lock lk(dataMu_);
  return latest_;
}

std::string MessageHandler::getSyncData() {
  // One deadline for all the queries: a query it cuts off counts as failed.
  auto [ctx, cancel] = core::WithTimeout(p_.ctx, p_.syncDataDeadline);
  auto pos = local_rpc::GetGpsPosition(ctx);
  auto net = local_rpc::GetNetworkInfo(ctx);
  bool hasPhoto = p_.workStates.Has(WorkStateTakingPhoto);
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
      {"dver", p_.info.Version},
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

std::optional<std::string> MessageHandler::processJson(std::string_view text, const utils::JsonHead& json) {
  auto decoded = decodeHead(json);
  if (!decoded) return errorToReply(decoded.error());
  const MessageHead& head = *decoded;
  if (head.Uart == "getinfo") return getSyncData();

  if (head.Cmd == "data" || head.Cmd == "warn") {
    if (text.find("system will update") != std::string_view::npos) {
      if (auto err = p_.upgrades.StartMCUUpgrade(baseapp::JoinPath(p_.dirs.var, "MCUUpgrade.rbl"))) {
        return errorToReply(err);
      }
      return std::string(MCU_START_UPGRADE_REPLY);
    }
    if (head.Cmd == "data") {
      if (head.Dtype != "3") {
        return errorToReply(core::Errorf("非测报灯控制板, 当前类型: {}, 请尽快检修处理", head.Dtype));
      }
      // A report that does not decode is still forwarded; it only does not become the latest.
      (void)parseMCUData(head.ExtMembers);
    }
    return errorToReply(p_.queues.WriteDataToMqtt(BoardData::FromHead(text, head.Cmd, head.Ext)));
  }
  if (head.Cmd == "takephoto") return errorToReply(p_.queues.RequestPhoto());
  return errorToReply(core::Errorf("未知的JSON报文: {}", head.Cmd));
}

core::Error MessageHandler::parseMCUData(const std::vector<rawjson::Member>& ext) {
  auto data = decodeMCUData(ext);
  if (!data) return data.error();
  std::unique_lock lk(dataMu_);
  latest_ = std::move(*data);
  return {};
}

}  // namespace mcu_ctrl_board
