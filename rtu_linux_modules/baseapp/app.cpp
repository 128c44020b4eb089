#include "rtu_linux_modules/baseapp/app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/process.h"
#include "rtu_linux_modules/core/text.h"

namespace baseapp {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// systemd ignores a line that is not valid UTF-8.
bool isUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [rune, n] = core::DecodeRune(s, i);
    if (rune < 0) return false;
    i += n;
  }
  return true;
}

// Checks that a value can stand in a unit file at all: one line of valid UTF-8.
core::Error checkUnitValue(std::string_view directive, const std::string& value) {
  for (char c : value) {
    if (isControl(static_cast<unsigned char>(c)))
      return core::Errorf("cannot write {}= into the unit: {} holds a control character", directive, core::Quote(value));
  }
  if (!isUtf8(value)) return core::Errorf("cannot write {}= into the unit: {} is not valid UTF-8", directive, core::Quote(value));
  return {};
}

// systemd expands specifiers ("%h", "%n", ...) in most values: a literal '%' is written "%%".
std::string escapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool hasDotComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// A path in a directive that takes it verbatim (no quoting or escapes), such as WorkingDirectory= and
// the conditions. systemd trims blanks around the value, joins a line ending in a backslash with the
// next one and refuses paths with "." or ".." in them: such paths are refused here, as are relative ones.
core::Result<std::string> unitPlainPath(std::string_view directive, const std::string& path) {
  if (auto err = checkUnitValue(directive, path)) return err;
  auto refuse = [&](std::string_view why) {
    return core::Errorf("cannot write {}= into the unit: {} {}", directive, core::Quote(path), why);
  };
  if (path.empty() || path[0] != '/') return refuse("is not an absolute path");
  if (path.back() == ' ' || path.back() == '\\') return refuse("ends in a blank or a backslash");
  if (hasDotComponent(path)) return refuse("has a \".\" or \"..\" element");
  return escapeSpecifiers(path);
}

// One word of ExecStart= (a path without quotes or backslashes): in double quotes when it holds a
// blank; '%' doubled, and '$' too where systemd expands variables.
std::string unitExecWord(const std::string& word, bool variables) {
  const bool quote = word.find(' ') != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (char c : word) {
    if (c == '%' || (variables && c == '$')) out += c;
    out += c;
  }
  return quote ? out + "\"" : out;
}

// The executable of ExecStart=. systemd expands "$NAME" and "${NAME}" in the arguments, argv[0]
// included (the program finds its directory from it), but takes the path to run verbatim: a path
// holding '$' is given as "@path argv0", the path as it is and argv[0] with '$' written "$$".
// systemd refuses to run an executable whose name holds a quote or a backslash, so such a path is
// refused here rather than written into a unit that never starts.
core::Result<std::string> unitExecPath(const std::string& path) {
  if (auto err = unitPlainPath("ExecStart", path).error()) return err;
  if (path.find_first_of("\"'\\") != std::string::npos)
    return core::Errorf("cannot write ExecStart= into the unit: systemd does not run {}, which holds a quote or a backslash",
                        core::Quote(path));
  if (path.find('$') == std::string::npos) return unitExecWord(path, false);
  return "@" + unitExecWord(path, false) + " " + unitExecWord(path, true);
}

// One argument word: '%' and '$' doubled (systemd expands both), in double quotes with '"' and '\\'
// escaped when it holds a blank, a quote or a backslash.
core::Result<std::string> unitArgWord(std::string_view directive, const std::string& word) {
  if (auto err = checkUnitValue(directive, word)) return err;
  const bool quote = word.empty() || word.find_first_of(" \t\"'\\;") != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (char c : word) {
    if (c == '%' || c == '$')
      out += c;
    else if (quote && (c == '"' || c == '\\'))
      out += '\\';
    out += c;
  }
  return quote ? out + "\"" : out;
}

// The termination signals are turned into a byte on a pipe that Run() waits on.
int g_signalPipe[2] = {-1, -1};

void onSignal(int) { RequestStop(); }

}  // namespace

void RequestStop() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_signalPipe[1], &b, 1);
}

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

core::Result<std::string> Service::UnitText() const {
  std::string restart = config_.option.count("Restart") ? config_.option.at("Restart") : "always";
  if (auto err = checkUnitValue("Description", config_.description)) return err;
  if (auto err = checkUnitValue("Restart", restart)) return err;
  auto condition = unitPlainPath("ConditionFileIsExecutable", config_.executable);
  if (!condition) return condition.error();
  auto exec = unitExecPath(config_.executable);
  if (!exec) return exec.error();
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + escapeSpecifiers(config_.description) + "\n";
  for (const auto& doc : config_.documentation) {
    if (auto err = checkUnitValue("Documentation", doc)) return err;
    text += "Documentation=" + escapeSpecifiers(doc) + "\n";
  }
  text += "ConditionFileIsExecutable=" + *condition + "\n";
  // The brokers and servers are reached over the network: start once it is configured.
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  // An unattended device never gives up restarting, however often the start fails.
  text += "StartLimitIntervalSec=0\n\n";
  text += "[Service]\n";
  // Ready once the local API listens (sd_notify).
  text += "Type=notify\n";
  text += "ExecStart=" + *exec + "\n";
  if (!config_.workingDirectory.empty()) {
    auto dir = unitPlainPath("WorkingDirectory", config_.workingDirectory);
    if (!dir) return dir.error();
    text += "WorkingDirectory=" + *dir + "\n";
  }
  if (!config_.startPre.empty()) {
    auto pre = unitPlainPath("ExecStartPre", config_.startPre[0]);
    if (!pre) return pre.error();
    text += "ExecStartPre=-" + *pre;
    for (size_t i = 1; i < config_.startPre.size(); ++i) {
      auto word = unitArgWord("ExecStartPre", config_.startPre[i]);
      if (!word) return word.error();
      text += " " + *word;
    }
    text += "\n";
  }
  text += "Restart=" + restart + "\n";
  text += "RestartSec=2\n";
  // The program sends WATCHDOG=1 only while its work goes on: a hung one is restarted.
  if (auto it = config_.option.find("WatchdogSec"); it != config_.option.end()) {
    if (auto err = checkUnitValue("WatchdogSec", it->second)) return err;
    text += "WatchdogSec=" + it->second + "\n";
  }
  text += "\n";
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
  // A link at the unit path is replaced below, never followed; anything else there is kept.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return core::Errorf("Init already exists: {}", path);
  auto text = UnitText();
  if (!text) return text.error();
  // Written whole to a fresh sibling and renamed over the unit path.
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::string tmpPrefix = unitDir_ + "/." + config_.name + ".service.tmp-";
  core::Error written = core::Error::Sys("open " + tmpPrefix, EEXIST);
  for (int attempt = 0; attempt < 100 && written.Errno() == EEXIST; ++attempt) {
    written = ReplaceFile(path, tmpPrefix + std::to_string(rng()), *text, 0644, true);
  }
  if (written) return written;
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.ok()) ::fchmod(fd.get(), 0644);  // whatever the umask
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
