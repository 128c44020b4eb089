// Safe installation of the application's upgrade package (a gzip'ed tar archive).
#pragma once

#include <string>

#include "rtu_linux_modules/core/error.h"

namespace upgrade {

// Installs the files of a gzip'ed tar package into baseDir, all or nothing.
//
// Pass 1 reads the whole package (to the end of the gzip stream, checking its CRC) and checks every
// member before anything in baseDir changes. Refused, with an error naming the member and the reason:
// a truncated or corrupt stream, an empty package, a member path that is absolute, has a ".." element
// or repeats an earlier member, a device, fifo or socket, a symbolic link with an absolute target or
// one that leaves baseDir or passes through a symbolic link (it may end at one the package places), a
// hard link whose target is not a regular file placed earlier by the package, a path that passes
// through a symbolic link (placed by the package or already in baseDir) or a non-directory, and a
// member that would replace an existing directory by a non-directory, a path holding a line feed,
// and a member in the rollback area (var/rollback) or a non-directory on the way to it.
//
// Pass 2 writes every regular file to a temporary sibling (created exclusively, permission bits of
// the member without setuid/setgid/sticky, flushed to disk), creates missing directories, makes
// symbolic and hard links under temporary names, keeps the entries they replace in the rollback area
// (rollback.h; the new version is then on trial), renames each temporary entry over its target,
// flushes the directories and finally sets the directories' modes (the member's, without special
// bits). A failure before the renames removes every temporary entry and every directory it created,
// leaving baseDir as it was. Data is streamed: memory does not grow with a member's size.
//
// Owners are not restored: the files belong to the installing process.
core::Error InstallPackage(const std::string& packagePath, const std::string& baseDir);

}  // namespace upgrade
