#include "app/service_unit.h"

#include "rtu_linux_modules/baseapp/path.h"

namespace app {

baseapp::ServiceConfig ServiceConfigFor(const std::string& baseDir, const std::string& programName) {
  return baseapp::ServiceConfig{
      .name = kServiceName,
      .displayName = kServiceName,
      .description = "Tavro User Application",
      // Fed every 15 s while the board's receive thread and the data worker go round; a minute
      // without (30 s stuck, then the last feed's period) has systemd restart the program.
      .option = {{"Restart", "always"}, {"WatchdogSec", "30s"}},
      .executable = baseapp::JoinPath(baseDir, programName),
      .workingDirectory = baseDir,
  };
}

}  // namespace app
