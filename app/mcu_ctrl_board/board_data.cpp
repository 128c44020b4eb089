#include "app/mcu_ctrl_board/board_data.h"

#include <utility>

#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

BoardData BoardData::FromHead(std::string_view source, std::string cmd, std::string_view ext) {
  BoardData d;
  d.cmd = std::move(cmd);
  if (!ext.empty()) {
    d.extPos = static_cast<size_t>(ext.data() - source.data());
    d.extLen = ext.size();
  }
  d.text = source;
  return d;
}

core::Result<BoardData> BoardData::Parse(std::string_view text) {
  auto members = rawjson::ObjectMembers(text);
  if (!members) return members.error();
  std::string cmd;
  if (const rawjson::Member* m = rawjson::Find(*members, "cmd")) {
    auto decoded = rawjson::DecodeString(m->raw, "field cmd");
    if (!decoded) return decoded.error();
    cmd = std::move(*decoded);
  }
  const rawjson::Member* ext = rawjson::Find(*members, "ext");
  return FromHead(text, std::move(cmd), ext ? ext->raw : std::string_view());
}

}  // namespace mcu_ctrl_board
