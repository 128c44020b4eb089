// A message of the board on its way to the cloud.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rtu_linux_modules/core/result.h"

namespace mcu_ctrl_board {

// A board message on its way to the cloud: the text as received, and the members the reporter
// uses, found once.
struct BoardData {
  std::string text;
  std::string cmd;  // empty when absent
  size_t extPos = 0, extLen = 0;  // the raw `ext` member inside text; extLen 0 when absent

  std::string_view Ext() const { return std::string_view(text).substr(extPos, extLen); }

  // From what the message's classification found: cmd as decoded, ext a span of source (empty
  // when absent). Nothing is decoded again.
  static BoardData FromHead(std::string_view source, std::string cmd, std::string_view ext);
  // Classifies text first; anything but an object fails with the decoder's error, a `cmd` that is
  // no string too ("field cmd").
  static core::Result<BoardData> Parse(std::string_view text);
};

}  // namespace mcu_ctrl_board
