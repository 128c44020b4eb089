#include "app/mcu_ctrl_board/messages.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"

namespace mcu_ctrl_board {

const std::map<std::string, std::string, std::less<>> textAudioFiles{
    {"button", "voices/button.wav"},       {"reset.mp3", "voices/reset.wav"},
    {"save", "voices/save.wav"},           {"takephoto.mp3", "voices/takephoto.wav"},
    {"workstart.mp3", "voices/workstart.wav"}, {"workdone", "voices/workdone.wav"},
};

std::optional<std::string> MessageHandler::HandleText(std::string_view text) {
  lastActiveTime_.Set(core::WallNow());
  return processText(text);
}

bool MessageHandler::playTextAudio(std::string_view text) {
  auto it = textAudioFiles.find(text);
  if (it == textAudioFiles.end()) return false;
  p_.sounds.PlayAudioAsync(baseapp::JoinPath(p_.dirs.base, it->second));
  return true;
}

std::optional<std::string> MessageHandler::processText(std::string_view text) {
  std::string_view trimmed = core::TrimSpace(text);
  if (!playTextAudio(trimmed)) applog::Warn("未知的TEXT报文: {}!", core::CutForLog(trimmed));
  return std::nullopt;
}

}  // namespace mcu_ctrl_board
