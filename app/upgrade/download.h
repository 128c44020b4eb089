// Fetching upgrade packages from the upgrade servers.
#pragma once

#include <string>

#include "app/utils/sounds.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"

namespace upgrade {

// Downloads an ftp:// URL (user and password in the URL) into varDir within 300 seconds, or until
// ctx ends (null: never), then renames the file to dest. Other schemes are refused.
core::Error DownloadFile(const core::ContextPtr& ctx, const std::string& url, const std::string& varDir,
                         const std::string& dest);

// DownloadFile, then the prompt fdsuccess.wav or fdfailed.wav through sounds. With the signing key
// keyFile present, the signature at the URL plus ".sig" is fetched the same way and must match
// (VerifyFirmware): else dest is removed and the download has failed.
core::Error DownloadUpgradeFile(const core::ContextPtr& ctx, utils::Sounds& sounds, const std::string& url,
                                const std::string& varDir, const std::string& dest, const std::string& keyFile);

}  // namespace upgrade
