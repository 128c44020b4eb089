#include <fmt/format.h>

#include "app/mcu_ctrl_board/rpc2.h"
#include "app/mcu_ctrl_board/serial_link.h"
#include "rtu_linux_modules/core/text.h"

namespace mcu_ctrl_board {

PendingTable::Entry::~Entry() {
  if (table_) table_->remove(id_, slot_);
}

PendingTable::Entry PendingTable::Add(int64_t id) {
  auto slot = std::make_shared<core::Chan<jsonrpc2::Response>>(1);
  std::lock_guard lk(mu_);
  slots_[id] = slot;
  return Entry(*this, id, std::move(slot));
}

void PendingTable::remove(int64_t id, const Slot& slot) {
  std::lock_guard lk(mu_);
  // Only our own entry: a later request of the same id may have replaced it.
  if (auto it = slots_.find(id); it != slots_.end() && it->second == slot) slots_.erase(it);
}

core::Error PendingTable::Deliver(jsonrpc2::Response response) {
  const int64_t id = *response.ID;
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return core::Errorf("orphan response id={}, no pending request", id);
  if (!it->second->TrySend(std::move(response))) {
    return core::Errorf("response dropped for id={}, channel not receiving", id);
  }
  return {};
}

core::Result<jsonrpc2::Response> RPC2Exchange::SendRPC2Request(const jsonrpc2::Request& request, core::Clock::duration timeout) {
  if (!request.ID) return core::Error::New("invalid request");
  // Stored before the write, so that even an immediate answer finds its sender.
  auto entry = pending_.Add(*request.ID);
  auto text = request.String();
  if (!text) return text.error();
  if (auto written = link_.Write(*text); !written) return written.error();
  auto [ctx, cancel] = core::WithTimeout(ctx_, timeout);
  auto response = entry.Receive(ctx);
  cancel();
  if (response) return std::move(*response);
  if (ctx_->Done()) return ctx_->Err();
  return core::Errorf("request {} timed out after {}", *request.ID, core::FormatDuration(timeout));
}

core::Error RPC2Exchange::handleRPC2Response(std::string_view text) {
  auto response = jsonrpc2::ParseResponse(text);
  if (!response) {
    return core::Wrapf(response.error(), "an error occurred while parsing JSON-RPC response: {}", response.error());
  }
  if (!response->ID) return {};  // nobody can be waiting for it
  return pending_.Deliver(std::move(*response));
}

}  // namespace mcu_ctrl_board
