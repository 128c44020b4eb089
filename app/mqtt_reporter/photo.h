// Photos: taken by the camera service on the board's request, uploaded to the image servers over
// FTP, marked for the photo backfill when a backfill server missed them.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/mcu_ctrl_board/board_link.h"
#include "app/mqtt_reporter/servers.h"
#include "app/utils/safetime.h"
#include "app/utils/sounds.h"
#include "rtu_linux_modules/core/chan.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/tasks.h"

namespace mqtt_reporter {

// The name of a photo whose capture started at t: "<id>-YYYYMMDD-hhmmss.jpg" in local time. An
// identity that could lead the name out of the photo directory is refused.
core::Result<std::string> PhotoFileName(std::string_view deviceID, std::chrono::system_clock::time_point t);

class PhotoCapture {
 public:
  // ctx is the reporter's stop signal; camImgDir holds the photos; everything else outlives this.
  PhotoCapture(core::ContextPtr ctx, const Servers& servers, core::Chan<mcu_ctrl_board::PhotoRequest>& requests,
               mcu_ctrl_board::WorkStateMgr& workStates, utils::Sounds& sounds, utils::SafeTime& okTime,
               std::string camImgDir);
  // Joins the image worker and the uploads.
  ~PhotoCapture();
  PhotoCapture(const PhotoCapture&) = delete;
  PhotoCapture& operator=(const PhotoCapture&) = delete;

  // Starts the image worker, which serves the board's requests one at a time until the stop signal.
  void startImagWorker();
  // True when a photo was taken; its upload then runs on a task of its own.
  bool takePhotoAndUploadToImagServers();
  // The photo backfill run of an MQTT server: the newest photos go again, marked. It ends early
  // with round (none: the stop signal).
  void startZELVOPhotoBackfill(const std::string& serverName, const core::ContextPtr& round);

  // After the stop signal: joins the image worker and the uploads.
  void Wait();

 private:
  void imagWorker();
  // Uploads one photo to every enabled image server, then deletes it or marks it for backfill;
  // a photo that the stop signal kept from an enabled server stays, marked.
  void uploadPhotoToImagServers(const std::string& path, bool backfill);
  // Deletes the oldest photos of dir beyond maxCount.
  core::Error pruneHistoryPhotos(const std::string& dir, int maxCount);
  void releaseFreshUpload(const std::string& path);

  const core::ContextPtr ctx_;
  const Servers& servers_;
  core::Chan<mcu_ctrl_board::PhotoRequest>& requests_;
  mcu_ctrl_board::WorkStateMgr& workStates_;
  utils::Sounds& sounds_;
  utils::SafeTime& okTime_;
  const std::string camImgDir_;

  std::mutex freshUploadsMu_;
  std::set<std::string> freshUploads_;  // photos taken whose first upload has not ended: no backfill run takes them

  core::TaskGroup tasks_;  // the image worker and the uploads; last, so that they end before the rest goes
};

}  // namespace mqtt_reporter
