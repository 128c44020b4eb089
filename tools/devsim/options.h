// The simulator's command line.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtu_linux_modules/baseapp/log.h"
#include "tools/devsim/services.h"

namespace devsim {

struct Options {
  Settings settings;
  std::map<std::string, int> ports{{"net", 7000}, {"gps", 7002}, {"cam", 7003}};
  std::set<std::string> down;  // service names
  applog::Level logLevel = applog::Level::Warn;
};

enum class ParseOutcome { Ok, Help, Error };

// On Help, text is the usage; on Error, the reason and the usage.
ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args, Options& out,
                          std::string& text);

}  // namespace devsim
