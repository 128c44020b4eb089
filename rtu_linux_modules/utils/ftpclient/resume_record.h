// The record kept beside a partial download that names the remote file its bytes came from, so
// that a later download continues the partial file only when the server still has that file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rtu_linux_modules/core/error.h"

namespace ftpclient {

// What tells one remote file from another under the same name.
struct RemoteFile {
  std::string host;  // "name:port" as dialled
  std::string path;
  int64_t size = 0;
  std::optional<std::string> modTime;  // MDTM, where the server offers it
};

// "<local>.origin": lines "remote <host> <path>", "size <n>" and, when known, "mdtm <time>".
class ResumeRecord {
 public:
  explicit ResumeRecord(const std::string& localPath) : path_(localPath + ".origin") {}

  // True when the record on disk names exactly this remote file.
  bool Matches(const RemoteFile& remote) const;
  // Replaces the record whole (written beside it, synced, renamed over it).
  core::Error Write(const RemoteFile& remote) const;
  // After a complete download: nothing is left to continue.
  void Remove() const;

 private:
  std::string path_;
};

}  // namespace ftpclient
