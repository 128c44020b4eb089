#include "app/service_unit.h"

#include "app/upgrade/rollback.h"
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
      // The restore an install leaves, run by the shell: it needs nothing of the version on trial.
      .startPre = {"/bin/sh", "-c", R"(test ! -f "$1" || exec /bin/sh "$1")", "restore",
                   upgrade::RestoreScriptPath(baseDir)},
  };
}

}  // namespace app
