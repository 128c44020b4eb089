#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"

namespace mcu_ctrl_board {

bool MCUCtrlBoard::playTextAudio(std::string_view text) {
  auto it = textAudioFiles.find(text);
  if (it == textAudioFiles.end()) return false;
  sounds_.PlayAudioAsync(baseapp::JoinPath(baseapp::BaseDir(), it->second));
  return true;
}

std::optional<std::string> MCUCtrlBoard::processText(std::string_view text) {
  std::string_view trimmed = core::TrimSpace(text);
  if (!playTextAudio(trimmed)) applog::Warn("未知的TEXT报文: {}!", trimmed);
  return std::nullopt;
}

}  // namespace mcu_ctrl_board
