#include "rtu_linux_services/servicelib/default_log_config.h"

#include <cerrno>

#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/path.h"

namespace servicelib {

const std::string_view kDefaultLogConfig =
    "[Log]\n"
    "; 日志级别: trace、debug、info、warn、error、fatal、panic\n"
    "Level = info\n"
    "; 输出目标: console(控制台)、file(文件)、all(控制台+文件)\n"
    "Target = all\n"
    "; 每个日志文件的最大大下, 以\"MB\"为单位\n"
    "MaxFileSize = 5\n"
    "; 保留的最大备份文件数量\n"
    "MaxBackupFileCnts = 1\n";

core::Result<std::string> EnsureDefaultLogConfig(const baseapp::AppDirs& dirs) {
  const std::string path = baseapp::DefaultLogConfigPath(dirs);
  if (auto err = baseapp::MkdirAll(baseapp::DirName(path), 0755)) return err;
  if (auto err = baseapp::WriteFileSynced(path, kDefaultLogConfig, 0644, true)) {
    if (err.Errno() == EEXIST) return path;
    return err;
  }
  return path;
}

}  // namespace servicelib
