#include "rtu_linux_modules/utils/ftpclient/resume_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/core/fd.h"

namespace ftpclient {

namespace {

// A record is a few short lines; anything longer is not one of ours.
constexpr size_t kMaxRecord = 4096;

std::string recordText(const RemoteFile& remote) {
  std::string text = fmt::format("remote {} {}\nsize {}\n", remote.host, remote.path, remote.size);
  if (remote.modTime) text += fmt::format("mdtm {}\n", *remote.modTime);
  return text;
}

// The file's bytes, or none when it is missing, unreadable or too long.
std::optional<std::string> readSmallFile(const std::string& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string text(kMaxRecord + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxRecord) return std::nullopt;
  text.resize(got);
  return text;
}

}  // namespace

bool ResumeRecord::Matches(const RemoteFile& remote) const { return readSmallFile(path_) == recordText(remote); }

core::Error ResumeRecord::Write(const RemoteFile& remote) const {
  return baseapp::ReplaceFile(path_, path_ + ".tmp", recordText(remote), 0644, false);
}

void ResumeRecord::Remove() const { ::unlink(path_.c_str()); }

}  // namespace ftpclient
