// The application's directory tree beside its executable.
#pragma once

#include <string>

#include "rtu_linux_modules/core/error.h"

namespace baseapp {

// Which optional directories InitPath creates; all on until changed. Call before InitPath.
void SetOptDirs(bool config, bool status, bool var, bool camImg);

// Finds the executable from argv0 without resolving links, sets every path and creates the
// directories. Prints a message and ends the process with status 1 on failure.
void InitPath(const char* argv0);
// The same with a choice of resolving symbolic links; returns the failure's message instead of exiting.
core::Error initPath(const char* argv0, bool resolveLinks);

// Succeeds if path exists; creates it with its parents (0777 less umask) when missing and create is set.
core::Error ExistsDir(const std::string& path, bool create);

const std::string& BaseDir();
const std::string& ProgramName();
const std::string& ConfigDir();
const std::string& LogDir();
const std::string& StatusDir();
const std::string& VarDir();
const std::string& CamImgDir();

// Joins path elements with "/" and cleans the result; empty elements are left out.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace baseapp
