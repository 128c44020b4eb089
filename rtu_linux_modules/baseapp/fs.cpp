#include "rtu_linux_modules/baseapp/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "rtu_linux_modules/core/fd.h"

namespace baseapp {

core::Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Error::Sys("mkdir " + dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it in the meantime.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return core::Error::Sys("mkdir " + dir, e);
  }
  return {};
}

core::Error WriteAll(int fd, std::span<const std::string_view> pieces, const std::string& path) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;
  while (true) {
    while (next < pieces.size() && iov.size() < IOV_MAX) {
      const std::string_view p = pieces[next++];
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    if (iov.empty()) return {};
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::LastSysError("write " + path);
    }
    // Drop what went out; a short write leaves the rest of a piece at the front.
    auto done = static_cast<size_t>(n);
    size_t i = 0;
    for (; i < iov.size() && done >= iov[i].iov_len; ++i) done -= iov[i].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(i));
    if (done > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + done;
      iov.front().iov_len -= done;
    }
  }
}

void SyncDir(const std::string& dir) {
  core::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

core::Error WriteFileSynced(const std::string& path, std::string_view data, mode_t mode, bool exclusive) {
  return WriteFileSynced(path, std::span(&data, 1), mode, exclusive);
}

core::Error WriteFileSynced(const std::string& path, std::span<const std::string_view> pieces, mode_t mode,
                            bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return core::LastSysError("open " + path);
  auto fail = [&](std::string_view op) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return core::Error::Sys(std::string(op) + " " + path, e);
  };
  if (auto err = WriteAll(fd, pieces, path)) {
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return core::Error::Sys("close " + path, e);
  }
  return {};
}

core::Error ReplaceFile(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode,
                        bool exclusive) {
  return ReplaceFile(path, tmp, std::span(&data, 1), mode, exclusive);
}

core::Error ReplaceFile(const std::string& path, const std::string& tmp, std::span<const std::string_view> pieces,
                        mode_t mode, bool exclusive) {
  if (auto err = WriteFileSynced(tmp, pieces, mode, exclusive)) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = core::LastSysError("rename " + tmp + " " + path);
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDir(DirName(path));
  return {};
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace baseapp
