#include "app/utils/json.h"

#include <optional>
#include <vector>

#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace utils {

namespace {

// The raw value of the member named exactly key (case matters here), the last one on duplicates.
std::optional<std::string_view> member(const std::vector<rawjson::Member>& members, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& m : members) {
    if (m.key == key) found = m.raw;
  }
  return found;
}

bool isVersion2(const std::vector<rawjson::Member>& members) { return member(members, "jsonrpc") == "\"2.0\""; }

}  // namespace

JsonHead ClassifyJson(std::string_view text) {
  JsonHead head;
  auto members = rawjson::ObjectMembers(text);
  if (!members) return head;
  head.members = std::move(*members);
  if (!isVersion2(head.members)) {
    head.kind = kJsonData;
    return head;
  }
  head.kind = kJsonRPC2;
  if (member(head.members, "method")) {
    head.role = kRPC2Request;
  } else if (member(head.members, "result") || member(head.members, "error")) {
    head.role = kRPC2Response;
  } else {
    head.role = kRPC2Unknown;
  }
  return head;
}

std::string_view DetectJsonType(std::string_view text) { return ClassifyJson(text).kind; }

std::string_view DetectRPC2Role(std::string_view text) { return ClassifyJson(text).role; }

std::string FormatCompactJSON(std::string_view data) {
  auto compact = rawjson::Compact(data);
  return compact ? std::move(*compact) : std::string(data);
}

}  // namespace utils
