// The previous version kept by an install and put back by the restore script the service runs
// before each start: whole after the trial's starts run out, and whole whenever a power cut
// (SIGKILL) ends the install or the restore.
#include "app/upgrade/rollback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "app/upgrade/package.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr int kFiles = 40;

// Regular files and links outside the rollback area, by path: what a version is made of.
std::map<std::string, std::string> version(const std::string& base) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(base).string();
    if (rel == "var") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename().string().starts_with(".pkgtmp.")) continue;  // a cut install's leftovers
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    if (S_ISLNK(st.st_mode)) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode))
      out[rel] = fmt::format("{:o} {}", st.st_mode & 0777, testsupport::SizeAndDigest(ReadFile(it->path())));
  }
  return out;
}

std::string big(char seed, size_t size) {
  std::string s(size, '\0');
  std::mt19937 rng(static_cast<unsigned>(seed));
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class RollbackTest : public ::testing::Test {
 public:
  RollbackTest() {
    // The old version: a program, a library, a link, notes and half of the data files.
    fs::create_directories(tmpl + "/lib");
    fs::create_directories(tmpl + "/data");
    WriteFile(tmpl + "/zelvo-user-app", "#!/bin/sh\necho old\n");
    ::chmod((tmpl + "/zelvo-user-app").c_str(), 0755);
    WriteFile(tmpl + "/lib/libz.so.1", big('o', 1 << 20));
    fs::create_symlink("libz.so.1", tmpl + "/lib/libz.so");
    WriteFile(tmpl + "/notes.txt", "old notes\n");
    WriteFile(tmpl + "/keep.txt", "not in the package\n");
    for (int i = 0; i < kFiles; i += 2) WriteFile(fmt::format("{}/data/f{}", tmpl, i), "old " + std::to_string(i));
    // The new version replaces each of them, changes the link, and adds files and directories.
    std::string members = R"([{"name": "zelvo-user-app", "data": "#!/bin/sh\necho new\n", "mode": 493},
      {"name": "lib/libz.so.2", "data": "0123456789abcdef", "repeat": 131072},
      {"name": "lib/libz.so", "type": "symlink", "link": "libz.so.2"},
      {"name": "lib/libz.so.1", "data": "replaced"},
      {"name": "notes.txt", "data": "new notes\n"},
      {"name": "newdir/sub/added.txt", "data": "added"})";
    for (int i = 0; i < kFiles; ++i) members += fmt::format(R"(, {{"name": "data/f{}", "data": "new {}"}})", i, i);
    members += "]";
    testsupport::Process py({.argv = {"/usr/bin/python3", testsupport::SourcePath("tests/app/upgrade/make_package.py"),
                                      pkg, members},
                             .stderrPath = tmp / "py.err"});
    EXPECT_EQ(py.Wait(std::chrono::seconds(60)), 0) << ReadFile(tmp / "py.err");
    oldVersion = version(tmpl);
  }

  // A fresh copy of the old version.
  void freshBase() {
    fs::remove_all(base);
    fs::copy(tmpl, base, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  // The service's step before a start: the restore script, when an install left one.
  void preStart() {
    const std::string script = upgrade::RestoreScriptPath(base);
    if (!Exists(script)) return;
    testsupport::Process sh({.argv = {"/bin/sh", script}, .stderrPath = tmp / "sh.err"});
    ASSERT_EQ(sh.Wait(std::chrono::seconds(60)), 0) << ReadFile(tmp / "sh.err");
  }
  std::string area(const std::string& name) const { return upgrade::RollbackDir(base) + "/" + name; }
  std::string trial() const { return Exists(area("trial")) ? ReadFile(area("trial")) : "<none>"; }

  testsupport::TempDir tmp;
  std::string tmpl = tmp / "old";
  std::string base = tmp / "base";
  std::string pkg = tmp / "RTUUpgrade.tgz";
  std::map<std::string, std::string> oldVersion, newVersion;
};

TEST_F(RollbackTest, TheTrialsStartsRunOutAndThePreviousVersionComesBackByteForByte) {
  freshBase();
  ASSERT_FALSE(upgrade::InstallPackage(pkg, base));
  newVersion = version(base);
  ASSERT_NE(newVersion, oldVersion);
  EXPECT_EQ(newVersion.at("keep.txt"), oldVersion.at("keep.txt"));
  for (int start = 1; start <= upgrade::kTrialStarts; ++start) {
    preStart();
    EXPECT_EQ(trial().substr(0, 2), std::to_string(start) + " ");
    EXPECT_EQ(version(base), newVersion);
  }
  preStart();
  EXPECT_EQ(version(base), oldVersion);
  EXPECT_FALSE(Exists(base + "/newdir"));
  EXPECT_EQ(trial(), "<none>");
  EXPECT_EQ(upgrade::RollbackNote(base), "the new version did not come up after 3 starts and was rolled back");
  EXPECT_FALSE(Exists(area("files")));
  // Later starts change nothing; the note goes once it is reported.
  preStart();
  EXPECT_EQ(version(base), oldVersion);
  upgrade::RemoveRollbackNote(base);
  EXPECT_EQ(upgrade::RollbackNote(base), std::nullopt);
}

TEST_F(RollbackTest, AVersionThatEndsItsTrialStaysAndANewInstallKeepsTheRunningOne) {
  freshBase();
  ASSERT_FALSE(upgrade::InstallPackage(pkg, base));
  newVersion = version(base);
  preStart();
  auto id = upgrade::TrialAtStart(base);
  ASSERT_TRUE(id);
  ASSERT_FALSE(upgrade::EndTrial(base, *id));
  EXPECT_EQ(trial(), "<none>");
  EXPECT_FALSE(Exists(area("files")));
  for (int start = 0; start <= upgrade::kTrialStarts; ++start) preStart();
  EXPECT_EQ(version(base), newVersion);
  EXPECT_EQ(upgrade::TrialAtStart(base), std::nullopt);

  // A second install while the first is still on trial keeps the running version, not the one before.
  ASSERT_FALSE(upgrade::InstallPackage(pkg, base));
  auto second = upgrade::TrialAtStart(base);
  ASSERT_TRUE(second);
  EXPECT_FALSE(upgrade::EndTrial(base, *id));  // another trial's end changes nothing
  EXPECT_EQ(trial(), "0 " + *second + "\n");
  for (int start = 0; start <= upgrade::kTrialStarts; ++start) preStart();
  EXPECT_EQ(version(base), newVersion);
}

// Cut off after its renames, before the trial began: the next start undoes the install.
TEST_F(RollbackTest, AnInstallCutOffBeforeItsTrialIsUndoneAtTheNextStart) {
  freshBase();
  ASSERT_FALSE(upgrade::InstallPackage(pkg, base));
  WriteFile(area("trial"), "installing 1\n");
  EXPECT_EQ(upgrade::TrialAtStart(base), std::nullopt);  // never accepted by the program itself
  preStart();
  EXPECT_EQ(version(base), oldVersion);
  EXPECT_EQ(upgrade::RollbackNote(base),
            "the installation of the new version was cut off and the previous version was restored");
}

// A child installs, or the script restores, and is killed at a random instant; the next start's
// step then leaves the old version or the new one, each whole.
TEST_F(RollbackTest, KillsAtRandomInstantsOfTheInstallAndTheRestoreLeaveEitherVersionWhole) {
  freshBase();
  ASSERT_FALSE(upgrade::InstallPackage(pkg, base));
  newVersion = version(base);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);

  struct Phase {
    const char* name;
    std::function<void(RollbackTest&)> prepare;  // the state before the child starts
    std::function<std::vector<std::string>(RollbackTest&)> child;
  };
  const std::vector<Phase> phases = {
      {"install", [](RollbackTest& t) { t.freshBase(); },
       [](RollbackTest& t) { return std::vector<std::string>{INSTALL_HELPER, t.pkg, t.base}; }},
      {"restore",
       [](RollbackTest& t) {
         t.freshBase();
         ASSERT_FALSE(upgrade::InstallPackage(t.pkg, t.base));
         for (int start = 1; start <= upgrade::kTrialStarts; ++start) t.preStart();
       },
       [](RollbackTest& t) { return std::vector<std::string>{"/bin/sh", upgrade::RestoreScriptPath(t.base)}; }},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    // How long the child takes when left alone bounds the kill instants.
    phase.prepare(*this);
    auto began = std::chrono::steady_clock::now();
    {
      testsupport::Process child({.argv = phase.child(*this), .stderrPath = tmp / "child.err"});
      ASSERT_EQ(child.Wait(std::chrono::seconds(60)), 0) << ReadFile(tmp / "child.err");
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    int olds = 0, news = 0;
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE(round);
      phase.prepare(*this);
      testsupport::Process child({.argv = phase.child(*this), .stderrPath = tmp / "child.err"});
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<long>(0, took.count() + took.count() / 5)(rng)));
      ::kill(-child.pid(), SIGKILL);  // its group: the script's mv and rm too
      child.Wait();
      preStart();
      const auto now = version(base);
      if (now == oldVersion) {
        ++olds;
        EXPECT_FALSE(Exists(base + "/newdir/sub/added.txt"));
        // A restore tells why; an install cut off before its state was written left nothing to tell.
        if (auto note = upgrade::RollbackNote(base)) {
          EXPECT_EQ(*note, phase.name == std::string("install")
                               ? "the installation of the new version was cut off and the previous version was restored"
                               : "the new version did not come up after 3 starts and was rolled back");
        }
      } else {
        ++news;
        ASSERT_EQ(now, newVersion) << "neither version whole";
        EXPECT_EQ(phase.name, std::string("install")) << "a restore cut off must be done again";
      }
    }
    std::cout << phase.name << ": " << olds << " old, " << news << " new\n";
  }
}

}  // namespace
