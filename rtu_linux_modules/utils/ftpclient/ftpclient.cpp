#include "rtu_linux_modules/utils/ftpclient/ftpclient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/ftpclient/conn.h"
#include "rtu_linux_modules/utils/ftpclient/resume_record.h"

namespace ftpclient {

const core::Error ErrFileUnavailable = core::Error::New("file unavailable");
uploader Uploader;
std::string UploadDir;

namespace {

constexpr std::string_view kTag = "FtpClient";

// A pause of 0 would retry or log in a busy loop.
core::Error checkOptions(const TransferOptions& opts) {
  for (const auto& [name, value] : {std::pair{"retry pause", opts.retryPause},
                                    std::pair{"retry log interval", opts.retryLogEvery},
                                    std::pair{"progress interval", opts.progressEvery}}) {
    if (value <= value.zero()) {
      return core::Errorf("invalid transfer options: {} {} is not positive", name, core::FormatDuration(value));
    }
  }
  return {};
}

template <typename F>
struct onExit {
  F f;
  ~onExit() { f(); }
};
template <typename F>
onExit(F) -> onExit<F>;

// Paths with a transfer running, local (uploads) and remote (downloads) alike.
struct {
  std::mutex mu;
  std::set<std::string> paths;
} filesInUse;

// A claim on a path in filesInUse, given back on destruction.
class fileClaim {
 public:
  explicit fileClaim(std::string path) : path_(std::move(path)) {}
  fileClaim(fileClaim&& o) noexcept : path_(std::exchange(o.path_, std::nullopt)) {}
  fileClaim& operator=(fileClaim&&) = delete;
  ~fileClaim() {
    if (!path_) return;
    std::lock_guard lk(filesInUse.mu);
    filesInUse.paths.erase(*path_);
  }

 private:
  std::optional<std::string> path_;
};

// Nothing when another transfer holds the path.
std::optional<fileClaim> tryLockFile(const std::string& path) {
  std::lock_guard lk(filesInUse.mu);
  if (!filesInUse.paths.insert(path).second) return std::nullopt;
  return fileClaim(path);
}

// Every connection of the session, data ones included, is bound to ctx: none outlives its deadline.
core::Result<std::unique_ptr<Conn>> dialFTP(const core::ContextPtr& ctx, const std::string& address) {
  return Conn::Connect(address, [ctx](const std::string& host, const std::string& port) {
    return Socket::Dial(ctx, host, port);
  });
}

// The context's error when it ended before the pause did.
core::Error waitRetry(const core::ContextPtr& ctx, core::Clock::duration pause) {
  return core::SleepFor(ctx, pause) ? core::Error() : ctx->Err();
}

// One attempt's failure; stop tells the retry loop that another attempt cannot cure it.
struct attemptError {
  core::Error err;
  bool stop = false;
};
attemptError stopError(core::Error err) { return {std::move(err), true}; }

// The retry line of one transfer: the first failure at once, then at most one line per
// retryLogEvery, counting the failures since the previous line. A server that keeps refusing
// would otherwise fill the log with a line per retry.
class retryLog {
 public:
  explicit retryLog(const TransferOptions& opts) : opts_(opts) {}
  void Failed(const core::Error& err) {
    ++failures_;
    const auto now = core::Clock::now();
    if (logged_ && now - last_ < opts_.retryLogEvery) return;
    applog::Warn("[{}] 传输失败, {}后重试: {}, 自上条日志起失败{}次", kTag, core::FormatDuration(opts_.retryPause),
                 err, failures_);
    logged_ = true;
    last_ = now;
    failures_ = 0;
  }

 private:
  const TransferOptions& opts_;
  bool logged_ = false;
  core::Clock::time_point last_{};
  int64_t failures_ = 0;
};

core::Error retryUntilDone(const core::ContextPtr& ctx, const TransferOptions& opts,
                           const std::function<attemptError()>& attempt) {
  retryLog log(opts);
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    auto [err, stop] = attempt();
    if (!err || stop) return err;
    log.Failed(err);
    if (auto ctxErr = waitRetry(ctx, opts.retryPause)) return ctxErr;
  }
}

// Reads and writes a local file at its current position; the descriptor stays with the caller.
class localFile : public Reader, public Writer {
 public:
  localFile(int fd, const std::string& path) : fd_(fd), path_(path) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return core::LastSysError("read " + path_);
    }
  }
  core::Error WriteAll(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::LastSysError("write " + path_);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  const int fd_;
  const std::string& path_;
};

// Counts the bytes that pass and logs the progress every `every` on a task of its own.
class progressReader : public Reader {
 public:
  progressReader(Reader& reader, std::string filePath, int64_t total, int64_t offset, std::string_view label,
                 const core::ContextPtr& ctx, core::Clock::duration every)
      : reader_(reader),
        filePath_(std::move(filePath)),
        total_(total),
        transferred_(offset),
        label_(label),
        every_(every) {
    // The logger ends with the overall context, or with this attempt, whichever is first.
    std::tie(ctx_, stop_) = core::WithCancel(ctx);
    logger_ = std::thread([this] { startProgressLogger(); });
  }
  ~progressReader() override {
    stop_();
    logger_.join();
  }
  progressReader(const progressReader&) = delete;
  progressReader& operator=(const progressReader&) = delete;

  core::Result<size_t> Read(std::span<char> buf) override {
    auto n = reader_.Read(buf);
    if (n && *n > 0) transferred_.fetch_add(static_cast<int64_t>(*n));
    uint32_t notYet = 0;
    if (n && *n == 0 && doneLogged_.compare_exchange_strong(notYet, 1)) {
      applog::Debug("[{}] 文件{}{}进度: 100.00%, 剩余: {}字节, 总大小: {}字节", kTag, core::Quote(filePath_), label_,
                    total_ - transferred_.load(), total_);
    }
    return n;
  }

 private:
  void startProgressLogger() {
    for (auto next = core::Clock::now() + every_;; next += every_) {
      if (ctx_->WaitUntil(next) || doneLogged_.load() == 1) return;
      const int64_t done = transferred_.load();
      if (done >= total_) return;
      applog::Debug("[{}] 文件{}{}进度: {:.2f}%, 剩余: {}字节, 总大小: {}字节", kTag, core::Quote(filePath_), label_,
                    static_cast<double>(done) / static_cast<double>(total_) * 100, total_ - done, total_);
    }
  }

  Reader& reader_;
  const std::string filePath_;
  const int64_t total_;
  std::atomic<int64_t> transferred_;
  const std::string_view label_;
  const core::Clock::duration every_;
  std::atomic<uint32_t> doneLogged_{0};
  core::ContextPtr ctx_;
  core::CancelFunc stop_;
  std::thread logger_;
};

attemptError uploadAttempt(const core::ContextPtr& ctx, const std::string& host, const std::string& user,
                           const std::string& password, const std::string& dir, const std::string& remotePath,
                           const std::string& localPath, int fd, int64_t size, const TransferOptions& opts) {
  auto conn = dialFTP(ctx, host);
  if (!conn) return stopError(conn.error());
  onExit quit{[&] { (*conn)->Quit(); }};
  if (auto err = (*conn)->Login(user, password)) return stopError(err);
  if (auto err = (*conn)->MakeDirAll(dir)) return {err, core::Is(err, ErrDirRefused)};
  int64_t offset = 0;
  // A larger remote file is not ours to continue: start over.
  if (auto remote = (*conn)->FileSize(remotePath); remote && *remote <= size) offset = *remote;
  if (::lseek(fd, offset, SEEK_SET) < 0) return stopError(core::LastSysError("seek " + localPath));
  localFile file(fd, localPath);
  progressReader progress(file, localPath, size, offset, "上传", ctx, opts.progressEvery);
  return {(*conn)->StoreFrom(remotePath, progress, offset)};
}

attemptError downloadAttempt(const core::ContextPtr& ctx, const std::string& host, const std::string& user,
                             const std::string& password, const std::string& remotePath,
                             const std::string& localPath, const ResumeRecord& record, int fd, int64_t& offset,
                             const TransferOptions& opts) {
  auto conn = dialFTP(ctx, host);
  if (!conn) return stopError(conn.error());
  onExit quit{[&] { (*conn)->Quit(); }};
  if (auto err = (*conn)->Login(user, password)) return stopError(err);
  auto size = (*conn)->FileSize(remotePath);
  if (!size) return stopError(size.error());
  auto modTime = (*conn)->ModTime(remotePath);
  if (!modTime) return {modTime.error()};
  const RemoteFile remote{host, remotePath, *size, *modTime};
  // Bytes are continued only when they came from this very file: a firmware whose first part
  // came from another file would still pass for complete.
  const bool sameFile = record.Matches(remote);
  if (offset > 0 && (!sameFile || *size < offset)) {
    offset = 0;  // start over without stale bytes, before the record can vouch for them
    if (::ftruncate(fd, 0) != 0) return stopError(core::LastSysError("truncate " + localPath));
  }
  if (offset == 0 && !sameFile) {
    if (auto err = record.Write(remote)) return stopError(err);
  }
  // Complete from an earlier call: some servers refuse a REST at the end of the file.
  if (offset > 0 && *size == offset) return {};
  if (::lseek(fd, offset, SEEK_SET) < 0) return stopError(core::LastSysError("seek " + localPath));
  auto stream = (*conn)->RetrieveFrom(remotePath, offset);
  if (!stream) return {stream.error()};
  progressReader progress(**stream, remotePath, *size, offset, "下载", ctx, opts.progressEvery);
  localFile file(fd, localPath);
  int64_t copied = 0;
  auto err = Copy(file, progress, copied);
  // Whatever reached the file is kept: the next attempt continues after it.
  offset += copied;
  if (err) return {err};
  return {(*stream)->Close()};
}

}  // namespace

core::Result<std::string> UploadFileToFtp(const core::ContextPtr& ctx, const std::string& localPath,
                                          const std::string& host, const std::string& user,
                                          const std::string& password, std::chrono::nanoseconds timeout,
                                          const TransferOptions& opts) {
  if (auto err = checkOptions(opts)) return err;
  auto claim = tryLockFile(localPath);
  if (!claim) return core::Errorf("文件{}正在使用中", core::Quote(localPath));
  auto [tctx, cancel] = core::WithTimeout(ctx ? ctx : core::Background(), timeout);
  onExit cancelOnExit{cancel};
  const std::string dir = UploadDir;
  if (dir.empty()) return core::Errorf("无效的上传目录");
  core::Fd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return core::LastSysError("open " + localPath);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::LastSysError("stat " + localPath);
  if (!S_ISREG(st.st_mode)) return core::Errorf("{}: not a regular file", localPath);
  const std::string remotePath = baseapp::JoinPath(dir, std::string(baseapp::BaseName(localPath)));
  auto err = retryUntilDone(tctx, opts, [&, tctx = tctx] {  // a copy: clang 14 cannot capture a structured binding
    return uploadAttempt(tctx, host, user, password, dir, remotePath, localPath, fd.get(), st.st_size, opts);
  });
  if (err) return err;
  return remotePath;
}

core::Result<std::string> DownloadFileFromFtp(const core::ContextPtr& ctx, const std::string& host,
                                              const std::string& user, const std::string& password,
                                              const std::string& remotePath, const std::string& localDir,
                                              std::chrono::nanoseconds timeout, const TransferOptions& opts) {
  if (auto err = checkOptions(opts)) return err;
  auto claim = tryLockFile(remotePath);
  if (!claim) return core::Errorf("文件{}正在使用中", core::Quote(remotePath));
  auto [tctx, cancel] = core::WithTimeout(ctx ? ctx : core::Background(), timeout);
  onExit cancelOnExit{cancel};
  const std::string localPath = baseapp::JoinPath(localDir, std::string(baseapp::BaseName(remotePath)));
  core::Fd fd(::open(localPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.ok()) return core::LastSysError("open " + localPath);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::LastSysError("stat " + localPath);
  int64_t offset = st.st_size;  // a partial file of an earlier download of the same file is continued
  const ResumeRecord record(localPath);
  auto err = retryUntilDone(tctx, opts, [&, tctx = tctx] {  // a copy: clang 14 cannot capture a structured binding
    return downloadAttempt(tctx, host, user, password, remotePath, localPath, record, fd.get(), offset, opts);
  });
  if (err) return err;
  record.Remove();
  return localPath;
}

}  // namespace ftpclient
