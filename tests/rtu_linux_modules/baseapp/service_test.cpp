// The unit file that installing the service writes: hostile install directories cannot add to it or
// change what its paths mean, and it is put in place whole, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "rtu_linux_modules/baseapp/app.h"
#include "rtu_linux_modules/core/text.h"
#include "tests/support/support.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class NoProgram : public baseapp::Program {
 public:
  core::Error Start() override { return {}; }
  core::Error Stop() override { return {}; }
};

// A scratch unit directory and a systemctl stub that only records its arguments.
class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_ / "units");
    std::filesystem::create_directory(tmp_ / "inst");
    WriteFile(tmp_ / "systemctl", "#!/bin/sh\necho \"$@\" >> \"" + tmp_ / "systemctl.log" + "\"\n");
    ::chmod((tmp_ / "systemctl").c_str(), 0755);
    ::setenv("ZELVO_SYSTEMD_UNIT_DIR", (tmp_ / "units").c_str(), 1);
    ::setenv("ZELVO_SYSTEMCTL", (tmp_ / "systemctl").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZELVO_SYSTEMD_UNIT_DIR");
    ::unsetenv("ZELVO_SYSTEMCTL");
  }

  // The program installed from inst/<dirName>, as the entry point configures it.
  std::unique_ptr<baseapp::Service> serviceIn(const std::string& dirName) {
    const std::string dir = tmp_ / ("inst/" + dirName);
    std::filesystem::create_directory(dir);
    WriteFile(dir + "/zelvo-user-app", "#!/bin/sh\n");
    ::chmod((dir + "/zelvo-user-app").c_str(), 0755);
    auto s = baseapp::Service::New(program_, {.name = "zelvo-user-app",
                                              .displayName = "zelvo-user-app",
                                              .description = "Tavro User Application",
                                              .option = {{"Restart", "always"}},
                                              .executable = dir + "/zelvo-user-app",
                                              .workingDirectory = dir,
                                              .startPre = {},
                                              .documentation = {}});
    if (!s) throw std::runtime_error(s.error().Message());
    return std::move(*s);
  }
  std::string unitPath() const { return tmp_ / "units/zelvo-user-app.service"; }
  std::vector<std::string> unitDirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "units")) names.push_back(e.path().filename());
    return names;
  }

  TempDir tmp_;
  NoProgram program_;
};

// The unit as written for a directory that needs no quoting.
std::string plainUnit(const std::string& dir) {
  return "[Unit]\nDescription=Tavro User Application\nConditionFileIsExecutable=" + dir +
         "/zelvo-user-app\nWants=network-online.target\nAfter=network-online.target\nStartLimitIntervalSec=0\n\n"
         "[Service]\nType=notify\nExecStart=" + dir + "/zelvo-user-app\nWorkingDirectory=" + dir +
         "\nRestart=always\nRestartSec=2\n\n[Install]\nWantedBy=multi-user.target\n";
}

// The unit's lines with the values of the three path directives blanked out.
std::string withoutPaths(const std::string& unit) {
  std::istringstream in(unit);
  std::string out, line;
  while (std::getline(in, line)) {
    for (const char* key : {"ConditionFileIsExecutable=", "ExecStart=", "WorkingDirectory="}) {
      if (line.rfind(key, 0) == 0) line = key;
    }
    out += line + "\n";
  }
  return out;
}

std::string valueOf(const std::string& unit, const std::string& key) {
  size_t at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return unit.substr(at, unit.find('\n', at) - at);
}

bool haveSystemdAnalyze() { return ::access("/usr/bin/systemd-analyze", X_OK) == 0; }

// Runs systemd-analyze with args; its exit status, with its output appended to *out.
int systemdAnalyze(const TempDir& tmp, std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), "/usr/bin/systemd-analyze");
  testsupport::Process p({.argv = args, .stdoutPath = tmp / "analyze.out", .stderrPath = tmp / "analyze.err"});
  int status = p.Wait();
  *out += ReadFile(tmp / "analyze.out") + ReadFile(tmp / "analyze.err");
  return status;
}

TEST_F(ServiceInstall, HostileDirectoriesAreRefusedOrKeepTheirMeaning) {
  struct Case {
    std::string dir;
    std::string execStart;  // the ExecStart= value, "~" standing for the install base; empty when refused
    std::string refusedIn;  // the directive the refusal names
  };
  const Case cases[] = {
      {"app", "~/app/zelvo-user-app", ""},
      {"x\nExecStartPre=touch pwned", "", "ConditionFileIsExecutable="},
      {"tab\there", "", "ConditionFileIsExecutable="},
      {"latin1 \xe9", "", "ConditionFileIsExecutable="},
      {"a%h", "~/a%%h/zelvo-user-app", ""},
      {"my %n app", "\"~/my %%n app/zelvo-user-app\"", ""},
      // systemd expands variables in argv[0], from which the program finds its directory, but
      // runs the path as written.
      {"$HOME", "@~/$HOME/zelvo-user-app ~/$$HOME/zelvo-user-app", ""},
      {"my ${X} 5%", "@\"~/my ${X} 5%%/zelvo-user-app\" \"~/my $${X} 5%%/zelvo-user-app\"", ""},
      {"grüße", "~/grüße/zelvo-user-app", ""},
      {"say \"hi\"", "", "ExecStart="},
      {"it's", "", "ExecStart="},
      {"back\\slash", "", "ExecStart="},
      {"trailing ", "", "WorkingDirectory="},  // systemd would trim the blank
  };
  const std::string base = tmp_ / "inst";
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.dir));
    std::filesystem::remove(unitPath());
    auto service = serviceIn(c.dir);
    auto err = service->Install();
    const std::string dir = base + "/" + c.dir;
    if (!c.refusedIn.empty()) {
      if (!err) {
        ADD_FAILURE() << "installed:\n" << ReadFile(unitPath());
        std::filesystem::remove(tmp_ / "systemctl.log");
        continue;
      }
      EXPECT_EQ(err.Message().rfind("cannot write " + c.refusedIn + " into the unit: ", 0), 0u) << err.Message();
      EXPECT_TRUE(unitDirEntries().empty());  // nothing written, not even a temporary file
      EXPECT_FALSE(Exists(tmp_ / "systemctl.log"));
      continue;
    }
    if (err) {
      ADD_FAILURE() << err.Message();
      continue;
    }
    const std::string unit = ReadFile(unitPath());
    std::string execStart = c.execStart;
    for (size_t at; (at = execStart.find('~')) != std::string::npos;) execStart.replace(at, 1, base);
    EXPECT_EQ(valueOf(unit, "ExecStart"), execStart);
    // No directive added or lost: the unit is the ordinary one apart from the three path values.
    EXPECT_EQ(withoutPaths(unit), withoutPaths(plainUnit(base)));
    if (c.dir == "app") {
      EXPECT_EQ(unit, plainUnit(dir));  // today's bytes
    }
    std::filesystem::remove(tmp_ / "systemctl.log");

    if (!haveSystemdAnalyze()) continue;
    // systemd reads the values back as the intended paths: the executable that ExecStart= names is
    // the only one there is, and the conditions' path parser (that of WorkingDirectory= too) finds
    // the intended file and directory.
    std::string out;
    EXPECT_EQ(systemdAnalyze(tmp_, {"verify", unitPath()}, &out), 0) << unit << out;
    EXPECT_EQ(systemdAnalyze(tmp_,
                             {"condition", "ConditionFileIsExecutable=" + valueOf(unit, "ConditionFileIsExecutable"),
                              "ConditionPathIsDirectory=" + valueOf(unit, "WorkingDirectory"),
                              "ConditionFileIsExecutable=" + valueOf(unit, "WorkingDirectory") + "/zelvo-user-app"},
                             &out),
              0)
        << unit << out;
  }
}

TEST_F(ServiceInstall, LinkAtTheUnitPathIsReplacedNotFollowed) {
  auto service = serviceIn("app");
  const std::string want = plainUnit(tmp_ / "inst/app");
  WriteFile(tmp_ / "victim", "keep");
  for (const std::string& target : {tmp_ / "victim", tmp_ / "absent"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(unitPath());
    std::filesystem::create_symlink(target, unitPath());
    mode_t old = ::umask(077);
    auto err = service->Install();
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    struct stat st {};
    ASSERT_EQ(::lstat(unitPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(unitPath()), want);
    EXPECT_EQ(ReadFile(tmp_ / "victim"), "keep");
    EXPECT_FALSE(Exists(tmp_ / "absent"));
    EXPECT_EQ(unitDirEntries(), std::vector<std::string>{"zelvo-user-app.service"});
  }
  EXPECT_EQ(ReadFile(tmp_ / "systemctl.log"),
            "enable zelvo-user-app.service\ndaemon-reload\nenable zelvo-user-app.service\ndaemon-reload\n");

  // A regular file there is somebody's unit: it is kept.
  WriteFile(unitPath(), "mine");
  auto err = service->Install();
  EXPECT_EQ(err.Message(), "Init already exists: " + unitPath());
  EXPECT_EQ(ReadFile(unitPath()), "mine");
}

}  // namespace
