// Fetching upgrade packages from the upgrade servers.
#pragma once

#include <string>

#include "app/utils/device.h"
#include "rtu_linux_modules/core/error.h"

namespace utils {

// Downloads an ftp:// URL (user and password in the URL) into the var directory within
// 300 seconds, then renames the file to dest. Other schemes are refused.
core::Error DownloadFile(const std::string& url, const std::string& dest);

// DownloadFile, then the prompt fdsuccess.wav or fdfailed.wav through sounds.
core::Error DownloadUpgradeFile(Sounds& sounds, const std::string& url, const std::string& dest);

}  // namespace utils
