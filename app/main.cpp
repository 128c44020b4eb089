// Process entry of zelvo-user-app.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/service_unit.h"
#include "rtu_linux_modules/baseapp/app.h"
#include "rtu_linux_modules/baseapp/args.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_services/servicelib/utils.h"

int main(int argc, char** argv) {
  baseapp::SetOptDirs(true, false, true, true);
  baseapp::InitPath(argv[0]);

  std::string action;
  baseapp::FlagSet flags(argv[0]);
  flags.String("service", &action, "", fmt::format("Control the {} service.", app::kServiceName));
  std::string usageOut;
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), usageOut)) {
    case baseapp::FlagSet::Outcome::Ok: break;
    case baseapp::FlagSet::Outcome::Help:
      fmt::print(stderr, "{}", usageOut);
      return 0;
    case baseapp::FlagSet::Outcome::Error:
      fmt::print(stderr, "{}", usageOut);
      return 2;
  }

  const auto config = app::ServiceConfigFor(baseapp::BaseDir(), baseapp::ProgramName());

  (void)servicelib::WriteVersionFile(baseapp::BaseDir(), app::kVersion);

  app::Program program(app::kProgramName);
  auto service = baseapp::Service::New(program, config);
  if (!service) {
    fmt::print("{}.service creation failed: {}\n", app::kServiceName, service.error());
    return 1;
  }

  if (!action.empty()) {
    if (auto err = (*service)->Control(action)) {
      fmt::print("{}\n Valid actions: {}\n", err, core::QuoteList(baseapp::Service::ControlActions()));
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
  return 0;
}
