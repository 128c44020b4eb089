// The default config.ini as a user finds it on first start, written out here on its own so that
// the tests check the program's copy against an independent one.
#pragma once

#include <string>

namespace testsupport {

inline const std::string kDefaultLogConfig =
    "[Log]\n"
    "; 日志级别: trace、debug、info、warn、error、fatal、panic\n"
    "Level = info\n"
    "; 输出目标: console(控制台)、file(文件)、all(控制台+文件)\n"
    "Target = all\n"
    "; 每个日志文件的最大大下, 以\"MB\"为单位\n"
    "MaxFileSize = 5\n"
    "; 保留的最大备份文件数量\n"
    "MaxBackupFileCnts = 1\n";

}  // namespace testsupport
