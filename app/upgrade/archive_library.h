// The archive reader's library, loaded when a package is first read rather than with the program.
#pragma once

#include "rtu_linux_modules/core/error.h"

namespace upgrade {

// Loads the library once and checks that it has every function the package reader calls; the
// archive_* functions may be called only after it succeeded.
core::Error LoadArchiveLibrary();

}  // namespace upgrade
