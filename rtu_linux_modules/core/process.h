// Running external programs without a shell in between.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace core {

// Runs argv[0] (looked up in PATH) with the given arguments, without a shell, sharing our stdout and stderr,
// and waits for it. The child gets no input, none of our descriptors beyond stdout and stderr,
// and the signal state of a fresh process. Errors read like Go's: "exit status 3", "signal: killed".
Error RunProcess(const std::vector<std::string>& argv);

// RunProcess in a process group of its own that ends with ctx (null: never): when ctx ends first,
// the group gets SIGTERM and, 2 s later, SIGKILL if its first process is still there; whatever of
// the group outlives that process gets SIGKILL. The child is reaped on every way out.
Error RunProcessGroup(const ContextPtr& ctx, const std::vector<std::string>& argv);

// Starts argv like RunProcess and returns its pid at once; the caller reaps it (waitpid) and
// reads its end with ExitStatusError.
Result<pid_t> StartProcess(const std::vector<std::string>& argv);

// None for a child that exited with status 0, else "exit status 2", "signal: killed".
Error ExitStatusError(int status);

}  // namespace core
