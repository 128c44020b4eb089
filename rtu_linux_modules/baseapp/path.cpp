#include "rtu_linux_modules/baseapp/path.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/core/text.h"

namespace baseapp {

namespace {

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A command name resolved the way a shell does: with a slash as it is, else through PATH.
core::Error lookPath(const std::string& file, std::string& out) {
  if (file.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      int e = errno;
      return core::Error::Sys(fmt::format("exec: {}: stat {}", core::Quote(file), file), e);
    }
    if (!isExecutableFile(file)) return core::Error::Sys(fmt::format("exec: {}", core::Quote(file)), EACCES);
    out = file;
    return {};
  }
  const char* env = std::getenv("PATH");
  std::string pathEnv = env ? env : "";
  size_t start = 0;
  while (start <= pathEnv.size()) {
    size_t end = pathEnv.find(':', start);
    if (end == std::string::npos) end = pathEnv.size();
    std::string cand = end > start ? pathEnv.substr(start, end - start) : std::string(".");
    cand.append("/").append(file);
    if (isExecutableFile(cand)) {
      out = cand;
      return {};
    }
    start = end + 1;
  }
  return core::Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", file));
}

}  // namespace

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) {
    const std::string& only = a.empty() ? b : a;
    return only.empty() ? only : std::filesystem::path(only).lexically_normal().string();
  }
  return std::filesystem::path(a + "/" + b).lexically_normal().string();
}

core::Error ExistsDir(const std::string& path, bool create) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  int e = errno;
  if (e != ENOENT || !create) return core::Error::Sys("stat " + path, e);
  return MkdirAll(path, 0777);
}

std::string AppDirs::Voices() const { return JoinPath(base, "voices"); }

namespace {

core::Result<AppDirs> findPath(const char* argv0, bool resolveLinks) {
  std::string exe;
  if (auto err = lookPath(argv0 ? argv0 : "", exe)) {
    return core::Wrapf(err, "Failed to find the executable file: {}", err);
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(exe, ec);
  if (ec) return core::Error::Sys("Failed to get the absolute path of the executable file", ec.value());
  abs = abs.lexically_normal();
  if (resolveLinks) {
    abs = std::filesystem::canonical(abs, ec);
    if (ec) return core::Error::Sys("Failed to resolve the symbolic links of the executable file", ec.value());
  }
  AppDirs p;
  p.base = abs.parent_path().string();
  p.program = abs.filename().string();
  p.config = JoinPath(p.base, "config");
  p.log = JoinPath(p.base, "log");
  p.status = JoinPath(p.base, "status");
  p.var = JoinPath(p.base, "var");
  p.camImg = JoinPath(p.base, "cam_img");
  return p;
}

}  // namespace

core::Result<AppDirs> initPath(const char* argv0, bool resolveLinks, OptDirs opt) {
  auto found = findPath(argv0, resolveLinks);
  if (!found) return found.error();
  AppDirs& p = *found;
  std::vector<const std::string*> dirs{&p.log};
  if (opt.config) dirs.push_back(&p.config);
  if (opt.status) dirs.push_back(&p.status);
  if (opt.var) dirs.push_back(&p.var);
  if (opt.camImg) dirs.push_back(&p.camImg);
  for (const auto* d : dirs) {
    if (auto err = ExistsDir(*d, true)) {
      return core::Wrapf(err, "Failed to create the {} directory: {}", *d, err);
    }
  }
  return p;
}

core::Result<AppDirs> InitPath(const char* argv0, OptDirs opt) { return initPath(argv0, false, opt); }

core::Result<AppDirs> FindPath(const char* argv0) { return findPath(argv0, false); }

}  // namespace baseapp
