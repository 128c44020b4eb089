#include "app/mqtt_reporter/photo.h"

#include <cstdio>

#include "app/local_rpc/local_rpc.h"
#include "app/mqtt_reporter/tag.h"
#include "app/utils/files.h"
#include "app/utils/url.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"
#include "rtu_linux_modules/utils/ftpclient/ftpclient.h"

namespace mqtt_reporter {

namespace {

constexpr int kMaxPhotos = 1000;
constexpr size_t kPhotosPerBackfill = 10;
constexpr auto kUploadTimeout = std::chrono::seconds(300);
constexpr std::string_view kPhotoExt = ".jpg";
constexpr std::string_view kMarkPrefix = "history-";

using Clock = std::chrono::steady_clock;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool isMarked(const std::string& path) { return baseapp::BaseName(path).starts_with(kMarkPrefix); }

// Renames the photo to its marked name in its directory; the new path, or the old one when the
// rename failed (logged).
std::string markForBackfill(const std::string& path) {
  const std::string marked =
      baseapp::JoinPath(baseapp::DirName(path), std::string(kMarkPrefix) + std::string(baseapp::BaseName(path)));
  if (::rename(path.c_str(), marked.c_str()) != 0) {
    auto err = core::LastSysError("rename " + path + " " + marked);
    applog::Error("[{}] 本地照片文件重命名失败, 无法标记为补录照片: {} -> {}, 错误: {}!!", kTag, path, marked, err);
    return path;
  }
  return marked;
}

}  // namespace

core::Result<std::string> PhotoFileName(std::string_view deviceID, std::chrono::system_clock::time_point t) {
  // The identity comes from the modem: it must stay one plain name inside the photo directory.
  if (deviceID.empty() || deviceID.starts_with('.') ||
      deviceID.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return core::Errorf("invalid device identity {}", core::Quote(deviceID));
  }
  return fmt::format("{}-{}{}", deviceID, core::FormatLocalTime(t, "%Y%m%d-%H%M%S"), kPhotoExt);
}

PhotoCapture::PhotoCapture(core::ContextPtr ctx, const Servers& servers,
                           core::Chan<mcu_ctrl_board::PhotoRequest>& requests, mcu_ctrl_board::WorkStateMgr& workStates,
                           utils::Sounds& sounds, utils::SafeTime& okTime, std::string camImgDir)
    : ctx_(std::move(ctx)),
      servers_(servers),
      requests_(requests),
      workStates_(workStates),
      sounds_(sounds),
      okTime_(okTime),
      camImgDir_(std::move(camImgDir)),
      tasks_(LogTaskFailure) {}

PhotoCapture::~PhotoCapture() { Wait(); }

void PhotoCapture::Wait() { tasks_.Wait(); }

void PhotoCapture::startImagWorker() {
  if (auto err = tasks_.Go([this] { imagWorker(); })) applog::Error("[{}] 拍照任务启动失败: {}!!", kTag, err);
}

void PhotoCapture::imagWorker() {
  while (requests_.Receive(ctx_)) takePhotoAndUploadToImagServers();
}

bool PhotoCapture::takePhotoAndUploadToImagServers() {
  (void)pruneHistoryPhotos(camImgDir_, kMaxPhotos);
  sounds_.PlayVoice("takephoto.wav");
  applog::Info("[{}] 拍照中, 请稍后...", kTag);

  const auto start = Clock::now();
  std::string path;
  {
    workStates_.Add(mcu_ctrl_board::WorkStateTakingPhoto);
    mcu_ctrl_board::WorkStateHold taking(workStates_, mcu_ctrl_board::WorkStateTakingPhoto);

    auto name = PhotoFileName(servers_.deviceID, core::WallNow());
    if (!name) {
      applog::Error("[{}] 拍照失败: {}!!", kTag, name.error());
      return false;
    }
    path = baseapp::JoinPath(camImgDir_, *name);
    // Claimed before the file exists, so that no backfill run listing the directory can take it.
    {
      std::lock_guard lk(freshUploadsMu_);
      freshUploads_.insert(path);
    }
    if (auto taken = local_rpc::TakePhoto(ctx_, path); !taken) {
      releaseFreshUpload(path);
      applog::Error("[{}] 拍照失败: {}!!", kTag, taken.error());
      return false;
    }
  }
  applog::Info("[{}] 拍照完成, 输出到本地文件: {}, 耗时: {}毫秒", kTag, path, millisSince(start));
  sounds_.PlayVoice("takephotodone.wav");

  auto err = tasks_.Go([this, path] {
    uploadPhotoToImagServers(path, false);
    releaseFreshUpload(path);
  });
  if (err) {
    releaseFreshUpload(path);
    applog::Error("[{}] 照片上传任务启动失败: {}!!", kTag, err);
  }
  return true;
}

void PhotoCapture::releaseFreshUpload(const std::string& path) {
  std::lock_guard lk(freshUploadsMu_);
  freshUploads_.erase(path);
}

void PhotoCapture::uploadPhotoToImagServers(const std::string& path, bool backfill) {
  std::lock_guard uploading(ftpclient::Uploader);
  const std::string_view label = backfill ? "向图片服务器补录照片" : "向图片服务器上传照片";
  bool keep = false;
  bool stopped = false;  // an enabled server's upload was skipped or cut by the stop signal
  for (const ImagServer& server : servers_.config->GetImagServers()) {
    if (!server.Enable) continue;
    if (ctx_->Done()) {
      stopped = true;
      break;
    }
    applog::Info("[{}] 开始 {}: {} -> {}, 请等待...", kTag, label, path, server.Name);
    auto url = utils::ParseURL(server.PutURL);
    if (!url) {
      applog::Error("[{}] {} {} -> {} 失败: {}!!", kTag, label, path, server.Name, url.error());
      continue;
    }
    if (url->Scheme != "ftp") {
      applog::Error("[{}] {} {} -> {} 失败: 不支持的上传协议 {}!!", kTag, label, path, server.Name, url->Scheme);
      continue;
    }
    const auto start = Clock::now();
    ftpclient::UploadDir = url->Path;
    auto remote = ftpclient::UploadFileToFtp(ctx_, path, url->Host, url->User, url->Pass, kUploadTimeout);
    if (!remote) {
      // A transfer the stop ended is no attempt: the next backfill continues it.
      stopped = stopped || ctx_->Done();
      sounds_.PlayVoice("photouploadfailed.wav");
      applog::Error("[{}] {} {} -> {} 失败: {}!!", kTag, label, path, server.Name, remote.error());
      keep = keep || (!backfill && server.ImagBackfill);
      continue;
    }
    sounds_.PlayVoice("pus.wav");
    okTime_.Set(core::WallNow());
    applog::Info("[{}] {} {} -> {} 成功, 耗时: {}ms", kTag, label, path, server.Name, millisSince(start));
  }
  if (!stopped && !keep) {
    ::unlink(path.c_str());
    return;
  }
  const std::string kept = isMarked(path) ? path : markForBackfill(path);
  // A stop never costs a photo that an enabled server has not received.
  if (stopped) applog::Warn("[{}] 程序停止, 照片未送达全部图片服务器, 保留待补录: {}", kTag, kept);
}

core::Error PhotoCapture::pruneHistoryPhotos(const std::string& dir, int maxCount) {
  if (maxCount < 0) return core::Error::New("maxCount不能小于0");
  auto photos = utils::GetSortedFiles(ctx_, dir, kPhotoExt, false);
  if (!photos) return photos.error();
  for (size_t i = 0; i + maxCount < photos->size(); ++i) {
    if (ctx_->Done()) break;
    ::unlink((*photos)[i].c_str());
  }
  return {};
}

// Photos whose first upload has not ended are left to it: marking one here would take its file
// away from under it, and the photo would be uploaded twice.
void PhotoCapture::startZELVOPhotoBackfill(const std::string& serverName, const core::ContextPtr& round) {
  applog::Info("[{}] MQTT服务器 {} ++照片补录开始++", kTag, serverName);
  auto photos = utils::GetSortedFiles(ctx_, camImgDir_, kPhotoExt, true);
  size_t handled = 0;
  core::Error err = photos.ok() ? core::Error() : photos.error();
  if (photos) {
    for (size_t i = 0; i < std::min(photos->size(), kPhotosPerBackfill); ++i) {
      if (auto stop = (round ? round : ctx_)->Err()) {
        err = stop;
        break;
      }
      std::string path = (*photos)[i];
      {
        std::lock_guard lk(freshUploadsMu_);
        if (freshUploads_.contains(path)) continue;
      }
      if (!isMarked(path)) {
        std::string marked = markForBackfill(path);
        if (marked == path) continue;
        path = std::move(marked);
      }
      uploadPhotoToImagServers(path, true);
      ++handled;
    }
  }
  applog::Info("[{}] MQTT服务器 {} --照片补录结束--, 处理张数: {}, 错误信息: {}", kTag, serverName, handled, err);
}

}  // namespace mqtt_reporter
