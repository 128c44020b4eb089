// JSON-RPC 2.0 with the board: its calls to us (echo, reboot, the parameter backup, monitoring
// reports), and our calls to it waiting for their answers by id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/utils/json.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/tasks.h"
#include "rtu_linux_modules/utils/jsonrpc2/dispatcher.h"
#include "rtu_linux_modules/utils/jsonrpc2/rpc.h"

namespace mcu_ctrl_board {

class BoardQueues;
class SerialLink;

// The board's parameter backup in the config directory; stored and given back, never interpreted.
inline constexpr const char* kMCUConfigFile = "mcu_config.json";

// Requests waiting for the board's answer, by id. The receive thread only ever fills a slot
// without waiting, so it never blocks on a sender.
class PendingTable {
 public:
  using Slot = std::shared_ptr<core::Chan<jsonrpc2::Response>>;

  // Present in the table for its lifetime; a later entry of the same id replaces it.
  class Entry {
   public:
    Entry(PendingTable& table, int64_t id, Slot slot) : table_(&table), id_(id), slot_(std::move(slot)) {}
    Entry(Entry&& o) noexcept : table_(std::exchange(o.table_, nullptr)), id_(o.id_), slot_(std::move(o.slot_)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry();

    // The response, or nothing when ctx ends first.
    std::optional<jsonrpc2::Response> Receive(const core::ContextPtr& ctx) { return slot_->Receive(ctx); }

   private:
    PendingTable* table_;
    int64_t id_;
    Slot slot_;
  };

  [[nodiscard]] Entry Add(int64_t id);
  // Puts the response in its id's slot without waiting.
  core::Error Deliver(jsonrpc2::Response response);

 private:
  void remove(int64_t id, const Slot& slot);

  std::mutex mu_;
  std::map<int64_t, Slot> slots_;
};

class RPC2Exchange {
 public:
  // The backup lives in configDir; requests go out on link; monitoring reports go to the cloud
  // through queues; the reboot task runs in tasks until ctx ends.
  RPC2Exchange(const std::string& configDir, SerialLink& link, BoardQueues& queues, core::ContextPtr ctx,
               core::TaskGroup& tasks);
  RPC2Exchange(const RPC2Exchange&) = delete;
  RPC2Exchange& operator=(const RPC2Exchange&) = delete;

  // A JSON-RPC message of the board as the message handler classified it: a request is answered
  // (the reply to write back), a response goes to its waiting sender.
  std::optional<std::string> processRPC2(std::string_view text, const utils::JsonHead& head);

  // Writes the request on the line and waits up to timeout for the board's response with its id.
  // The caller holds the line (an upgrade), so queued data stays off it meanwhile.
  core::Result<jsonrpc2::Response> SendRPC2Request(const jsonrpc2::Request& request, core::Clock::duration timeout);
  // Our requests waiting for the board's answers.
  PendingTable& Pending() { return pending_; }

 private:
  void registerRPC2Methods();
  core::Error handleRPC2Response(std::string_view text);
  // params must be one valid JSON value; written whole, atomically.
  core::Error saveMCUConfig(std::string_view params) const;
  // The stored JSON as it was written.
  core::Result<std::string> loadMCUConfig() const;

  const std::string configPath_;
  SerialLink& link_;
  BoardQueues& queues_;
  core::ContextPtr ctx_;
  core::TaskGroup& tasks_;
  PendingTable pending_;
  jsonrpc2::Dispatcher rpc2Methods_;
};

}  // namespace mcu_ctrl_board
