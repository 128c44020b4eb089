#include "app/utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/fd.h"

namespace utils {

namespace {

using core::Fd;

// A directory stream, closed on every way out.
class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

core::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::LastSysError("write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Go's filepath.Dir and filepath.Base for the temporary file's name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  return {dir, p.substr(slash + 1)};
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when dst exists and is src itself (also through a hard link).
bool isSameFileAs(const struct stat& src, const std::string& dst) {
  struct stat st {};
  return ::stat(dst.c_str(), &st) == 0 && sameFile(src, st);
}

struct FileInfo {
  std::string name;
  std::string path;
  int64_t modTime;  // nanoseconds since the epoch
};

}  // namespace

core::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return core::LastSysError("open " + path);
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::LastSysError("read " + path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

core::Error WriteFileAtomic(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, std::span(&data, 1));
}

core::Error WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces) {
  thread_local std::mt19937 rng{std::random_device{}()};
  auto [dir, base] = splitPath(path);
  const std::string prefix = (dir.back() == '/' ? dir : dir + "/") + "." + base + ".tmp-";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto err = baseapp::ReplaceFile(path, prefix + std::to_string(rng()), pieces, 0600, true);
    if (err.Errno() != EEXIST) return err;
  }
  return core::Error::Sys("open " + prefix, EEXIST);
}

core::Result<std::vector<std::string>> GetSortedFiles(const core::ContextPtr& ctx, const std::string& dir,
                                                      std::string_view ext, bool newestFirst) {
  Dir d(::opendir(dir.c_str()));
  if (!d.get()) return core::LastSysError("open " + dir);
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return core::LastSysError("readdirent " + dir);
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, e->d_type);
  }
  std::sort(entries.begin(), entries.end());

  std::vector<FileInfo> files;
  for (const auto& [name, type] : entries) {
    if (ctx) {
      if (auto err = ctx->Err()) return err;
    }
    if (type == DT_DIR) continue;
    size_t dot = name.rfind('.');
    std::string_view nameExt = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    if (nameExt != ext) continue;
    struct stat st {};
    // Gone meanwhile: skipped. Some file systems give no type in the entry, so lstat decides too.
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    files.push_back({name, dir.empty() ? name : baseapp::JoinPath(dir, name), mtime});
  }
  std::sort(files.begin(), files.end(), [newestFirst](const FileInfo& a, const FileInfo& b) {
    if (a.modTime != b.modTime) return newestFirst ? a.modTime > b.modTime : a.modTime < b.modTime;
    return a.name < b.name;
  });
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (auto& f : files) paths.push_back(std::move(f.path));
  return paths;
}

core::Error CopyFile(const std::string& src, const std::string& dst) {
  struct stat srcInfo {};
  if (::stat(src.c_str(), &srcInfo) != 0) return core::LastSysError("stat " + src);
  if (isSameFileAs(srcInfo, dst)) return {};
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return core::LastSysError("open " + src);
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.ok()) return core::LastSysError("open " + dst);
  core::Error copyErr;
  char buf[65536];
  while (!copyErr) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copyErr = core::LastSysError("read " + src);
      break;
    }
    if (n == 0) break;
    copyErr = writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), dst);
  }
  const bool closeFailed = out.Close() != 0;
  if (copyErr) return copyErr;
  if (closeFailed) return core::LastSysError("close " + dst);
  return {};
}

core::Error MoveFile(const std::string& src, const std::string& dst) {
  struct stat srcInfo {};
  if (::stat(src.c_str(), &srcInfo) != 0) return core::LastSysError("stat " + src);
  if (isSameFileAs(srcInfo, dst)) return {};
  if (auto err = CopyFile(src, dst)) return err;
  if (::unlink(src.c_str()) != 0) return core::LastSysError("remove " + src);
  return {};
}

}  // namespace utils
