// File operations with Go-style error texts ("open /x: no such file or directory").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace utils {

// The whole content of a file.
core::Result<std::string> ReadFile(const std::string& path);

// Replaces path with data through a flushed temporary sibling (".<name>.tmp-<random>", mode 0600)
// and a rename, so readers see the old file or the complete new one.
core::Error WriteFileAtomic(const std::string& path, std::string_view data);
// The same with the data given as pieces, so that a caller need not join them first.
core::Error WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces);

// Full paths of the regular entries of dir whose extension (from the last ".") is exactly ext,
// ordered by modification time (newest or oldest first), equal times by name.
core::Result<std::vector<std::string>> GetSortedFiles(const core::ContextPtr& ctx, const std::string& dir,
                                                      std::string_view ext, bool newestFirst);

// Copies the bytes of src into dst (created 0666 less umask, or truncated). Same file: nothing to do.
core::Error CopyFile(const std::string& src, const std::string& dst);
// Copies, then removes src; never renames, so it works across file systems.
core::Error MoveFile(const std::string& src, const std::string& dst);

}  // namespace utils
