#include "rtu_linux_modules/baseapp/app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "rtu_linux_modules/core/process.h"

namespace baseapp {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

// systemd quoting for ExecStart and WorkingDirectory values.
std::string unitQuote(const std::string& s) {
  if (s.find_first_of(" \t\"\\") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The termination signals are turned into a byte on a pipe that Run() waits on.
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_signalPipe[1], &b, 1);
}

}  // namespace

const std::vector<std::string>& Service::ControlActions() {
  static const std::vector<std::string> actions{"start", "stop", "restart", "install", "uninstall"};
  return actions;
}

Service::Service(Program& program, ServiceConfig config)
    : program_(program),
      config_(std::move(config)),
      unitDir_(envOr("ZELVO_SYSTEMD_UNIT_DIR", "/etc/systemd/system")),
      systemctl_(envOr("ZELVO_SYSTEMCTL", "systemctl")) {}

core::Result<std::unique_ptr<Service>> Service::New(Program& program, ServiceConfig config) {
  if (config.name.empty()) return core::Error::New("no service name given");
  if (config.executable.empty()) return core::Error::New("no executable given");
  return std::unique_ptr<Service>(new Service(program, std::move(config)));
}

std::string Service::UnitPath() const { return unitDir_ + "/" + config_.name + ".service"; }

std::string Service::UnitText() const {
  std::string restart = config_.option.count("Restart") ? config_.option.at("Restart") : "always";
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + config_.description + "\n";
  text += "ConditionFileIsExecutable=" + config_.executable + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  text += "ExecStart=" + unitQuote(config_.executable) + "\n";
  if (!config_.workingDirectory.empty()) text += "WorkingDirectory=" + unitQuote(config_.workingDirectory) + "\n";
  text += "Restart=" + restart + "\n";
  text += "RestartSec=5\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

core::Error Service::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{systemctl_};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto err = core::RunProcess(argv)) {
    std::string cmd = systemctl_;
    for (const auto& a : args) cmd += " " + a;
    return core::Wrapf(err, "\"{}\" failed: {}", cmd, err);
  }
  return {};
}

core::Error Service::Control(const std::string& action) {
  if (action == "start") return Start();
  if (action == "stop") return Stop();
  if (action == "restart") return Restart();
  if (action == "install") return Install();
  if (action == "uninstall") return Uninstall();
  return core::Errorf("Unknown action {}", action);
}

core::Error Service::Install() {
  const std::string path = UnitPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return core::Errorf("Init already exists: {}", path);
  {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return core::LastSysError("create " + path);
    out << UnitText();
    out.flush();
    if (!out) return core::LastSysError("write " + path);
  }
  ::chmod(path.c_str(), 0644);
  if (auto err = systemctl({"enable", config_.name + ".service"})) return err;
  return systemctl({"daemon-reload"});
}

core::Error Service::Uninstall() {
  if (auto err = systemctl({"disable", config_.name + ".service"})) return err;
  const std::string path = UnitPath();
  if (::unlink(path.c_str()) != 0) return core::LastSysError("remove " + path);
  return systemctl({"daemon-reload"});
}

core::Error Service::Start() { return systemctl({"start", config_.name + ".service"}); }
core::Error Service::Stop() { return systemctl({"stop", config_.name + ".service"}); }
core::Error Service::Restart() { return systemctl({"restart", config_.name + ".service"}); }

core::Error Service::Run() {
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC) != 0) return core::LastSysError("pipe");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  if (auto err = program_.Start()) return err;
  char b;
  while (::read(g_signalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  return program_.Stop();
}

}  // namespace baseapp
