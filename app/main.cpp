// Process entry of zelvo-user-app.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "app/program.h"
#include "app/service_unit.h"
#include "rtu_linux_modules/baseapp/app.h"
#include "rtu_linux_modules/baseapp/args.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_services/servicelib/utils.h"

namespace {

// What an operator needs beside the options: the actions, the environment and where the files are.
constexpr const char* kUsageFooter = R"(
Without options the program runs in the foreground until SIGTERM or SIGINT.

Actions of -service:
  install     write the systemd unit zelvo-user-app.service for this executable and enable it
  uninstall   disable the unit and remove it
  start, stop, restart
              the same on the installed unit, through systemctl
  Exit status 0 when the action succeeded, 1 when it failed, 2 for an unknown action or option.

Environment:
  ZELVO_MCU_DEVICE         serial device of the trap's control board (default /dev/ttymxc2)
  ZELVO_SYSTEMD_UNIT_DIR   where -service install writes the unit (default /etc/systemd/system)
  ZELVO_SYSTEMCTL          the systemctl program the actions run (default systemctl)
  ZELVO_WATCHDOG_MIN_STALL_MS
                           least time in ms a watched thread may stand still before the
                           systemd watchdog is held back (default 3000; more than 1000)

Files, all beside the executable (the directory of the path it was started by; links are not
resolved), created on the first start:
  config/config.ini        logging: level, outputs, log file size and backups
  config/servers.json      MQTT brokers, image (FTP) servers and upgrade servers
  config/mcu_config.json   the control board's parameter backup
  log/<program>.log        the log file and its compressed backups
  var/                     upgrade packages
  cam_img/                 photos waiting for their upload
  zelvo_history/           reports waiting for the backfill broker
  version.txt              the program version
)";

bool isAction(const std::string& action) {
  const auto& actions = baseapp::Service::ControlActions();
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (a replay reads the whole store) go back to the system when freed. Left to
  // itself the allocator raises this threshold to the largest block freed, and such blocks then
  // stay in the heap for the rest of the run.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  // The options come first, so that -h, --version and a mistyped option leave the disk untouched.
  std::string action;
  bool version = false;
  bool checkConfig = false;
  baseapp::FlagSet flags(argv[0]);
  flags.String("service", &action, "", fmt::format("Control the {} service.", app::kServiceName));
  flags.Bool("version", &version, "Print the version and the build time.");
  flags.Bool("check-config", &checkConfig,
             "Check config/config.ini and config/servers.json as a start reads them, print every problem with its\n    \t"
             "place and change nothing. Exit status 0 when a start would run with exactly this configuration, 1\n    \totherwise.");
  flags.SetUsageFooter(kUsageFooter);
  std::string usageOut;
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), usageOut)) {
    case baseapp::FlagSet::Outcome::Ok: break;
    case baseapp::FlagSet::Outcome::Help:
      fmt::print("{}", usageOut);
      return 0;
    case baseapp::FlagSet::Outcome::Error:
      fmt::print(stderr, "{}", usageOut);
      return 2;
  }
  if (version) {
    fmt::print("{} {} (built {})\n", app::kServiceName, app::kVersion, app::kBuildTime);
    return 0;
  }

  if (checkConfig) {
    auto found = baseapp::FindPath(argv[0]);
    if (!found) {
      fmt::print("{}\n", found.error());
      return 1;
    }
    return app::CheckConfig(*found, stdout);
  }

  auto dirs = baseapp::InitPath(argv[0], {.config = true, .status = false, .var = true, .camImg = true});
  if (!dirs) {
    fmt::print("{}\n", dirs.error());
    return 1;
  }

  const auto config = app::ServiceConfigFor(dirs->base, dirs->program);

  (void)servicelib::WriteVersionFile(dirs->base, app::kVersion);

  app::Program program(app::kProgramName, *dirs);
  auto service = baseapp::Service::New(program, config);
  if (!service) {
    fmt::print("{}.service creation failed: {}\n", app::kServiceName, service.error());
    return 1;
  }

  if (!action.empty()) {
    // A failed action is a failure for the caller too (a script, an installer): it exits non-zero.
    if (auto err = (*service)->Control(action)) {
      if (!isAction(action)) {
        fmt::print(stderr, "{}\n Valid actions: {}\n", err, core::QuoteList(baseapp::Service::ControlActions()));
        return 2;
      }
      fmt::print(stderr, "{}\n", err);
      return 1;
    }
    return 0;
  }

  if (servicelib::IsAddrInUse("tcp", app::kListenAddr)) {
    fmt::print("{}.service start failed: listen addr {} already in use\n", app::kServiceName, app::kListenAddr);
    return 1;
  }

  if (auto err = (*service)->Run()) {
    fmt::print("{}.service run failed: {}\n", app::kServiceName, err);
    return 1;
  }
  return program.ExitStatus();
}
