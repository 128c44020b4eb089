#include "app/utils/device.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "app/utils/files.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/process.h"
#include "rtu_linux_modules/core/text.h"

namespace utils {

namespace {

// Go's strconv.Atoi on the trimmed text, with its error texts.
core::Result<int64_t> atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
  if (!syntax) return core::Errorf("strconv.Atoi: parsing {}: invalid syntax", core::Quote(s));
  // from_chars takes a minus sign but no plus sign.
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) {
    return core::Errorf("strconv.Atoi: parsing {}: value out of range", core::Quote(s));
  }
  return v;
}

}  // namespace

core::Error ExecShell(const std::string& line, const core::ContextPtr& ctx) {
  if (auto err = core::RunProcessGroup(ctx, {"sh", "-c", line})) {
    return core::Wrapf(err, "执行命令 {} 失败: {}!!", core::Quote(line), err);
  }
  return {};
}

core::Result<double> GetCPUTemperature(std::string_view path) {
  auto data = ReadFile(std::string(path));
  if (!data) return core::Wrapf(data.error(), "无法读取CPU温度: {}!!", data.error());
  auto milli = atoi(core::TrimSpace(*data));
  if (!milli) return core::Wrapf(milli.error(), "无法解析CPU温度: {}!!", milli.error());
  return static_cast<double>(*milli) / 1000.0;
}

}  // namespace utils
