#include "app/service_unit.h"

#include "rtu_linux_modules/baseapp/path.h"

namespace app {

baseapp::ServiceConfig ServiceConfigFor(const std::string& baseDir, const std::string& programName) {
  return baseapp::ServiceConfig{
      .name = kServiceName,
      .displayName = kServiceName,
      .description = "Tavro User Application",
      .option = {{"Restart", "always"}},
      .executable = baseapp::JoinPath(baseDir, programName),
      .workingDirectory = baseDir,
      .documentation = {"man:zelvo-user-app(8)", "file:/usr/share/doc/zelvo-user-app/README.Debian"},
  };
}

}  // namespace app
