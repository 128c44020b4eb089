#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "tests/support/support.h"

namespace testsupport {

AppTree::AppTree(const std::string& level) {
  const std::string exe = dir_ / "app";
  WriteFile(exe, "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  auto dirs = baseapp::InitPath(exe.c_str());
  if (!dirs) throw std::runtime_error(dirs.error().Message());
  dirs_ = std::move(*dirs);
  WriteFile(dir_ / "config/config.ini", "[Log]\nLevel = " + level + "\nTarget = file\n");
  baseapp::InitLogger(dir_ / "config/config.ini", dirs_);
}

AppTree::~AppTree() { baseapp::ExitLogger(); }

std::string AppTree::Log() const { return ReadFile(dir_ / "log/app.log"); }

size_t AppTree::CountLog(const std::string& needle) const {
  std::istringstream in(Log());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace testsupport
