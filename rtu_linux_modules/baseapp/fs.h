// File steps: directories with a mode, files flushed to disk, files replaced whole.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "rtu_linux_modules/core/error.h"

namespace baseapp {

// Creates dir and its missing parents with mode (less umask); an existing directory is fine.
core::Error MkdirAll(const std::string& dir, mode_t mode);

// Creates path (failing with EEXIST when exclusive and anything, a link included, is there; truncating
// otherwise), writes data, flushes it to disk and closes it. A file this call created and could not
// complete is removed.
core::Error WriteFileSynced(const std::string& path, std::string_view data, mode_t mode, bool exclusive);
// The same with the data given as pieces written one after another.
core::Error WriteFileSynced(const std::string& path, std::span<const std::string_view> pieces, mode_t mode,
                            bool exclusive);

// Writes all pieces, one after another, to fd ("write <path>: ..." on failure).
core::Error WriteAll(int fd, std::span<const std::string_view> pieces, const std::string& path);

// Flushes a change of a directory's entries (a new file, a rename, a removal) to disk; best effort.
void SyncDir(const std::string& dir);

// Replaces path by data: the data goes to the sibling tmp (created with mode, exclusively when
// exclusive is set), is flushed to disk and renamed over path, and the rename is flushed too.
// Readers see the old file or the complete new one; tmp is removed on every failure.
core::Error ReplaceFile(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode,
                        bool exclusive);
core::Error ReplaceFile(const std::string& path, const std::string& tmp, std::span<const std::string_view> pieces,
                        mode_t mode, bool exclusive);

// The directory part of a path ("." when it has none).
std::string DirName(const std::string& path);
// The last element of a path.
std::string_view BaseName(std::string_view path);

}  // namespace baseapp
