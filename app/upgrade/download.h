// Fetching upgrade packages from the upgrade servers.
#pragma once

#include <string>

#include "app/utils/sounds.h"
#include "rtu_linux_modules/core/error.h"

namespace upgrade {

// Downloads an ftp:// URL (user and password in the URL) into varDir within 300 seconds, then
// renames the file to dest. Other schemes are refused.
core::Error DownloadFile(const std::string& url, const std::string& varDir, const std::string& dest);

// DownloadFile, then the prompt fdsuccess.wav or fdfailed.wav through sounds.
core::Error DownloadUpgradeFile(utils::Sounds& sounds, const std::string& url, const std::string& varDir,
                                const std::string& dest);

}  // namespace upgrade
