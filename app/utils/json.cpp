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

std::string_view DetectJsonType(std::string_view text) {
  auto members = rawjson::ObjectMembers(text);
  if (!members) return kJsonInvalid;
  return isVersion2(*members) ? kJsonRPC2 : kJsonData;
}

std::string_view DetectRPC2Role(std::string_view text) {
  auto members = rawjson::ObjectMembers(text);
  if (!members || !isVersion2(*members)) return kRPC2Invalid;
  if (member(*members, "method")) return kRPC2Request;
  if (member(*members, "result") || member(*members, "error")) return kRPC2Response;
  return kRPC2Unknown;
}

std::string FormatCompactJSON(std::string_view data) {
  auto compact = rawjson::Compact(data);
  return compact ? std::move(*compact) : std::string(data);
}

}  // namespace utils
