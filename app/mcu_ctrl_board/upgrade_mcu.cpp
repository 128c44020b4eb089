#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "app/mcu_ctrl_board/options.h"
#include "app/mcu_ctrl_board/serial_link.h"
#include "app/mcu_ctrl_board/upgrades.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/ymodem/bridge.h"

namespace mcu_ctrl_board {

using namespace std::chrono_literals;

// Hands the line to the boot loader and sends the file; the link is closed afterwards.
core::Error FirmwareUpgrades::transferMCUFirmware(const std::string& path) {
  auto size = checkUpgradeFile(path);
  if (!size) return size.error();
  applog::Warn("[{}] ====[ MCU UPGRADE FILE ]====, file={}, size={}Bytes", kTag, path, *size);
  // The framing's receive thread has already stopped; closing also frees the device for the sender.
  std::this_thread::sleep_for(100ms);
  p_.link.Close();
  std::this_thread::sleep_for(100ms);
  applog::Warn("[{}] ====[ MCU UPGRADING... ]====", kTag);
  int written = ymodem::Send_file(path, p_.device, {.aborted = [this] { return p_.ctx->Done(); }});
  if (written < 1 || written != *size) {
    return core::Errorf("MCU升级文件发送失败, written={}Bytes, expect={}Bytes", written, *size);
  }
  return {};
}

core::Error FirmwareUpgrades::runMCUUpgrade(const std::string& path) {
  p_.sounds.PlayVoice("startupdate.wav");
  const auto start = std::chrono::steady_clock::now();
  logUpgradeStart("MCU");

  auto line = p_.link.HoldUartLine();  // until the link is back
  core::Error result = transferMCUFirmware(path);
  logUpgradeEnd("MCU", result, start);

  // Whether or not anything was sent: the receive thread ended when the line was handed over.
  if (auto openErr = p_.link.Reopen(p_.reopenRetryPause)) {
    auto comErr = core::Wrapf(ErrMCUComOpen, "{}: {}", ErrMCUComOpen, openErr);
    // Both texts, while callers can still tell that the link is gone.
    result = result ? core::Error::Wrap(result.Message() + "\n" + comErr.Message(), comErr) : comErr;
  }
  return result;
}

core::Error FirmwareUpgrades::StartMCUUpgrade(const std::string& path) {
  return startUpgradeTask([this, path] {
    core::Error result;
    try {
      result = runMCUUpgrade(path);
    } catch (const std::exception& e) {
      result = core::Error::New(e.what());
    }
    ::unlink(path.c_str());  // a failed upgrade needs a fresh copy anyway; never a directory
    sendMCUUpgradeResult(result);
  });
}

void UpgradeResults::Send(const core::Error& result) {
  std::optional<core::Error> older;
  (void)ch_.SendNewest(result, older);
}

core::Error UpgradeResults::Wait(const core::ContextPtr& ctx) {
  if (auto result = ch_.Receive(ctx)) return *result;
  return ctx->Err();
}

core::Result<int64_t> checkUpgradeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::LastSysError("stat " + path);
  if (!S_ISREG(st.st_mode)) return core::Errorf("升级文件无效: {}", path);
  if (st.st_size <= 0) return core::Errorf("升级文件为空: {}", path);
  return static_cast<int64_t>(st.st_size);
}

core::Error FirmwareUpgrades::startUpgradeTask(std::function<void()> task) {
  if (!p_.workStates.TryAdd(WorkStateUpgrading)) return core::Error::New("upgrade busy");
  auto err = p_.tasks.Go([this, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      applog::Error("[{}] {}", kTag, e.what());
    }
    p_.workStates.Remove(WorkStateUpgrading);
  });
  if (err) p_.workStates.Remove(WorkStateUpgrading);
  return err;
}

void FirmwareUpgrades::logUpgradeStart(std::string_view what) {
  const std::string rule(58, '#');
  applog::Warn("[{}] {}", kTag, rule);
  applog::Warn("[{}] #############   {} FIRMWARE UPGRADE START   #############", kTag, what);
  applog::Warn("[{}] {}", kTag, rule);
}

void FirmwareUpgrades::logUpgradeEnd(std::string_view what, const core::Error& result,
                                     std::chrono::steady_clock::time_point start) {
  if (result) {
    p_.sounds.PlayVoice("updatefailed.wav");
    applog::Error("[{}] !!!![ {} UPGRADE FAILED ]!!!!, {}", kTag, what, result);
  } else {
    p_.sounds.PlayVoice("updatesuccess.wav");
    applog::Warn("[{}] ====[ {} UPGRADE SUCCESS ]====, 用时: {}", kTag, what,
                 core::FormatDuration(std::chrono::steady_clock::now() - start));
  }
}

}  // namespace mcu_ctrl_board
