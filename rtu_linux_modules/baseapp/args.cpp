#include "rtu_linux_modules/baseapp/args.h"

#include <fmt/format.h>

#include "rtu_linux_modules/core/text.h"

namespace baseapp {

void FlagSet::String(const std::string& name, std::string* target, const std::string& defaultValue,
                     const std::string& usage) {
  *target = defaultValue;
  flags_[name] = Flag{.target = target, .boolTarget = nullptr, .defaultValue = defaultValue, .usage = usage};
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  *target = false;
  flags_[name] = Flag{.target = nullptr, .boolTarget = target, .defaultValue = "", .usage = usage};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += fmt::format("  -{}{}\n    \t{}", name, f.boolTarget ? "" : " string", f.usage);
    if (!f.defaultValue.empty()) out += fmt::format(" (default {})", core::Quote(f.defaultValue));
    out += "\n";
  }
  return out + footer_;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err = msg + "\n" + Usage();
    return Outcome::Error;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        err = Usage();
        return Outcome::Help;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (bool* b = it->second.boolTarget) {
      if (!hasValue || value == "true" || value == "1") {
        *b = true;
      } else if (value == "false" || value == "0") {
        *b = false;
      } else {
        return fail(fmt::format("invalid boolean value {} for -{}", core::Quote(value), name));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *it->second.target = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace baseapp
