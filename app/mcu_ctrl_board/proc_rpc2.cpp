#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <map>
#include <thread>

#include "app/mcu_ctrl_board/handlers.h"
#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/rpc2.h"
#include "app/utils/device.h"
#include "app/utils/files.h"
#include "app/utils/json.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

namespace {

using jsonrpc2::RawJSON;
using jsonrpc2::Request;
using jsonrpc2::Response;

// A method's result, or nothing when the method answers nothing at all.
using MethodResult = core::Result<std::optional<RawJSON>>;
using Method = MethodResult (*)(const Request&);

std::string configPath() { return baseapp::JoinPath(baseapp::ConfigDir(), kMCUConfigFile); }

MethodResult echo(const Request& req) { return std::optional(req.Params.empty() ? RawJSON("null") : req.Params); }

MethodResult reboot(const Request&) {
  try {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // lets the answer reach the board first
      if (auto err = utils::ExecShell("reboot")) applog::Error("[{}] {}", kTag, err);
    }).detach();
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  }
  return std::optional(RawJSON(R"("success")"));
}

MethodResult syncParam(const Request& req) {
  if (auto err = saveMCUConfig(req.Params.text)) return err;
  return std::optional(RawJSON(R"("success")"));
}

// Monitoring reports go to the cloud as they are; the board expects no answer.
MethodResult sysMonitor(const Request& req) {
  auto text = req.String();
  if (!text) return text.error();
  MCUCtrlBoard* board = Instance();
  if (!board) return core::Error::New("MCU board module is not initialized");
  if (auto err = board->WriteDataToMqtt(*text)) return err;
  return std::optional<RawJSON>();
}

MethodResult recoverParam(const Request&) {
  auto stored = loadMCUConfig();
  if (!stored) return stored.error();
  return std::optional(RawJSON(std::move(*stored)));
}

const std::map<std::string, Method, std::less<>> kMethods{
    {"echo", echo},
    {"reboot", reboot},
    {"sync_param", syncParam},
    {"sys_monitor", sysMonitor},
    {"recover_param", recoverParam},
};

// The board's notifications are answered too (with id null); only a method without result is not.
std::optional<Response> serve(const Request& req) {
  auto it = kMethods.find(req.Method);
  if (it == kMethods.end()) return jsonrpc2::BuildError(req, jsonrpc2::CodeMethodNotFound, "");
  auto result = it->second(req);
  if (!result) return jsonrpc2::BuildError(req, jsonrpc2::CodeInternalError, result.error().Message());
  if (!*result) return std::nullopt;
  return Response{"2.0", std::move(**result), std::nullopt, req.ID};
}

}  // namespace

core::Error saveMCUConfig(std::string_view params) {
  if (params.empty() || rawjson::Validate(params)) return core::Error::New("invalid params");
  return utils::WriteFileAtomic(configPath(), params);
}

core::Result<std::string> loadMCUConfig() {
  auto data = utils::ReadFile(configPath());
  if (!data) return data.error();
  if (data->empty() || rawjson::Validate(*data)) return core::Error::New("invalid params");
  return data;
}

std::optional<std::string> processRPC2(std::string_view text) {
  auto role = utils::DetectRPC2Role(text);
  if (role == utils::kRPC2Response) {
    if (auto err = handleRPC2Response(text)) applog::Error("[{}] 解析(主动)请求返回的应答时发生错误: {}", kTag, err);
    return std::nullopt;
  }
  if (role != utils::kRPC2Request) return std::nullopt;

  std::optional<Response> response;
  if (auto req = jsonrpc2::ParseRequest(text)) {
    response = serve(*req);
  } else {
    response = jsonrpc2::BuildError(nullptr, jsonrpc2::CodeParseError, req.error().Message());
  }
  if (!response) return std::nullopt;
  auto out = response->String();
  if (!out) return fmt::format("an error occurred while calling the String() method of jsonrpc2.Response: {}", out.error());
  return std::move(*out);
}

}  // namespace mcu_ctrl_board
