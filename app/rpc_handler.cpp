#include "app/rpc_handler.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/upgrades.h"
#include "app/mqtt_reporter/config/config.h"
#include "app/upgrade/signature.h"
#include "app/utils/files.h"
#include "app/utils/safetime.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace app {

namespace {

using jsonrpc2::BuildError;
using jsonrpc2::BuildResponse;
using jsonrpc2::CodeInternalError;
using jsonrpc2::CodeInvalidParams;
using mcu_ctrl_board::MCUData;

constexpr const char* kSuccess = "success";
constexpr const char* kMissing = "--";
constexpr const char* kMCUUpdateCmd = R"({"cmd":"update"})";
constexpr const char* kMCUUpgradeFile = "MCUUpgrade.rbl";
constexpr const char* kHMIUpgradeFile = "HMIUpgrade.zip";

// The params {"filePath": text}; key without regard to case, null gives an empty path.
core::Result<std::string> decodeFilePath(std::string_view raw) {
  if (raw.empty()) return core::Error::New("unexpected end of JSON input");
  std::string path;
  auto err = rawjson::DecodeObject(raw, "value", "UpgradeParams", [&](const rawjson::Member& m) -> core::Error {
    if (core::EqualFold(m.key, "filePath")) return rawjson::DecodeStringField(m.raw, path, "field UpgradeParams.filePath");
    return {};
  });
  if (err) return err;
  return path;
}

// Copying a device or a pipe would never end, or wait for a writer that never comes.
core::Error checkRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::LastSysError("stat " + path);
  if (!S_ISREG(st.st_mode)) return core::Errorf("升级文件无效: {}", path);
  return {};
}

// The detached signature beside a firmware file.
std::string signatureOf(const std::string& path) { return path + std::string(upgrade::kSignatureSuffix); }

std::string timeText(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point{} ? kMissing : core::FormatLocalTime(t);
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A 14-digit YYYYMMDDhhmmss in local time as a time text; anything else "--".
std::string stampText(std::string_view s) {
  if (s.size() != 14) return kMissing;
  for (char c : s) {
    if (c < '0' || c > '9') return kMissing;
  }
  auto num = [s](size_t pos, size_t n) {
    int v = 0;
    for (char c : s.substr(pos, n)) v = v * 10 + (c - '0');
    return v;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  const int hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return kMissing;
  const int days = kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 59) return kMissing;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // Through the clock and back, so that a local time the zone skips comes out as the zone has it.
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return kMissing;  // out of this platform's range
  return core::FormatLocalTime(std::chrono::system_clock::from_time_t(t));
}

// A board code as a word: "0" and "1" only, anything else "--".
struct WordRule {
  const char* key;
  std::string MCUData::*field;
  const char* off;
  const char* on;
};

constexpr WordRule kWordRules[] = {
    {"workMode", &MCUData::TS, "光控", "时控"},      {"upds", &MCUData::Upds, "关闭", "打开"},
    {"dnds", &MCUData::Dnds, "关闭", "打开"},        {"hs", &MCUData::Hs, "停止", "开启"},
    {"tps", &MCUData::TPS, "正常", "温控"},          {"rps", &MCUData::RPS, "正常", "雨控"},
    {"lps", &MCUData::LPS, "正常", "光控"},          {"batStatus", &MCUData::BatStatus, "正常", "欠压"},
    {"ws", &MCUData::Ws, "待机", "工作"},
};

std::string word(const WordRule& rule, const MCUData& data) {
  const std::string& code = data.*rule.field;
  if (code == "0") return rule.off;
  if (code == "1") return rule.on;
  return kMissing;
}

}  // namespace

jsonrpc2::MethodHandler MakeGetBuildVer(std::string version, std::string buildTime) {
  return [version = std::move(version), buildTime = std::move(buildTime)](core::ContextPtr, const jsonrpc2::Request& req) {
    return BuildResponse(req, nlohmann::ordered_json{{"build_time", buildTime}, {"version", version}}, {});
  };
}

jsonrpc2::MethodMap CoreMethods::Methods() {
  auto bind = [this](auto method) -> jsonrpc2::MethodHandler {
    return [this, method](core::ContextPtr, const jsonrpc2::Request& req) { return (this->*method)(req); };
  };
  return {
      {"core.getServerCfg", bind(&CoreMethods::getServerCfg)}, {"core.setServerCfg", bind(&CoreMethods::setServerCfg)},
      {"core.doHMIUpgrade", bind(&CoreMethods::doHMIUpgrade)}, {"core.doMCUUpgrade", bind(&CoreMethods::doMCUUpgrade)},
      {"core.writeMCUData", bind(&CoreMethods::writeMCUData)}, {"core.getRunStatus", bind(&CoreMethods::getRunStatus)},
  };
}

CoreMethods::Reply CoreMethods::getServerCfg(const jsonrpc2::Request& req) const {
  auto text = utils::ReadFile(deps_.serversFile);
  if (!text) return BuildError(req, CodeInternalError, text.error().Message());
  // Compacting also checks that the file holds exactly one JSON value.
  auto compact = rawjson::Compact(*text);
  if (!compact) return BuildError(req, CodeInternalError, compact.error().Message());
  return BuildResponse(req, rawjson::RawJSON(std::move(*compact)), {});
}

CoreMethods::Reply CoreMethods::setServerCfg(const jsonrpc2::Request& req) const {
  // The decoder refuses anything but an object at the top (null included), so the file never
  // holds something that is no configuration.
  if (auto cfg = mqtt_reporter::DecodeConfigFile(req.Params.text); !cfg) {
    return BuildError(req, CodeInvalidParams, cfg.error().Message());
  }
  if (auto err = utils::WriteFileAtomic(deps_.serversFile, req.Params.text)) {
    return BuildError(req, CodeInternalError, err.Message());
  }
  return BuildResponse(req, kSuccess, {});
}

CoreMethods::Reply CoreMethods::doHMIUpgrade(const jsonrpc2::Request& req) const {
  auto path = decodeFilePath(req.Params.text);
  if (!path) return BuildError(req, CodeInvalidParams, path.error().Message());
  if (auto size = mcu_ctrl_board::checkUpgradeFile(*path); !size) {
    return BuildError(req, CodeInternalError, size.error().Message());
  }
  std::string firmware = *path;
  if (upgrade::SigningRequired(deps_.upgradeKey)) {
    // Checked and sent from a copy of our own: whoever owns the named file could change it in between.
    if (deps_.board.WorkStates().Has(mcu_ctrl_board::WorkStateUpgrading)) {
      return BuildError(req, CodeInternalError, "upgrade busy");
    }
    firmware = baseapp::JoinPath(deps_.varDir, kHMIUpgradeFile);
    if (auto err = utils::MoveFile(*path, firmware)) return BuildError(req, CodeInternalError, err.Message());
    if (auto err = upgrade::VerifyFirmware(deps_.upgradeKey, firmware, signatureOf(*path))) {
      return BuildError(req, CodeInternalError, err.Message());
    }
  }
  if (auto err = deps_.board.Upgrades().StartHMIUpgrade(firmware)) {
    return BuildError(req, CodeInternalError, err.Message());
  }
  return BuildResponse(req, kSuccess, {});
}

CoreMethods::Reply CoreMethods::doMCUUpgrade(const jsonrpc2::Request& req) {
  auto path = decodeFilePath(req.Params.text);
  if (!path) return BuildError(req, CodeInvalidParams, path.error().Message());
  // The running upgrade sends the very file the move would overwrite.
  if (deps_.board.WorkStates().Has(mcu_ctrl_board::WorkStateUpgrading)) {
    return BuildError(req, CodeInternalError, "upgrade busy");
  }
  if (auto err = checkRegularFile(*path)) return BuildError(req, CodeInternalError, err.Message());

  const std::string target = baseapp::JoinPath(deps_.varDir, kMCUUpgradeFile);
  if (auto err = utils::MoveFile(*path, target)) return BuildError(req, CodeInternalError, err.Message());
  if (auto size = mcu_ctrl_board::checkUpgradeFile(target); !size) {
    return BuildError(req, CodeInternalError, size.error().Message());
  }
  // The moved copy is checked: it is the one the transfer sends.
  if (auto err = upgrade::VerifyFirmware(deps_.upgradeKey, target, signatureOf(*path))) {
    return BuildError(req, CodeInternalError, err.Message());
  }
  if (auto err = deps_.board.Queues().WriteDataToUart(kMCUUpdateCmd)) {
    return BuildError(req, CodeInternalError, err.Message());
  }
  if (auto err = waiters_.Go([this] { waitMCUUpgradeResult(); })) {
    return BuildError(req, CodeInternalError, err.Message());
  }
  return BuildResponse(req, kSuccess, {});
}

void CoreMethods::waitMCUUpgradeResult() {
  core::Error result = deps_.board.Upgrades().WaitMCUUpgradeResult(deps_.stop);
  if (!core::Is(result, mcu_ctrl_board::ErrMCUComOpen)) return;
  applog::Error("[{}] {}!!", deps_.name, result);
  deps_.linkLost();
}

CoreMethods::Reply CoreMethods::writeMCUData(const jsonrpc2::Request& req) const {
  if (auto err = deps_.board.Queues().WriteDataToUart(req.Params.text)) {
    return BuildError(req, CodeInternalError, err.Message());
  }
  return BuildResponse(req, kSuccess, {});
}

CoreMethods::Reply CoreMethods::getRunStatus(const jsonrpc2::Request& req) const {
  const MCUData data = deps_.board.Messages().GetMCUData();
  nlohmann::ordered_json status{
      {"mcuLastActiveTime", timeText(deps_.board.Messages().LastActiveTime().Get())},
      {"dataReportOKTime", timeText(deps_.dataReportOKTime.Get())},
      {"photoUploadOKTime", timeText(deps_.photoUploadOKTime.Get())},
      {"firmwareVersion", data.Dver},
  };
  for (const auto& rule : kWordRules) status[rule.key] = word(rule, data);
  status["st"] = data.St;
  status["et"] = data.Et;
  status["stamp"] = stampText(data.Stamp);
  return BuildResponse(req, std::move(status), {});
}

}  // namespace app
