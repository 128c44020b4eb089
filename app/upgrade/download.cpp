#include "app/upgrade/download.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/upgrade/signature.h"
#include "app/utils/url.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/ftpclient/ftpclient.h"

namespace upgrade {

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(300);

// The URL with its password replaced by "xxxxx", so that error texts never carry it.
std::string redactPassword(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto authStart = scheme + 3;
  auto authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = url.size();
  auto at = url.rfind('@', authEnd);
  if (at == std::string::npos || at < authStart) return url;
  auto colon = url.find(':', authStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// The signature of the downloaded dest, checked; dest stays only when it matches.
core::Error fetchSignature(const core::ContextPtr& ctx, const std::string& url, const std::string& varDir,
                           const std::string& dest, const std::string& keyFile) {
  const std::string sigURL = url + std::string(kSignatureSuffix);
  const std::string sigFile = dest + std::string(kSignatureSuffix);
  if (auto err = DownloadFile(ctx, sigURL, varDir, sigFile)) {
    ::unlink(dest.c_str());
    if (!core::Is(err, ftpclient::ErrFileUnavailable)) return core::Wrapf(err, "signature: {}", err);
    // The empty file the attempt opened under the remote name.
    if (auto info = utils::ParseURL(sigURL)) ::unlink(baseapp::JoinPath(varDir, std::string(baseapp::BaseName(info->Path))).c_str());
    return ErrSignatureMissing;
  }
  return VerifyFirmware(keyFile, dest, sigFile);
}

}  // namespace

core::Error DownloadFile(const core::ContextPtr& ctx, const std::string& url, const std::string& varDir,
                         const std::string& dest) {
  auto info = utils::ParseURL(url);
  if (!info) {
    std::string msg = info.error().Message();
    const std::string quoted = core::Quote(url);
    if (auto pos = msg.find(quoted); pos != std::string::npos)
      msg.replace(pos, quoted.size(), core::Quote(redactPassword(url)));
    return core::Error::Wrap(msg, info.error());
  }
  if (info->Scheme != "ftp") return core::Errorf("不支持的下载协议: {}", info->Scheme);
  auto local = ftpclient::DownloadFileFromFtp(ctx, info->Host, info->User, info->Pass, info->Path, varDir,
                                              kDownloadTimeout);
  if (!local) return local.error();
  if (std::rename(local->c_str(), dest.c_str()) != 0)
    return core::Error::Sys(fmt::format("rename {} {}", *local, dest), errno);
  return {};
}

core::Error DownloadUpgradeFile(const core::ContextPtr& ctx, utils::Sounds& sounds, const std::string& url,
                                const std::string& varDir, const std::string& dest, const std::string& keyFile) {
  auto err = DownloadFile(ctx, url, varDir, dest);
  if (!err && SigningRequired(keyFile)) err = fetchSignature(ctx, url, varDir, dest, keyFile);
  sounds.PlayVoice(err ? "fdfailed.wav" : "fdsuccess.wav");
  return err;
}

}  // namespace upgrade
