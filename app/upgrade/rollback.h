// The way back from a self-upgrade: the files an install replaces are kept in the rollback area
// (var/rollback under the base directory, where no package member may go) until the new version
// has shown that it runs. Before each start the service runs the area's restore script, written
// there by the installing version: it counts the new version's starts and, when they run out,
// puts the kept files back, removes the new ones and leaves a note of why.
//
// The area: trial ("installing <id>" while files are renamed, then "<starts> <id>"), manifest (one
// line per target: "keep <n> <path>" with the old entry as files/<n>, "new - <path>", "dir - <path>"
// for a directory the install made, deepest first), files/, restore, and the note result.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace upgrade {

// Relative to the base directory.
inline constexpr const char* kRollbackDir = "var/rollback";
// Starts the new version gets; the restore runs before the next one.
inline constexpr int kTrialStarts = 3;
// Running this long ends the trial even when a peer the health check waits for is away.
inline constexpr std::chrono::seconds kTrialTime{120};

std::string RollbackDir(const std::string& baseDir);
// The script the service runs before each start; missing until the first install.
std::string RestoreScriptPath(const std::string& baseDir);

// What an install keeps of the version it replaces. Holds the area for the install's whole run.
class PreviousVersion {
 public:
  // Keeps every existing target (paths relative to baseDir) and notes the others and the
  // directories the install made (parents first); the area and the state "installing" are on disk
  // when it returns. An earlier trial's area is given up: the running version is the one kept.
  static core::Result<std::unique_ptr<PreviousVersion>> Keep(const std::string& baseDir,
                                                             const std::vector<std::string>& targets,
                                                             const std::vector<std::string>& madeDirs);
  // Every file renamed and synced: the new version is on trial from its first start.
  core::Error StartTrial();

 private:
  PreviousVersion(std::string area, std::string id, std::unique_lock<std::mutex> lock)
      : area_(std::move(area)), id_(std::move(id)), lock_(std::move(lock)) {}
  std::string area_;
  std::string id_;
  std::unique_lock<std::mutex> lock_;
};

// The id of the trial this start is part of, or none. Without a trial, leftovers of an ended or
// unfinished one are removed.
std::optional<std::string> TrialAtStart(const std::string& baseDir);
// Ends trial id: the state first, then the kept files. Nothing when another install began since.
core::Error EndTrial(const std::string& baseDir, const std::string& id);

// The reason the restore left for the cloud, or none.
std::optional<std::string> RollbackNote(const std::string& baseDir);
void RemoveRollbackNote(const std::string& baseDir);

}  // namespace upgrade
