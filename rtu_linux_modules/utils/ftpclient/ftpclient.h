// Single-file transfers between the device and FTP servers, bounded by one overall deadline,
// resumed from where an earlier attempt stopped and retried every second until that deadline.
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

// Sends localPath to UploadDir on host ("name:port"); returns the remote path. ctx may be null.
core::Result<std::string> UploadFileToFtp(const core::ContextPtr& ctx, const std::string& localPath,
                                          const std::string& host, const std::string& user,
                                          const std::string& password, std::chrono::nanoseconds timeout);

// Fetches remotePath from host into localDir under its base name; returns the local path. A
// partial file there is continued only when its ResumeRecord names the same remote file.
core::Result<std::string> DownloadFileFromFtp(const core::ContextPtr& ctx, const std::string& host,
                                              const std::string& user, const std::string& password,
                                              const std::string& remotePath, const std::string& localDir,
                                              std::chrono::nanoseconds timeout);

}  // namespace ftpclient
