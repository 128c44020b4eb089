#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/dozud/swlog.h"
#include "rtu_linux_modules/dozud/xutils.h"
#include "rtu_linux_modules/ymodem/block.h"
#include "rtu_linux_modules/ymodem/link.h"
#include "rtu_linux_modules/ymodem/ymodem.h"

namespace {

using namespace ymodem;

constexpr const char* kTag = "YMODEM";
constexpr int kMaxSendings = 5;      // of block 0, a data block, EOT, the closing block
constexpr int kMaxNotReady = 30;     // answers other than 'C' before the receiver counts as absent
// Stray answers (neither ACK, NAK nor CAN) resend a block without counting as failures; a line that
// keeps producing them must still end the transfer.
constexpr int kMaxStrayAnswers = 32;
constexpr int kDataCodeShift = 7;    // data-phase codes -1..-4 become -8..-11
// Receivers such as lrzsz's purge their input right after asking with 'C'; what follows a 'C'
// (block 0, the first data block) waits this long so that it is not purged with the line.
constexpr auto kTurnaround = std::chrono::milliseconds(20);

// Data-phase results.
constexpr int kDataBlockFailed = -1;
constexpr int kDataCancelled = -2;
constexpr int kDataEotFailed = -3;
constexpr int kDataClosingFailed = -4;

using core::Fd;

// Reads the whole file: 0, or the code for what went wrong.
int loadFile(const char* path, std::vector<uint8_t>& out) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return YMODEM_ERR_NOFILE;
  if (!S_ISREG(st.st_mode) || st.st_size < 1) return YMODEM_ERR_EMPTY;
  // The result reports the size as an int.
  if (st.st_size > INT_MAX) return YMODEM_ERR_NOMEM;
  try {
    out.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return YMODEM_ERR_NOMEM;
  } catch (const std::length_error&) {
    return YMODEM_ERR_NOMEM;
  }
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return YMODEM_ERR_SHORTREAD;
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return YMODEM_ERR_SHORTREAD;
    got += static_cast<size_t>(n);
  }
  return 0;
}

// Thrown out of a session when the caller's abort hook ends it.
struct abortedTransfer {};

// One transfer over an open link; desc names the block 0 last sent in the log lines.
class Session {
 public:
  Session(Link& link, std::string_view name, std::span<const uint8_t> file)
      : link_(link), name_(name.substr(0, kMaxNameLen)), file_(file) {}

  int Run() {
    if (!waitReady()) {
      link_.SendCancel();
      return YMODEM_ERR_NOTREADY;
    }
    return sendHeader();
  }

 private:
  int nextAnswer() {
    const int a = link_.ReadAnswer();
    if (a == kAborted) throw abortedTransfer{};
    return a;
  }

  bool waitReady() {
    for (int other = 0; other < kMaxNotReady; ++other) {
      if (nextAnswer() == kCRC) return true;
    }
    return false;
  }

  void sendBlock0(const char* name, uint64_t size, std::span<const uint8_t> data) {
    std::snprintf(desc_, sizeof desc_, "<文件: %s, 大小: %lu字节>", name, static_cast<unsigned long>(size));
    SW_LOG(SW_LOG_DEBUG, "[%s] %s 开始发送...", kTag, desc_);
    std::this_thread::sleep_for(kTurnaround);
    link_.Send(MakeBlock(0, data));
  }

  int sendHeader() {
    const auto header = HeaderData(name_, file_.size());
    bool answeredOther = false;
    for (int sending = 1;; ++sending) {
      sendBlock0(name_.c_str(), file_.size(), header);
      const int answer = nextAnswer();
      if (answer == kACK) {
        if (nextAnswer() == kCRC) {
          const int r = sendData();
          return r < 0 ? r - kDataCodeShift : r;
        }
      } else if (answeredOther ? answer != kNAK : answer != kCRC) {
        // %02X of none (-1) shows FFFFFFFF
        SW_LOG(SW_LOG_ERROR, "[%s] %s 接收到错误应答: 0x%02X", kTag, desc_, static_cast<unsigned>(answer));
        return YMODEM_ERR_HEADER;
      } else {
        answeredOther = true;
      }
      if (sending == kMaxSendings || !link_.ReceiverAlive()) return YMODEM_ERR_HEADER;
    }
  }

  // The bytes sent, or a data-phase code.
  int sendData() {
    std::this_thread::sleep_for(kTurnaround);
    size_t sent = 0;
    for (unsigned number = 1; sent < file_.size(); ++number) {
      const auto chunk = file_.subspan(sent, std::min(kDataSize, file_.size() - sent));
      if (const int r = sendBlock(number, chunk); r != 0) return r;
      sent += chunk.size();
    }
    return finish(static_cast<int>(sent));
  }

  // 0 once acknowledged; the same bytes go again on every retry.
  int sendBlock(unsigned number, std::span<const uint8_t> chunk) {
    const auto block = MakeBlock(static_cast<uint8_t>(number), PaddedData(chunk));
    int failures = 0;
    int strays = 0;
    for (;;) {
      link_.Send(block);
      SW_LOG(SW_LOG_DEBUG, "[%s] %s 已发送第%u包数据, 数据包大小: %lu字节", kTag, desc_, number,
             static_cast<unsigned long>(chunk.size()));
      const int answer = nextAnswer();
      if (answer == kACK) return 0;
      if (answer == kNAK || answer == kNoAnswer) {
        if (++failures == kMaxSendings) return kDataBlockFailed;
      } else if (answer == kCAN) {
        link_.SendCancel();
        return kDataCancelled;
      } else if (++strays == kMaxStrayAnswers) {
        return kDataBlockFailed;
      }
    }
  }

  // EOT, then the closing block when the receiver asks for the next file.
  int finish(int sent) {
    static constexpr uint8_t kEot[] = {kEOT};
    for (int sending = 1;; ++sending) {
      link_.Send(kEot);
      SW_LOG(SW_LOG_DEBUG, "[%s] %s 文件发送完成, 实际发送的字节数: %lu字节", kTag, desc_, static_cast<unsigned long>(sent));
      const int answer = nextAnswer();
      if (answer == kACK) break;
      if (answer == kNoAnswer || sending == kMaxSendings) return kDataEotFailed;
    }
    if (nextAnswer() != kCRC) return sent;

    static constexpr std::array<uint8_t, kHeaderSize> kClosing{};
    for (int sending = 1; sending <= kMaxSendings; ++sending) {
      sendBlock0("null", 0, kClosing);
      SW_LOG(SW_LOG_DEBUG, "[%s] %s 已发送空包文件, 等待传输会话结束", kTag, desc_);
      const int answer = nextAnswer();
      if (answer == kACK) return sent;
      if (answer == kNoAnswer) break;
    }
    return kDataClosingFailed;
  }

  Link& link_;
  const std::string name_;
  std::span<const uint8_t> file_;
  char desc_[192] = "";
};

}  // namespace

extern "C" int ymodem_send_file_with(const char* path, const char* device, const ymodem_send_options* opts) {
  const ymodem_send_options o = opts ? *opts : ymodem_send_options{};
  const std::chrono::milliseconds answerTimeout(o.answer_timeout_ms > 0 ? o.answer_timeout_ms
                                                                        : YMODEM_ANSWER_TIMEOUT_MS);
  std::vector<uint8_t> file;
  if (const int r = loadFile(path, file); r != 0) return r;
  const auto link = Link::Open(device, answerTimeout);
  if (!link) return YMODEM_ERR_OPEN;
  link->SetAbortHook(o.aborted, o.user);
  try {
    return Session(*link, xGetPathFileName(path), file).Run();
  } catch (const abortedTransfer&) {
    link->SendCancel();
    SW_LOG(SW_LOG_WARN, "[%s] transfer aborted", kTag);
    return YMODEM_ERR_ABORTED;
  }
}

extern "C" int ymodem_send_file(const char* path, const char* device) {
  return ymodem_send_file_with(path, device, nullptr);
}
