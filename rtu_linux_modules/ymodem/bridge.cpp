#include "rtu_linux_modules/ymodem/bridge.h"

#include <algorithm>
#include <climits>

namespace ymodem {

int Send_file(const std::string& path, const std::string& device, const SendOptions& opts) {
  ymodem_send_options o{};
  // Below a millisecond would mean the default to the sender; past what an int holds, the most it takes.
  o.answer_timeout_ms =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(opts.answerTimeout.count(), 1, INT_MAX));
  if (opts.aborted) {
    o.aborted = [](void* user) { return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0; };
    o.user = const_cast<std::function<bool()>*>(&opts.aborted);
  }
  return ymodem_send_file_with(path.c_str(), device.c_str(), &o);
}

}  // namespace ymodem
