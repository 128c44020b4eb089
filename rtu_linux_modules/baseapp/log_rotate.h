// The log file: rotated by size into timestamped backups, old backups pruned by count and age and gzipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "rtu_linux_modules/baseapp/log_output.h"

namespace applog {

struct RotateOptions {
  std::string filename;     // the live file, "<dir>/<name>.log"
  int64_t maxSizeMB = 0;    // rotate when a write would pass it; 0 or less: 100
  int64_t maxAgeDays = 0;   // backups older than this are removed; 0 or less: no limit
  int64_t maxBackups = 0;   // backups beyond this count are removed; 0 or less: keep all
  bool compress = false;    // backups are replaced by "<backup>.gz"
};

// The backup name of filename rotated at t: "-" and the local time "YYYY-MM-DDThh-mm-ss.mmm" before the extension.
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

class RotatingFileWriter final : public Writer {
 public:
  explicit RotatingFileWriter(RotateOptions opt);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends p, rotating first when it would take the file past the limit. An existing file is appended to.
  core::Result<size_t> Write(std::string_view p) override;
  // Closes the file and waits for pending pruning and compression; later writes fail.
  void Close();

 private:
  int64_t maxBytes() const;
  core::Error openExistingOrNew(int64_t writeLen);
  core::Error openNew();
  void closeFile();
  void requestCleanup();
  void cleanupLoop();
  void cleanup();

  const RotateOptions opt_;

  std::mutex mu_;  // the file
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;

  // Pruning and gzip run off the writing threads.
  std::mutex cleanMu_;
  std::condition_variable cleanCv_;
  bool cleanPending_ = false;
  bool cleanStop_ = false;
  std::thread cleaner_;
};

}  // namespace applog
