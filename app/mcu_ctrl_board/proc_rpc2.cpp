#include <fmt/format.h>

#include <chrono>

#include "app/mcu_ctrl_board/board_data.h"
#include "app/mcu_ctrl_board/options.h"
#include "app/mcu_ctrl_board/queues.h"
#include "app/mcu_ctrl_board/rpc2.h"
#include "app/utils/device.h"
#include "app/utils/files.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

namespace {

using jsonrpc2::RawJSON;
using jsonrpc2::Request;
using jsonrpc2::Response;

Response result(const Request& req, RawJSON value) { return Response{"2.0", std::move(value), std::nullopt, req.ID}; }

// A method's failure is answered with -32603 and its text.
Response failure(const Request& req, const core::Error& err) {
  return jsonrpc2::BuildError(req, jsonrpc2::CodeInternalError, err.Message());
}

}  // namespace

RPC2Exchange::RPC2Exchange(const std::string& configDir, SerialLink& link, BoardQueues& queues, core::ContextPtr ctx,
                           core::TaskGroup& tasks)
    : configPath_(baseapp::JoinPath(configDir, kMCUConfigFile)),
      link_(link),
      queues_(queues),
      ctx_(std::move(ctx)),
      tasks_(tasks) {
  registerRPC2Methods();
}

void RPC2Exchange::registerRPC2Methods() {
  const auto success = RawJSON(R"("success")");
  auto err = rpc2Methods_.RegisterMethods({
      {"echo",
       [](core::ContextPtr, const Request& req) -> std::optional<Response> {
         return result(req, req.Params.empty() ? RawJSON("null") : req.Params);
       }},
      {"reboot",
       [this, success](core::ContextPtr, const Request& req) -> std::optional<Response> {
         auto err = tasks_.Go([this] {
           // Lets the answer reach the board first.
           if (!core::SleepFor(ctx_, std::chrono::seconds(1))) return;
           if (auto err = utils::ExecShell("reboot")) applog::Error("[{}] {}", kTag, err);
         });
         if (err) return failure(req, err);
         return result(req, success);
       }},
      {"sync_param",
       [this, success](core::ContextPtr, const Request& req) -> std::optional<Response> {
         if (auto err = saveMCUConfig(req.Params.text)) return failure(req, err);
         return result(req, success);
       }},
      // Monitoring reports go to the cloud as they are; the board expects no answer.
      {"sys_monitor",
       [this](core::ContextPtr, const Request& req) -> std::optional<Response> {
         auto text = req.String();
         if (!text) return failure(req, text.error());
         auto data = BoardData::Parse(*text);
         if (!data) return failure(req, data.error());
         if (auto err = queues_.WriteDataToMqtt(std::move(*data))) return failure(req, err);
         return std::nullopt;
       }},
      {"recover_param",
       [this](core::ContextPtr, const Request& req) -> std::optional<Response> {
         auto stored = loadMCUConfig();
         if (!stored) return failure(req, stored.error());
         return result(req, RawJSON(std::move(*stored)));
       }},
  });
  if (err) applog::Error("[{}] {}", kTag, err);
}

core::Error RPC2Exchange::saveMCUConfig(std::string_view params) const {
  if (params.empty() || rawjson::Validate(params)) return core::Error::New("invalid params");
  return utils::WriteFileAtomic(configPath_, params);
}

core::Result<std::string> RPC2Exchange::loadMCUConfig() const {
  auto data = utils::ReadFile(configPath_);
  if (!data) return data.error();
  if (data->empty() || rawjson::Validate(*data)) return core::Error::New("invalid params");
  return data;
}

// The board's requests are answered, notifications too (with id null); only a method without
// result is not.
std::optional<std::string> RPC2Exchange::processRPC2(std::string_view text, const utils::JsonHead& head) {
  if (head.role == utils::kRPC2Response) {
    if (auto err = handleRPC2Response(text)) applog::Error("[{}] 解析(主动)请求返回的应答时发生错误: {}", kTag, err);
    return std::nullopt;
  }
  if (head.role != utils::kRPC2Request) return std::nullopt;

  std::optional<Response> response;
  if (auto req = jsonrpc2::ParseRequest(text)) {
    auto outcome = rpc2Methods_.Dispatch(ctx_, *req);
    if (outcome.status == jsonrpc2::DispatchStatus::HandlerFailed) {
      applog::Error("[{}] {} 处理异常: {}", kTag, req->Method, outcome.failure);
    }
    response = std::move(outcome.response);
  } else {
    response = jsonrpc2::BuildError(nullptr, jsonrpc2::CodeParseError, req.error().Message());
  }
  if (!response) return std::nullopt;
  auto out = response->String();
  if (!out) return fmt::format("an error occurred while calling the String() method of jsonrpc2.Response: {}", out.error());
  return std::move(*out);
}

}  // namespace mcu_ctrl_board
