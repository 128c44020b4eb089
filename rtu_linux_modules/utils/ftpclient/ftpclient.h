// Single-file transfers between the device and FTP servers, bounded by one overall deadline,
// resumed from where an earlier attempt stopped and retried after a pause until that deadline.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/result.h"

namespace ftpclient {

class uploader {
 public:
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // So that std::lock_guard / std::unique_lock work as well.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::mutex mu_;
};

// Wrapped into the error of a transfer whose remote file the server says it does not have (550).
extern const core::Error ErrFileUnavailable;

// Held by callers that run a sequence of uploads, across setting UploadDir and the uploads.
extern uploader Uploader;
// The remote directory UploadFileToFtp stores into; read under Uploader. Empty: not set.
extern std::string UploadDir;

// The pauses of one transfer; the defaults are the program's. Each must be positive.
struct TransferOptions {
  // Between a failed attempt and the next.
  std::chrono::milliseconds retryPause{1000};
  // A transfer that keeps failing logs at most one line per this much time, with the count of
  // failures since its previous line.
  std::chrono::milliseconds retryLogEvery{10000};
  // Between two progress lines of a running attempt.
  std::chrono::milliseconds progressEvery{2000};
};

// Sends localPath to UploadDir on host ("name:port"); returns the remote path. ctx may be null.
core::Result<std::string> UploadFileToFtp(const core::ContextPtr& ctx, const std::string& localPath,
                                          const std::string& host, const std::string& user,
                                          const std::string& password, std::chrono::nanoseconds timeout,
                                          const TransferOptions& opts = {});

// Fetches remotePath from host into localDir under its base name; returns the local path. A
// partial file there is continued only when its ResumeRecord names the same remote file.
core::Result<std::string> DownloadFileFromFtp(const core::ContextPtr& ctx, const std::string& host,
                                              const std::string& user, const std::string& password,
                                              const std::string& remotePath, const std::string& localDir,
                                              std::chrono::nanoseconds timeout, const TransferOptions& opts = {});

}  // namespace ftpclient
