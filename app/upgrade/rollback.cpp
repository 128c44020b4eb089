#include "app/upgrade/rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/wallclock.h"

namespace upgrade {

namespace {

// The area is shared by the installer and the trial's end, which may run at once in one process.
std::mutex& areaMutex() {
  static std::mutex mu;
  return mu;
}

// Plain POSIX sh with mv, rm, rmdir and sync, so that it runs whatever the new version is. Each
// step can be repeated: a restore cut off by a power loss is done again at the next start.
constexpr std::string_view kRestoreScript = R"(#!/bin/sh
# Run before each start of the service while a new version is on trial.
area=${0%/*}
base=${area%/var/rollback}
[ -f "$area/trial" ] || exit 0
read -r state id < "$area/trial"
# Flushes the files named (coreutils), or everything where sync takes no names.
flush() { sync "$@" 2>/dev/null || sync; }
put() {
  printf '%s\n' "$2" > "$area/$1.tmp" && flush "$area/$1.tmp" && mv -f "$area/$1.tmp" "$area/$1" && flush "$area"
}
case $state in
  installing) reason="the installation of the new version was cut off and the previous version was restored" ;;
  ''|*[!0-9]*) reason="the new version's trial state was unreadable and the previous version was restored" ;;
  *)
    if [ "$state" -lt @STARTS@ ]; then
      put trial "$((state + 1)) $id"
      exit 0
    fi
    reason="the new version did not come up after @STARTS@ starts and was rolled back" ;;
esac
while IFS= read -r line; do
  kind=${line%% *}; rest=${line#* }; n=${rest%% *}; path=${rest#* }
  t=$base/$path
  case $kind in
    keep)
      if [ -e "$area/files/$n" ] || [ -L "$area/files/$n" ]; then
        # mv would move into a directory a link names.
        if [ -L "$t" ] && [ -d "$t" ]; then rm -f "$t"; fi
        mv -f "$area/files/$n" "$t"
      fi ;;
    new) rm -f "$t" ;;
    dir) rmdir "$t" 2>/dev/null ;;
  esac
done < "$area/manifest"
sync
put result "$reason"
rm -f "$area/trial"
flush "$area"
rm -rf "$area/files" "$area/manifest"
exit 0
)";

std::string restoreScript() {
  std::string s(kRestoreScript);
  const std::string starts = std::to_string(kTrialStarts);
  for (size_t at; (at = s.find("@STARTS@")) != std::string::npos;) s.replace(at, 8, starts);
  return s;
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

core::Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Errorf("remove {}: {}", path, ec.message());
  return {};
}

// "<state> <id>" of the trial file, or none when there is none.
std::optional<std::pair<std::string, std::string>> readTrial(const std::string& area) {
  std::ifstream in(join(area, "trial"));
  if (!in) return std::nullopt;
  std::string state, id;
  in >> state >> id;
  return std::pair{state, id};
}

core::Error writeTrial(const std::string& area, const std::string& text) {
  return baseapp::ReplaceFile(join(area, "trial"), join(area, "trial.tmp"), text + "\n", 0644, false);
}

// Removes the trial state, then what it guarded; the note and the script stay.
core::Error clearArea(const std::string& area) {
  if (::unlink(join(area, "trial").c_str()) != 0 && errno != ENOENT) return core::LastSysError("remove trial state");
  baseapp::SyncDir(area);
  if (auto err = removeAll(join(area, "files"))) return err;
  for (const char* name : {"manifest", "manifest.tmp", "trial.tmp"}) ::unlink(join(area, name).c_str());
  baseapp::SyncDir(area);
  return {};
}

// A copy where a hard link cannot be made (another file system): the link itself for a symbolic
// link, the data and mode for a file, flushed.
core::Error copyEntry(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return core::LastSysError("lstat " + from);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(from, ec);
    if (ec) return core::Errorf("read link {}: {}", from, ec.message());
    if (::symlink(target.c_str(), to.c_str()) != 0) return core::LastSysError("symlink " + to);
    return {};
  }
  std::ifstream in(from, std::ios::binary);
  if (!in) return core::Errorf("open {}: cannot read", from);
  std::ostringstream data;
  data << in.rdbuf();
  return baseapp::WriteFileSynced(to, data.str(), st.st_mode & 07777, true);
}

}  // namespace

std::string RollbackDir(const std::string& baseDir) { return join(baseDir, kRollbackDir); }
std::string RestoreScriptPath(const std::string& baseDir) { return join(RollbackDir(baseDir), "restore"); }

core::Result<std::unique_ptr<PreviousVersion>> PreviousVersion::Keep(const std::string& baseDir,
                                                                     const std::vector<std::string>& targets,
                                                                     const std::vector<std::string>& madeDirs) {
  std::unique_lock lock(areaMutex());
  const std::string area = RollbackDir(baseDir);
  if (auto err = baseapp::MkdirAll(area, 0700)) return err;
  if (auto err = clearArea(area)) return err;
  const std::string files = join(area, "files");
  if (::mkdir(files.c_str(), 0700) != 0) return core::LastSysError("mkdir " + files);
  std::string manifest;
  size_t n = 0;
  for (const auto& rel : targets) {
    const std::string target = join(baseDir, rel);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return core::LastSysError("lstat " + target);
      manifest += "new - " + rel + "\n";
      continue;
    }
    const std::string kept = join(files, std::to_string(n));
    // The old entry stays reachable under a second name; the install's rename only drops the first.
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, kept.c_str(), 0) != 0) {
      if (auto err = copyEntry(target, kept)) return err;
    }
    manifest += "keep " + std::to_string(n++) + " " + rel + "\n";
  }
  for (auto it = madeDirs.rbegin(); it != madeDirs.rend(); ++it) manifest += "dir - " + *it + "\n";
  baseapp::SyncDir(files);
  if (auto err = baseapp::ReplaceFile(join(area, "manifest"), join(area, "manifest.tmp"), manifest, 0600, false))
    return err;
  if (auto err = baseapp::ReplaceFile(RestoreScriptPath(baseDir), join(area, "restore.tmp"), restoreScript(), 0755,
                                      false))
    return err;
  const std::string id = std::to_string(core::WallNow().time_since_epoch().count()) + "-" +
                         std::to_string(::getpid());
  if (auto err = writeTrial(area, "installing " + id)) return err;
  return std::unique_ptr<PreviousVersion>(new PreviousVersion(area, id, std::move(lock)));
}

core::Error PreviousVersion::StartTrial() { return writeTrial(area_, "0 " + id_); }

std::optional<std::string> TrialAtStart(const std::string& baseDir) {
  std::lock_guard lock(areaMutex());
  const std::string area = RollbackDir(baseDir);
  auto trial = readTrial(area);
  if (!trial) {
    if (::access(area.c_str(), F_OK) == 0) (void)clearArea(area);
    return std::nullopt;
  }
  // "installing": the install was cut off and no restore ran (no service manager); such a mix is
  // left for the restore, never accepted.
  if (trial->first == "installing") return std::nullopt;
  return trial->second;
}

core::Error EndTrial(const std::string& baseDir, const std::string& id) {
  std::lock_guard lock(areaMutex());
  const std::string area = RollbackDir(baseDir);
  auto trial = readTrial(area);
  if (!trial || trial->second != id) return {};
  return clearArea(area);
}

std::optional<std::string> RollbackNote(const std::string& baseDir) {
  std::ifstream in(join(RollbackDir(baseDir), "result"));
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line.empty() ? std::nullopt : std::optional(line);
}

void RemoveRollbackNote(const std::string& baseDir) {
  const std::string area = RollbackDir(baseDir);
  ::unlink(join(area, "result").c_str());
  baseapp::SyncDir(area);
}

}  // namespace upgrade
