// The classification of a board message and the decoding of its report: the kind agrees with
// the raw-JSON layer, the spans found point into the text, and a report decodes or says why.
#include <string>

#include "app/mcu_ctrl_board/board_data.h"
#include "app/mcu_ctrl_board/mcu_data.h"
#include "app/utils/json.h"
#include "fuzz/fuzz.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace {

using fuzz::Check;

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const utils::JsonHead head = utils::ClassifyJson(text);
  auto kind = rawjson::KindOf(text);
  const bool object = kind.ok() && (*kind == rawjson::Kind::Object || *kind == rawjson::Kind::Null);
  Check((head.kind != utils::kJsonInvalid) == object, "an object (or null) and nothing else is classified");
  Check(head.kind == utils::kJsonRPC2 || head.role == utils::kRPC2Invalid, "only JSON-RPC messages have a role");
  for (const auto& m : head.members) Check(within(m.raw, text), "a member's value is a span of the text");

  const std::string compact = utils::FormatCompactJSON(text);
  Check(kind.ok() ? compact == *rawjson::Compact(text) : compact == text, "compaction keeps what is not JSON");

  auto parsed = mcu_ctrl_board::BoardData::Parse(text);
  const rawjson::Member* cmd = rawjson::Find(head.members, "cmd");
  auto cmdText = cmd ? rawjson::DecodeString(cmd->raw) : core::Result<std::string>(std::string());
  Check(!object || parsed.ok() == cmdText.ok(), "parsing agrees with the classification");
  if (!parsed) return 0;
  Check(object, "only an object parses");
  const rawjson::Member* ext = rawjson::Find(head.members, "ext");
  const auto fromHead = mcu_ctrl_board::BoardData::FromHead(text, *cmdText, ext ? ext->raw : std::string_view());
  Check(parsed->text == text && parsed->cmd == fromHead.cmd && parsed->Ext() == fromHead.Ext(),
        "both ways find the same members");
  Check(parsed->extPos + parsed->extLen <= parsed->text.size(), "ext lies inside the text");
  if (parsed->extLen == 0) return 0;
  Check(!rawjson::Validate(parsed->Ext()), "ext is a valid value");
  auto report = mcu_ctrl_board::decodeMCUData(parsed->Ext());
  Check(report.ok() || !report.error().Message().empty(), "a report that does not decode says why");
  return 0;
}
