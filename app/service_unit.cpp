#include "app/service_unit.h"

#include "app/upgrade/rollback.h"
#include "rtu_linux_modules/baseapp/path.h"

namespace app {

baseapp::ServiceConfig ServiceConfigFor(const std::string& baseDir, const std::string& programName) {
  return baseapp::ServiceConfig{
      .name = kServiceName,
      .displayName = kServiceName,
      .description = "Tavro User Application",
      // Fed every 15 s while the board's receive thread and the data worker go round: a hang of
      // either has systemd restart the program within about 75 s.
      .option = {{"Restart", "always"}, {"WatchdogSec", "30s"}},
      .executable = baseapp::JoinPath(baseDir, programName),
      .workingDirectory = baseDir,
      // The restore an install leaves, run by the shell: it needs nothing of the version on trial.
      .startPre = {"/bin/sh", "-c", R"(test ! -f "$1" || exec /bin/sh "$1")", "restore",
                   upgrade::RestoreScriptPath(baseDir)},
      .documentation = {"man:zelvo-user-app(8)", "file:/usr/share/doc/zelvo-user-app/README.Debian"},
  };
}

}  // namespace app
