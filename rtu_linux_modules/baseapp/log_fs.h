// File steps shared by the logging settings and the log writer: directories with a mode, files flushed to disk.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "rtu_linux_modules/core/error.h"

namespace baseapp {

// Creates dir and its missing parents with mode (less umask); an existing directory is fine.
core::Error MkdirAll(const std::string& dir, mode_t mode);

// Creates path (failing with EEXIST when exclusive and it exists, truncating otherwise), writes data,
// flushes it to disk and closes it. A file this call created and could not complete is removed.
core::Error WriteFileSynced(const std::string& path, std::string_view data, mode_t mode, bool exclusive);

// Flushes a directory entry change (a rename) to disk; best effort.
void SyncDir(const std::string& dir);

// The directory part of a path ("." when it has none).
std::string DirName(const std::string& path);
// The last element of a path.
std::string_view BaseName(std::string_view path);
// dir + "/" + name.
std::string JoinDir(const std::string& dir, const std::string& name);

}  // namespace baseapp
