#include "rtu_linux_modules/baseapp/log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"

namespace applog {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSizeMB = 100;
constexpr const char* kGzSuffix = ".gz";
// "2006-01-02T15-04-05.000": fixed width, so names sort as their times do.
constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";

std::string formatStamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return core::FormatLocalTime(t, "%Y-%m-%dT%H-%M-%S") + fmt::format(".{:03}", ms);
}

bool isStamp(std::string_view s) {
  if (s.size() != kStampShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampShape[i] == 'd' ? !digit : s[i] != kStampShape[i]) return false;
  }
  return true;
}

struct NameParts {
  std::string dir, prefix, ext;  // "<dir>/<prefix><stamp><ext>"
};

NameParts splitName(const std::string& filename) {
  NameParts p;
  p.dir = baseapp::DirName(filename);
  size_t slash = filename.find_last_of('/');
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) dot = base.size();
  p.prefix = base.substr(0, dot) + "-";
  p.ext = base.substr(dot);
  return p;
}

struct Backup {
  std::string name;   // file name in the directory
  std::string stamp;  // its rotation time
  bool gz;
};

// Backups of the live file in its directory, newest first.
std::vector<Backup> listBackups(const NameParts& parts) {
  std::vector<Backup> out;
  DIR* d = ::opendir(parts.dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(parts.prefix)) continue;
    std::string_view rest = n.substr(parts.prefix.size());
    bool gz = rest.ends_with(kGzSuffix);
    if (gz) rest.remove_suffix(std::string_view(kGzSuffix).size());
    if (!rest.ends_with(parts.ext)) continue;
    rest.remove_suffix(parts.ext.size());
    if (!isStamp(rest)) continue;
    out.push_back({std::string(n), std::string(rest), gz});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  return out;
}

// Replaces src by "<src>.gz"; a partial copy is removed.
core::Error gzipFile(const std::string& src) {
  const std::string dst = src + kGzSuffix;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::LastSysError("open " + src);
  struct stat st {};
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0640;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    auto err = core::LastSysError("open " + dst);
    ::close(in);
    return err;
  }
  gzFile gz = ::gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return core::Error::New("gzip " + dst + ": out of memory");
  }
  core::Error err;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = core::LastSysError("read " + src);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      err = core::Error::New("gzip " + dst + ": write failed");
      break;
    }
  }
  ::close(in);
  if (::gzclose(gz) != Z_OK && !err) err = core::Error::New("gzip " + dst + ": close failed");
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return core::LastSysError("remove " + src);
  return {};
}

}  // namespace

std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t) {
  NameParts p = splitName(filename);
  return baseapp::JoinPath(p.dir, p.prefix + formatStamp(t) + p.ext);
}

RotatingFileWriter::RotatingFileWriter(RotateOptions opt) : opt_(std::move(opt)) {
  cleaner_ = std::thread([this] { cleanupLoop(); });
}

RotatingFileWriter::~RotatingFileWriter() { Close(); }

int64_t RotatingFileWriter::maxBytes() const {
  int64_t mb = opt_.maxSizeMB > 0 ? opt_.maxSizeMB : kDefaultMaxSizeMB;
  return mb > std::numeric_limits<int64_t>::max() / kMegabyte ? std::numeric_limits<int64_t>::max() : mb * kMegabyte;
}

core::Result<size_t> RotatingFileWriter::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  if (closed_) return core::Error::New("write " + opt_.filename + ": file already closed");
  const auto len = static_cast<int64_t>(p.size());
  if (len > maxBytes()) {
    return core::Errorf("write length {} exceeds maximum file size {}", len, maxBytes());
  }
  if (fd_ < 0) {
    if (auto err = openExistingOrNew(len)) return err;
  }
  if (size_ + len > maxBytes()) {
    closeFile();
    if (auto err = openNew()) return err;
    requestCleanup();
  }
  if (auto err = WriteAll(fd_, p)) {
    return core::Wrapf(err, "write {}: {}", opt_.filename, err);
  }
  size_ += len;
  return p.size();
}

core::Error RotatingFileWriter::openExistingOrNew(int64_t writeLen) {
  requestCleanup();
  struct stat st {};
  if (::stat(opt_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return core::LastSysError("stat " + opt_.filename);
  }
  if (static_cast<int64_t>(st.st_size) + writeLen > maxBytes()) return openNew();
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is moved aside like a full one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = static_cast<int64_t>(st.st_size);
  return {};
}

core::Error RotatingFileWriter::openNew() {
  NameParts parts = splitName(opt_.filename);
  if (auto err = baseapp::MkdirAll(parts.dir, 0755)) return err;
  mode_t mode = 0640;
  struct stat st {};
  if (::stat(opt_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string backup = BackupName(opt_.filename, core::WallNow());
    if (::rename(opt_.filename.c_str(), backup.c_str()) != 0) {
      return core::LastSysError("rename " + opt_.filename + " " + backup);
    }
  }
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::LastSysError("open " + opt_.filename);
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFileWriter::Close() {
  {
    std::lock_guard lk(mu_);
    closeFile();
    closed_ = true;
  }
  {
    std::lock_guard lk(cleanMu_);
    cleanStop_ = true;
  }
  cleanCv_.notify_one();
  if (cleaner_.joinable()) cleaner_.join();
}

void RotatingFileWriter::requestCleanup() {
  {
    std::lock_guard lk(cleanMu_);
    cleanPending_ = true;
  }
  cleanCv_.notify_one();
}

void RotatingFileWriter::cleanupLoop() {
  std::unique_lock lk(cleanMu_);
  while (true) {
    cleanCv_.wait(lk, [this] { return cleanPending_ || cleanStop_; });
    // Work asked for before Close still runs, so Close leaves no half-done backups.
    if (cleanPending_) {
      cleanPending_ = false;
      lk.unlock();
      cleanup();
      lk.lock();
      continue;
    }
    return;
  }
}

void RotatingFileWriter::cleanup() {
  if (opt_.maxBackups <= 0 && opt_.maxAgeDays <= 0 && !opt_.compress) return;
  NameParts parts = splitName(opt_.filename);
  std::vector<Backup> files = listBackups(parts);
  std::vector<const Backup*> remove, keep;

  // A backup and its gzip copy (left by an interrupted compression) count once.
  std::set<std::string> preserved;
  for (const auto& f : files) {
    preserved.insert(f.gz ? f.name.substr(0, f.name.size() - std::string_view(kGzSuffix).size()) : f.name);
    bool overCount = opt_.maxBackups > 0 && static_cast<int64_t>(preserved.size()) > opt_.maxBackups;
    (overCount ? remove : keep).push_back(&f);
  }
  if (opt_.maxAgeDays > 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            core::WallNow().time_since_epoch()).count();
    if (opt_.maxAgeDays <= now / 86400) {
      const std::string cutoff = formatStamp(std::chrono::system_clock::time_point(
          std::chrono::seconds(now - opt_.maxAgeDays * 86400)));
      std::erase_if(keep, [&](const Backup* f) {
        if (f->stamp >= cutoff) return false;
        remove.push_back(f);
        return true;
      });
    }
  }
  for (const Backup* f : remove) ::unlink(baseapp::JoinPath(parts.dir, f->name).c_str());
  if (!opt_.compress) return;
  for (const Backup* f : keep) {
    if (f->gz) continue;
    if (auto err = gzipFile(baseapp::JoinPath(parts.dir, f->name))) {
      (void)WriteAll(STDERR_FILENO, fmt::format("Failed to compress log file, {}\n", err));
    }
  }
}

}  // namespace applog
