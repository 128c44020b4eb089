#include "app/mcu_ctrl_board/queues.h"

#include <optional>

#include "app/mcu_ctrl_board/options.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/text.h"

namespace mcu_ctrl_board {

namespace {

std::string_view textOf(const std::string& s) { return s; }
std::string_view textOf(const BoardData& d) { return d.text; }

// A full queue drops its oldest entry, so the newest data wins; the dropped entry goes to
// onDropped when there is one.
template <typename T>
core::Error queueNewest(core::Chan<T>& ch, const char* name, T data,
                        const std::function<void(T)>& onDropped = nullptr) {
  if (textOf(data).empty()) return core::Error::New("data is empty");
  std::optional<T> dropped;
  if (!ch.SendNewest(std::move(data), dropped)) return core::Error::New("channel is full");
  if (dropped) {
    applog::Warn("[{}] {} 通道满, 丢弃一条老数据! : {}", kTag, name, core::CutForLog(textOf(*dropped)));
    if (onDropped) onDropped(std::move(*dropped));
  }
  return {};
}

}  // namespace

core::Error BoardQueues::WriteDataToMqtt(BoardData data) {
  std::lock_guard lk(droppedSinkMu_);
  return queueNewest(dataToMqttCh_, "DataToMqtt", std::move(data), droppedSink_);
}

void BoardQueues::SetDroppedDataSink(std::function<void(BoardData)> sink) {
  std::lock_guard lk(droppedSinkMu_);
  droppedSink_ = std::move(sink);
}

core::Error BoardQueues::WriteDataToUart(std::string_view data) {
  return queueNewest(dataToUartCh_, "DataToUart", std::string(data));
}

core::Error BoardQueues::RequestPhoto() {
  if (requestPhotoCh_.TrySend(PhotoRequest{})) return {};
  applog::Warn("[{}] RequestPhoto 通道满, 丢弃一次拍照请求!", kTag);
  return core::Error::New("channel is full");
}

}  // namespace mcu_ctrl_board
