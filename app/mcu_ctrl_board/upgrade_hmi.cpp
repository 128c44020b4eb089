#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mcu_ctrl_board/options.h"
#include "app/mcu_ctrl_board/rpc2.h"
#include "app/mcu_ctrl_board/serial_link.h"
#include "app/mcu_ctrl_board/upgrades.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

namespace {

constexpr const char* kMethod = "upgradehmi";
constexpr size_t kPieceSize = 1024;
constexpr const char* kStartRefused = "控制板拒绝开始升级";

// A member of a result object, decoded with the decoder's type errors; absent leaves out as it is.
template <typename T, typename Decode>
core::Error decodeField(const std::vector<rawjson::Member>& members, std::string_view key, std::string_view what,
                        Decode decode, T& out) {
  const rawjson::Member* m = rawjson::Find(members, key);
  if (!m) return {};
  auto v = decode(m->raw, what);
  if (!v) return v.error();
  out = *v;
  return {};
}

core::Result<bool> decodeAllow(const rawjson::RawJSON& result) {
  auto members = rawjson::ObjectMembers(result.text, "value", "mcu_ctrl_board.hmiStartResult");
  if (!members) return members.error();
  bool allow = false;
  if (auto err = decodeField(*members, "allow", "field hmiStartResult.allow", rawjson::DecodeBool, allow)) return err;
  return allow;
}

struct PieceResult {
  int64_t received = 0;
  int64_t total = 0;
  int64_t progress = 0;  // the board's own figure; we compute ours
};

core::Result<PieceResult> decodePiece(const rawjson::RawJSON& result) {
  auto members = rawjson::ObjectMembers(result.text, "value", "mcu_ctrl_board.hmiPieceResult");
  if (!members) return members.error();
  PieceResult r;
  core::Error first;
  for (auto [key, what, field] : {std::tuple{"received", "field hmiPieceResult.received", &r.received},
                                  std::tuple{"total", "field hmiPieceResult.total", &r.total},
                                  std::tuple{"progress", "field hmiPieceResult.progress", &r.progress}}) {
    auto err = decodeField(*members, key, what, rawjson::DecodeInt64, *field);
    if (err && !first) first = err;
  }
  if (first) return first;
  return r;
}

std::string upperHex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace

// One "upgradehmi" call with its answer's result. An error answer gives refusal followed by the
// board's code and message, so that its own reason reaches the log and the cloud.
core::Result<rawjson::RawJSON> FirmwareUpgrades::callHMI(const nlohmann::ordered_json& params,
                                                         std::string_view refusal) {
  auto req = jsonrpc2::BuildRequest(kMethod, params);
  if (!req) return req.error();
  auto resp = p_.rpc2.SendRPC2Request(*req, p_.hmiCallTimeout);
  if (!resp) return resp.error();
  if (resp->Error) return core::Errorf("{}: {} {}", refusal, resp->Error->Code, resp->Error->Message);
  return resp->Result;
}

void FirmwareUpgrades::runHMIUpgrade(const std::string& path, const HMIUpgradeDone& done) {
  p_.sounds.PlayVoice("startupdate.wav");
  const auto start = std::chrono::steady_clock::now();
  logUpgradeStart("HMI");

  core::Error result;
  {
    auto line = p_.link.HoldUartLine();  // our own calls are written directly; queued data waits
    result = startHMIUpgrade(path);
    if (!result) result = sendFilePackets(path);
  }
  logUpgradeEnd("HMI", result, start);
  if (done) {
    if (auto err = p_.tasks.Go([done, result] { done(result); })) applog::Error("[{}] {}", kTag, err);
  }
}

core::Error FirmwareUpgrades::StartHMIUpgrade(const std::string& path, HMIUpgradeDone done) {
  return startUpgradeTask([this, path, done = std::move(done)] {
    try {
      runHMIUpgrade(path, done);
    } catch (const std::exception& e) {
      applog::Error("[{}] !!!![ HMI UPGRADE FAILED ]!!!!, {}", kTag, e.what());
    }
    ::unlink(path.c_str());  // a failed upgrade needs a fresh copy anyway; never a directory
  });
}

core::Error FirmwareUpgrades::startHMIUpgrade(const std::string& path) {
  auto size = checkUpgradeFile(path);
  if (!size) return size.error();
  auto result = callHMI({{"fs", *size}}, kStartRefused);
  if (!result) return result.error();
  auto allow = decodeAllow(*result);
  if (!allow) return allow.error();
  if (!*allow) return core::Error::New(kStartRefused);
  applog::Warn("[{}] ====[ HMI UPGRADE FILE ]====, file={}, size={}Bytes", kTag, path, *size);
  return {};
}

core::Error FirmwareUpgrades::sendFilePackets(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) return core::LastSysError("open " + path);
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0) return core::LastSysError("stat " + path);
  const int64_t size = st.st_size;
  applog::Warn("[{}] ====[ HMI UPGRADING... ]====", kTag);

  int64_t sent = 0;
  unsigned char buf[kPieceSize];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, file.get());
    if (n > 0) {
      auto result = callHMI({{"hex_payload", upperHex(buf, n)}}, "控制板拒绝升级数据");
      if (!result) return result.error();
      auto piece = decodePiece(*result);
      if (!piece) return piece.error();
      sent += static_cast<int64_t>(n);
      if (piece->total != size || piece->received != sent) {
        return core::Errorf("upgrade progress mismatch: sender={}/{} receiver={}/{}", sent, size, piece->received,
                            piece->total);
      }
      // total equals the size here; a file that grew since its status was read has none.
      const int64_t percent = piece->total > 0 ? piece->received * 100 / piece->total : 100;
      applog::Debug("[{}] ====[ HMI UPGRADE PROGRESS ]====: {}% ({}/{})", kTag, percent, piece->received,
                    piece->total);
    }
    if (std::ferror(file.get())) return core::LastSysError("read " + path);
    if (std::feof(file.get())) break;
  }
  if (sent != size) return core::Error::New("升级文件读取不完整");
  return {};
}

}  // namespace mcu_ctrl_board
