#include "app/mcu_ctrl_board/board_data.h"

#include <utility>

#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mcu_ctrl_board {

core::Result<BoardData> BoardData::FromHead(std::string_view source, const utils::JsonHead& head) {
  BoardData d;
  if (const rawjson::Member* m = rawjson::Find(head.members, "cmd")) {
    auto cmd = rawjson::DecodeString(m->raw, "field cmd");
    if (!cmd) return cmd.error();
    d.cmd = std::move(*cmd);
  }
  if (const rawjson::Member* m = rawjson::Find(head.members, "ext")) {
    d.extPos = static_cast<size_t>(m->raw.data() - source.data());
    d.extLen = m->raw.size();
  }
  d.text = source;
  return d;
}

core::Result<BoardData> BoardData::Parse(std::string_view text) {
  auto members = rawjson::ObjectMembers(text);
  if (!members) return members.error();
  utils::JsonHead head;
  head.members = std::move(*members);
  return FromHead(text, head);
}

}  // namespace mcu_ctrl_board
