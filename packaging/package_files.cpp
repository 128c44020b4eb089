// zelvo-package-files <executable> <dir>: writes into dir the files the package ships that the
// program would otherwise write itself: the systemd unit `<executable> -service install` writes
// (zelvo-user-app.service), and the default config.ini and servers.json of the first start. Made
// from the program's own code, so that the package always carries the same text.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "app/mqtt_reporter/config/config.h"
#include "app/service_unit.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_services/servicelib/default_log_config.h"

namespace {

// Only the unit's text is asked for: nothing is started.
class NoProgram : public baseapp::Program {
 public:
  core::Error Start() override { return {}; }
  core::Error Stop() override { return {}; }
};

core::Result<std::string> unitText(const std::string& exe) {
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == exe.size())
    return core::Errorf("{} is not an absolute path of a program", core::Quote(exe));
  NoProgram program;
  auto service = baseapp::Service::New(program, app::ServiceConfigFor(exe.substr(0, slash), exe.substr(slash + 1)));
  if (!service) return service.error();
  return (*service)->UnitText();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} /absolute/dir/program out-dir\n", argv[0]);
    return 2;
  }
  const std::string out = argv[2];
  auto unit = unitText(argv[1]);
  if (!unit) {
    fmt::print(stderr, "{}\n", unit.error());
    return 1;
  }
  const std::pair<std::string, std::string> files[] = {
      {std::string(app::kServiceName) + ".service", *unit},
      {"config.ini", std::string(servicelib::kDefaultLogConfig)},
      {"servers.json", mqtt_reporter::DefaultConfigText() + "\n"},
  };
  for (const auto& [name, text] : files) {
    if (auto err = baseapp::WriteFileSynced(out + "/" + name, text, 0644, false)) {
      fmt::print(stderr, "{}\n", err);
      return 1;
    }
  }
  return 0;
}
