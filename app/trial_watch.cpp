#include "app/trial_watch.h"

#include <chrono>

#include "app/mqtt_reporter/zelvo_handler.h"
#include "app/upgrade/rollback.h"
#include "rtu_linux_modules/baseapp/log.h"

namespace app {

namespace {
constexpr auto kStep = std::chrono::milliseconds(500);
constexpr const char* kTag = "NIVARA_APP";
}  // namespace

TrialWatch::TrialWatch(core::ContextPtr ctx, std::string baseDir, Checks checks)
    : ctx_(std::move(ctx)), baseDir_(std::move(baseDir)), checks_(std::move(checks)) {
  trial_ = upgrade::TrialAtStart(baseDir_);
  note_ = upgrade::RollbackNote(baseDir_);
  if (trial_) applog::Info("[{}] the new version is on trial for up to {} starts", kTag, upgrade::kTrialStarts);
  if (trial_ || note_) thread_ = std::thread([this] { run(); });
}

TrialWatch::~TrialWatch() {
  if (thread_.joinable()) thread_.join();
}

void TrialWatch::run() {
  const auto began = std::chrono::steady_clock::now();
  while (trial_ || note_) {
    if (trial_ && (checks_.healthy() || std::chrono::steady_clock::now() - began >= upgrade::kTrialTime)) {
      if (auto err = upgrade::EndTrial(baseDir_, *trial_)) {
        applog::Error("[{}] ending the new version's trial failed: {}", kTag, err);
      } else {
        applog::Info("[{}] the new version runs well: its trial ended", kTag);
      }
      trial_.reset();
    }
    if (note_) {
      if (auto client = checks_.cloud()) {
        mqtt_reporter::zelvo_notifyUpgradeResult(client, "rtu", core::Error::New(*note_));
        upgrade::RemoveRollbackNote(baseDir_);
        note_.reset();
      }
    }
    if (ctx_->WaitFor(kStep)) return;
  }
}

}  // namespace app
