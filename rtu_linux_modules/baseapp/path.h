// The application's directory tree beside its executable.
#pragma once

#include <string>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace baseapp {

// Which optional directories InitPath creates; the log directory is always made.
struct OptDirs {
  bool config = true, status = true, var = true, camImg = true;
};

// The directory tree of one run, made once at start and handed to whatever needs a path in it.
struct AppDirs {
  std::string base;     // holds the executable
  std::string program;  // the executable's file name
  std::string config, log, status, var, camImg;

  // The audio prompts.
  std::string Voices() const;
};

// Finds the executable from argv0 without resolving links, gives every path and creates the
// directories of opt; the failure says which step failed.
core::Result<AppDirs> InitPath(const char* argv0, OptDirs opt = {});
// The same with a choice of resolving symbolic links.
core::Result<AppDirs> initPath(const char* argv0, bool resolveLinks, OptDirs opt = {});
// Every path as InitPath gives it, without creating anything.
core::Result<AppDirs> FindPath(const char* argv0);

// Succeeds if path exists; creates it with its parents (0777 less umask) when missing and create is set.
core::Error ExistsDir(const std::string& path, bool create);

// Joins path elements with "/" and cleans the result; empty elements are left out.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace baseapp
