#include "app/upgrade/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/upgrade/archive_library.h"
#include "app/upgrade/rollback.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/text.h"

namespace upgrade {

namespace {

constexpr size_t kBufSize = 64 * 1024;
constexpr size_t kMaxMembers = 100000;
constexpr size_t kMaxPath = 4000;
// What pass 1 keeps per member is its names: their sum is bounded too.
constexpr size_t kMaxNameBytes = 16 * 1024 * 1024;

enum class Kind { Root, File, Dir, Symlink, Hardlink };

struct Member {
  std::string name;  // as in the archive, for messages
  std::string path;  // cleaned, relative to the base directory; empty for the base directory itself
  Kind kind = Kind::File;
  mode_t perm = 0;
  int64_t size = 0;
  std::string link;  // symbolic link target as given, or hard link target (cleaned)
  size_t source = 0;  // hard link: index of the regular file it links to
};

core::Error memberError(const std::string& name, std::string_view reason) {
  return core::Errorf("package member {}: {}", core::Quote(name), reason);
}

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Cleans a member path: no absolute path, no ".." element; "." and empty elements dropped.
// Sets reason and returns nullopt when the path is refused.
std::optional<std::string> cleanMemberPath(std::string_view raw, std::string& reason) {
  if (raw.empty()) {
    reason = "empty path";
    return std::nullopt;
  }
  if (raw.size() > kMaxPath) {
    reason = "path too long";
    return std::nullopt;
  }
  if (raw.find('\0') != std::string_view::npos) {
    reason = "path holds a NUL byte";
    return std::nullopt;
  }
  // The restore reads the paths it undoes one per line.
  if (raw.find('\n') != std::string_view::npos) {
    reason = "path holds a line feed";
    return std::nullopt;
  }
  if (raw.front() == '/') {
    reason = "absolute path";
    return std::nullopt;
  }
  std::vector<std::string> kept;
  int depth = 0;
  bool climbs = false, out = false;
  for (auto& part : splitPath(raw)) {
    if (part == ".") continue;
    if (part == "..") {
      climbs = true;
      if (--depth < 0) out = true;
      continue;
    }
    ++depth;
    kept.push_back(part);
  }
  if (out) {
    reason = "path leaves the base directory";
    return std::nullopt;
  }
  if (climbs) {
    reason = "path has a \"..\" element";
    return std::nullopt;
  }
  return joinParts(kept, kept.size());
}

std::string parentOf(const std::string& rel) {
  size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string absPath(const std::string& base, const std::string& rel) {
  return rel.empty() ? base : base + "/" + rel;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

core::Error archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return core::Errorf("{}: {}", what, msg ? msg : "unknown error");
}

// Reads the whole file as gzip with zlib, checking every member's CRC and length.
core::Error checkGzip(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return core::LastSysError("seek package");
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return core::Error::New("package: cannot start the gzip decoder");
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* z) { inflateEnd(z); });
  std::vector<unsigned char> in(kBufSize), out(kBufSize);
  bool first = true, ended = false;
  uint64_t total = 0;
  // Appends file data after the unread input; 0 at the end of the file.
  auto fill = [&]() -> ssize_t {
    if (zs.avail_in > 0 && zs.next_in != in.data()) std::memmove(in.data(), zs.next_in, zs.avail_in);
    zs.next_in = in.data();
    ssize_t n;
    do {
      n = ::read(fd, in.data() + zs.avail_in, in.size() - zs.avail_in);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      total += static_cast<uint64_t>(n);
      zs.avail_in += static_cast<uInt>(n);
    }
    return n;
  };
  for (;;) {
    if (zs.avail_in < 2) {
      ssize_t n = fill();
      if (n < 0) return core::LastSysError("read package");
      if (n == 0 && zs.avail_in == 0) break;
    }
    if (first || ended) {
      // A gzip member starts here: the first one, or one more of concatenated streams.
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        if (first) return core::Error::New("package is not a gzip stream");
        return core::Error::New("package is corrupt: data after the end of the gzip stream");
      }
      if (ended) inflateReset(&zs);
      first = ended = false;
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      ended = true;
      continue;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR) {
      // No progress: more input is needed.
      ssize_t n = fill();
      if (n < 0) return core::LastSysError("read package");
      if (n == 0) break;
      continue;
    }
    if (ret == Z_MEM_ERROR) return core::Error::New("package: out of memory in the gzip decoder");
    return core::Errorf("package is corrupt: {}", zs.msg ? zs.msg : "invalid gzip data");
  }
  if (total == 0) return core::Error::New("package is empty (0 bytes)");
  if (ended) return {};
  return core::Error::New("package is truncated: the gzip stream ends early");
}

core::Result<ArchivePtr> openArchive(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return core::LastSysError("seek package");
  if (auto err = LoadArchiveLibrary()) return err;
  ArchivePtr a(archive_read_new());
  if (!a) return core::Error::New("package: cannot start the archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, kBufSize) != ARCHIVE_OK) return archiveError(a.get(), "package is corrupt");
  return a;
}

// Reads one header's description; a refused member type gives an error.
core::Result<Member> describe(archive_entry* e) {
  const char* rawName = archive_entry_pathname(e);
  if (!rawName) return core::Error::New("package member without a readable name");
  Member m;
  m.name = rawName;
  std::string reason;
  auto path = cleanMemberPath(m.name, reason);
  if (!path) return memberError(m.name, reason);
  m.path = *path;
  m.perm = static_cast<mode_t>(archive_entry_perm(e)) & 0777;
  m.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  if (const char* hl = archive_entry_hardlink(e)) {
    m.kind = Kind::Hardlink;
    std::string r;
    auto target = cleanMemberPath(hl, r);
    if (!target) return memberError(m.name, "hard link target " + core::Quote(hl) + ": " + r);
    m.link = *target;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: m.kind = Kind::File; break;
      case AE_IFDIR: m.kind = Kind::Dir; break;
      case AE_IFLNK: {
        m.kind = Kind::Symlink;
        const char* t = archive_entry_symlink(e);
        m.link = t ? t : "";
        break;
      }
      case AE_IFCHR: return memberError(m.name, "a character device is not allowed");
      case AE_IFBLK: return memberError(m.name, "a block device is not allowed");
      case AE_IFIFO: return memberError(m.name, "a fifo is not allowed");
      case AE_IFSOCK: return memberError(m.name, "a socket is not allowed");
      default: return memberError(m.name, "unsupported member type");
    }
  }
  if (m.path.empty()) {
    if (m.kind != Kind::Dir) return memberError(m.name, "names the base directory itself");
    m.kind = Kind::Root;  // "./": the base directory; left as it is
  }
  return m;
}

// What pass 1 learned: the members in archive order and where each path is placed.
struct Plan {
  std::vector<Member> members;
  std::unordered_map<std::string, size_t> byPath;
};

// lstat of the base directory's entries, cached: mode, or 0 when missing.
class ExistingTree {
 public:
  explicit ExistingTree(std::string base) : base_(std::move(base)) {}
  core::Result<mode_t> Mode(const std::string& rel) {
    auto it = cache_.find(rel);
    if (it != cache_.end()) return it->second;
    struct stat st {};
    mode_t mode = 0;
    if (::lstat(absPath(base_, rel).c_str(), &st) == 0) {
      mode = st.st_mode;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return core::LastSysError("lstat " + absPath(base_, rel));
    }
    cache_.emplace(rel, mode);
    return mode;
  }

 private:
  std::string base_;
  std::unordered_map<std::string, mode_t> cache_;
};

// Every proper prefix of rel must be a real directory (or missing) on disk and, when the package
// places it, a directory of the package.
core::Error checkTraversal(const Member& m, const std::string& rel, const Plan& plan, ExistingTree& tree,
                           std::string_view what) {
  auto parts = splitPath(rel);
  for (size_t n = 1; n < parts.size(); ++n) {
    std::string prefix = joinParts(parts, n);
    auto it = plan.byPath.find(prefix);
    if (it != plan.byPath.end()) {
      Kind k = plan.members[it->second].kind;
      if (k == Kind::Symlink)
        return memberError(m.name, fmt::format("{} passes through the symbolic link {} of the package", what,
                                               core::Quote(prefix)));
      if (k != Kind::Dir)
        return memberError(m.name, fmt::format("{} passes through {}, which is not a directory", what,
                                               core::Quote(prefix)));
    }
    auto mode = tree.Mode(prefix);
    if (!mode) return memberError(m.name, mode.error().Message());
    if (*mode == 0) continue;
    if (S_ISLNK(*mode))
      return memberError(m.name, fmt::format("{} passes through the symbolic link {} in the base directory",
                                             what, core::Quote(prefix)));
    if (!S_ISDIR(*mode))
      return memberError(m.name, fmt::format("{} passes through {}, which is not a directory", what,
                                             core::Quote(prefix)));
  }
  return {};
}

// A symbolic link's target: relative, ".." only at its start and not above the base directory, and
// passing through no symbolic link (it may end at one the package places).
core::Error checkSymlinkTarget(const Member& m, const Plan& plan, ExistingTree& tree) {
  const std::string& t = m.link;
  std::string qt = core::Quote(t);
  if (t.empty()) return memberError(m.name, "symbolic link with an empty target");
  if (t.front() == '/') return memberError(m.name, "symbolic link target " + qt + " is absolute");
  auto dir = splitPath(parentOf(m.path));
  bool named = false;
  std::vector<std::string> descend;
  for (auto& part : splitPath(t)) {
    if (part == ".") continue;
    if (part == "..") {
      if (named) return memberError(m.name, "symbolic link target " + qt + " has \"..\" after a name");
      if (dir.empty()) return memberError(m.name, "symbolic link target " + qt + " leaves the base directory");
      dir.pop_back();
      continue;
    }
    named = true;
    descend.push_back(part);
  }
  std::vector<std::string> full = dir;
  full.insert(full.end(), descend.begin(), descend.end());
  std::string resolved = joinParts(full, full.size());
  if (resolved.size() > kMaxPath) return memberError(m.name, "symbolic link target " + qt + " is too long");
  // Ancestors of the member were checked as real directories; look at what the target walks into.
  for (size_t n = dir.size() + 1; n <= full.size(); ++n) {
    std::string prefix = joinParts(full, n);
    bool last = n == full.size();
    auto it = plan.byPath.find(prefix);
    if (it != plan.byPath.end()) {
      if (plan.members[it->second].kind == Kind::Symlink && !last)
        return memberError(m.name, "symbolic link target " + qt + " passes through the symbolic link " +
                                       core::Quote(prefix) + " of the package");
      continue;  // the package decides what is there
    }
    auto mode = tree.Mode(prefix);
    if (!mode) return memberError(m.name, mode.error().Message());
    if (*mode != 0 && S_ISLNK(*mode))
      return memberError(m.name, "symbolic link target " + qt + " passes through the symbolic link " +
                                     core::Quote(prefix) + " in the base directory");
  }
  return {};
}

// The rollback area, and the directories on the way to it, are the installer's own.
core::Error checkRollbackArea(const Member& m) {
  const std::string area = kRollbackDir;
  if (m.path == area || m.path.starts_with(area + "/"))
    return memberError(m.name, "the rollback area " + core::Quote(area) + " is not the package's");
  if (area.starts_with(m.path + "/") && m.kind != Kind::Dir)
    return memberError(m.name, "only a directory may lie on the way to the rollback area " + core::Quote(area));
  return {};
}

core::Error checkPlan(Plan& plan, ExistingTree& tree) {
  for (size_t i = 0; i < plan.members.size(); ++i) {
    Member& m = plan.members[i];
    if (m.kind == Kind::Root) continue;
    if (auto err = checkRollbackArea(m)) return err;
    if (auto err = checkTraversal(m, m.path, plan, tree, "path")) return err;
    auto mode = tree.Mode(m.path);
    if (!mode) return memberError(m.name, mode.error().Message());
    if (*mode != 0) {
      if (m.kind == Kind::Dir && !S_ISDIR(*mode))
        return memberError(m.name, S_ISLNK(*mode) ? "an existing symbolic link is where the directory goes"
                                                  : "an existing file is where the directory goes");
      if (m.kind != Kind::Dir && S_ISDIR(*mode))
        return memberError(m.name, "an existing directory is where the file goes");
    }
    if (m.kind == Kind::Hardlink) {
      auto it = plan.byPath.find(m.link);
      if (it == plan.byPath.end() || it->second >= i ||
          (plan.members[it->second].kind != Kind::File && plan.members[it->second].kind != Kind::Hardlink))
        return memberError(m.name, "hard link target " + core::Quote(m.link) +
                                       " is not a regular file placed earlier by the package");
      const Member& target = plan.members[it->second];
      m.source = target.kind == Kind::Hardlink ? target.source : it->second;
    } else if (m.kind == Kind::Symlink) {
      if (auto err = checkSymlinkTarget(m, plan, tree)) return err;
    }
  }
  return {};
}

// Pass 1: the whole package read and checked; nothing written.
core::Result<Plan> readPlan(int fd, const std::string& baseDir) {
  if (auto err = checkGzip(fd)) return err;
  auto opened = openArchive(fd);
  if (!opened) return opened.error();
  archive* a = opened->get();
  Plan plan;
  size_t placed = 0, nameBytes = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (plan.members.empty()) return archiveError(a, "package is corrupt");
      return archiveError(a, "package is corrupt after member " + core::Quote(plan.members.back().name));
    }
    if (plan.members.size() >= kMaxMembers) return core::Errorf("package has more than {} members", kMaxMembers);
    auto m = describe(e);
    if (!m) return m.error();
    nameBytes += m->name.size() + m->path.size() + m->link.size();
    if (nameBytes > kMaxNameBytes) return core::Errorf("package member names exceed {} bytes in all", kMaxNameBytes);
    if (m->kind != Kind::Root) {
      if (!plan.byPath.emplace(m->path, plan.members.size()).second)
        return memberError(m->name, "path repeats an earlier member");
      ++placed;
    }
    if (int s = archive_read_data_skip(a); s != ARCHIVE_OK && s != ARCHIVE_WARN) return archiveError(a, "package member " + core::Quote(m->name));
    plan.members.push_back(std::move(*m));
  }
  if (placed == 0) return core::Error::New("package is empty: it has no member to install");
  ExistingTree tree(baseDir);
  if (auto err = checkPlan(plan, tree)) return err;
  return plan;
}

// Pass 2 state: what has been made so far, so that a failure can take it back.
class Installer {
 public:
  Installer(std::string base, const Plan& plan) : base_(std::move(base)), plan_(plan) {}
  ~Installer() { Rollback(); }

  core::Error Stage(archive* a, const Member& m, size_t index);
  core::Error Commit();
  void Rollback();
  // Final directory modes, set after the renames.
  void PlanDirModes();

 private:
  core::Error ensureDir(const std::string& rel);
  core::Error ensureParents(const std::string& rel);
  // Makes a fresh name beside target that no member uses and calls make(path) until it does not
  // fail with EEXIST.
  template <typename F>
  core::Result<std::string> makeTemp(const std::string& rel, F make);
  core::Error writeFile(archive* a, const Member& m, int fd, const std::string& tmp);

  std::string base_;
  const Plan& plan_;
  std::vector<std::string> temps_;                     // absolute temporary paths, in order made
  std::vector<std::pair<std::string, std::string>> renames_;  // temporary -> target (absolute)
  std::unordered_map<size_t, std::string> tmpOf_;      // member index -> its temporary path
  std::vector<std::string> createdDirs_;               // absolute, parents first
  std::vector<std::pair<std::string, mode_t>> dirModes_;
  unsigned counter_ = 0;
  bool committed_ = false;
};

void Installer::PlanDirModes() {
  for (const auto& m : plan_.members)
    if (m.kind == Kind::Dir) dirModes_.emplace_back(absPath(base_, m.path), m.perm);
}

core::Error Installer::ensureDir(const std::string& rel) {
  std::string abs = absPath(base_, rel);
  struct stat st {};
  if (::lstat(abs.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Errorf("install {}: not a directory", core::Quote(rel));
  }
  if (errno != ENOENT) return core::LastSysError("lstat " + abs);
  // Owner-only until the end, so that a read-only member mode cannot block the renames.
  if (::mkdir(abs.c_str(), 0700) != 0) return core::LastSysError("mkdir " + abs);
  createdDirs_.push_back(abs);
  if (!plan_.byPath.count(rel)) dirModes_.emplace_back(abs, 0755);  // implied by a member's path
  return {};
}

core::Error Installer::ensureParents(const std::string& rel) {
  auto parts = splitPath(rel);
  for (size_t n = 1; n < parts.size(); ++n)
    if (auto err = ensureDir(joinParts(parts, n))) return err;
  return {};
}

template <typename F>
core::Result<std::string> Installer::makeTemp(const std::string& rel, F make) {
  std::string dir = parentOf(rel);
  for (int tries = 0; tries < 1000; ++tries) {
    std::string name = fmt::format(".pkgtmp.{}.{}", ::getpid(), counter_++);
    std::string tmpRel = dir.empty() ? name : dir + "/" + name;
    if (plan_.byPath.count(tmpRel)) continue;
    std::string abs = absPath(base_, tmpRel);
    if (make(abs)) {
      temps_.push_back(abs);
      return abs;
    }
    if (errno != EEXIST) return core::LastSysError("create " + abs);
  }
  return core::Errorf("install {}: no free temporary name", core::Quote(rel));
}

core::Error Installer::writeFile(archive* a, const Member& m, int fd, const std::string& tmp) {
  for (;;) {
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a, "package member " + core::Quote(m.name));
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
      ssize_t n = ::pwrite(fd, p, len, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::LastSysError("write " + tmp);
      }
      p += n;
      len -= static_cast<size_t>(n);
      offset += n;
    }
  }
  // A sparse member may end in a hole.
  if (::ftruncate(fd, m.size) != 0) return core::LastSysError("truncate " + tmp);
  if (::fchmod(fd, m.perm) != 0) return core::LastSysError("chmod " + tmp);
  if (::fsync(fd) != 0) return core::LastSysError("sync " + tmp);
  return {};
}

core::Error Installer::Stage(archive* a, const Member& m, size_t index) {
  switch (m.kind) {
    case Kind::Root: return {};
    case Kind::Dir:
      if (auto err = ensureParents(m.path)) return err;
      return ensureDir(m.path);
    case Kind::File: {
      if (auto err = ensureParents(m.path)) return err;
      int fd = -1;
      auto tmp = makeTemp(m.path, [&](const std::string& p) {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0;
      });
      if (!tmp) return tmp.error();
      core::Fd file(fd);
      if (auto err = writeFile(a, m, file.get(), *tmp)) return err;
      if (file.Close() != 0) return core::LastSysError("close " + *tmp);
      tmpOf_[index] = *tmp;
      renames_.emplace_back(*tmp, absPath(base_, m.path));
      return {};
    }
    case Kind::Symlink: {
      if (auto err = ensureParents(m.path)) return err;
      auto tmp = makeTemp(m.path, [&](const std::string& p) { return ::symlink(m.link.c_str(), p.c_str()) == 0; });
      if (!tmp) return tmp.error();
      renames_.emplace_back(*tmp, absPath(base_, m.path));
      return {};
    }
    case Kind::Hardlink: {
      if (auto err = ensureParents(m.path)) return err;
      auto src = tmpOf_.find(m.source);
      if (src == tmpOf_.end()) return memberError(m.name, "hard link target was not written");
      auto tmp = makeTemp(m.path, [&](const std::string& p) { return ::link(src->second.c_str(), p.c_str()) == 0; });
      if (!tmp) return tmp.error();
      renames_.emplace_back(*tmp, absPath(base_, m.path));
      return {};
    }
  }
  return {};
}

void syncDir(const std::string& dir) {
  core::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

core::Error Installer::Commit() {
  // The previous version is kept whole before the first rename; a failure here changes nothing.
  auto relative = [&](const std::string& abs) { return abs.substr(base_.size() + 1); };
  std::vector<std::string> targets, madeDirs;
  for (const auto& r : renames_) targets.push_back(relative(r.second));
  for (const auto& d : createdDirs_) madeDirs.push_back(relative(d));
  auto previous = PreviousVersion::Keep(base_, targets, madeDirs);
  if (!previous) return core::Wrapf(previous.error(), "keep the previous version: {}", previous.error());
  committed_ = true;
  core::Error first;
  size_t done = 0;
  for (; done < renames_.size(); ++done) {
    const auto& [tmp, target] = renames_[done];
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      first = core::LastSysError("rename " + tmp + " " + target);
      break;
    }
  }
  // What was not renamed is taken away; what was stays (it is complete).
  for (size_t i = done; i < renames_.size(); ++i) ::unlink(renames_[i].first.c_str());
  temps_.clear();
  createdDirs_.clear();
  // Deepest first, so that a read-only parent does not stop the change of a child.
  std::sort(dirModes_.begin(), dirModes_.end(), [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  for (const auto& [dir, mode] : dirModes_) {
    if (::chmod(dir.c_str(), mode) != 0 && !first) first = core::LastSysError("chmod " + dir);
  }
  std::set<std::string> dirs;
  for (const auto& r : renames_) dirs.insert(baseapp::DirName(r.second));
  for (const auto& d : dirModes_) {
    dirs.insert(d.first);
    dirs.insert(baseapp::DirName(d.first));
  }
  for (const auto& d : dirs) syncDir(d);
  // A partial install stays "installing": the next start restores the previous version.
  if (first) return core::Wrapf(first, "package partly installed: {}", first);
  return (*previous)->StartTrial();
}

void Installer::Rollback() {
  if (committed_) return;
  for (auto it = temps_.rbegin(); it != temps_.rend(); ++it) ::unlink(it->c_str());
  temps_.clear();
  for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) ::rmdir(it->c_str());
  createdDirs_.clear();
  committed_ = true;
}

bool sameHeader(const Member& a, const Member& b) {
  return a.name == b.name && a.kind == b.kind && a.perm == b.perm && a.size == b.size && a.link == b.link;
}

}  // namespace

core::Error InstallPackage(const std::string& packagePath, const std::string& baseDir) {
  core::Fd fd(::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return core::LastSysError("open " + packagePath);
  struct stat st {};
  if (::stat(baseDir.c_str(), &st) != 0) return core::LastSysError("stat " + baseDir);
  if (!S_ISDIR(st.st_mode)) return core::Errorf("install into {}: not a directory", baseDir);

  auto plan = readPlan(fd.get(), baseDir);
  if (!plan) return plan.error();

  // Pass 2: the package read again, each member staged beside its target, then all renamed.
  auto opened = openArchive(fd.get());
  if (!opened) return opened.error();
  archive* a = opened->get();
  Installer inst(baseDir, *plan);
  inst.PlanDirModes();
  size_t i = 0;
  for (;; ++i) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a, "package is corrupt");
    auto m = describe(e);
    if (!m) return m.error();
    if (i >= plan->members.size() || !sameHeader(*m, plan->members[i]))
      return core::Error::New("package changed while it was installed");
    if (auto err = inst.Stage(a, plan->members[i], i)) return err;
  }
  if (i != plan->members.size()) return core::Error::New("package changed while it was installed");
  return inst.Commit();
}

}  // namespace upgrade
