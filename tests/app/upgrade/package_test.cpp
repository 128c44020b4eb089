#include "app/upgrade/package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Every entry under root: type, permission bits, and the content or link target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    std::string desc = fmt::format("{:o} ", st.st_mode);
    if (S_ISLNK(st.st_mode)) desc += "-> " + fs::read_symlink(e.path()).string();
    if (S_ISREG(st.st_mode)) desc += ReadFile(e.path());
    out[e.path().lexically_relative(root).string()] = desc;
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool hasTempFiles(const std::string& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().rfind(".pkgtmp.", 0) == 0) return true;
  return false;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base);
    fs::create_directories(outside);
    fs::create_directories(base + "/bin");
    WriteFile(base + "/bin/zelvo", "old program");
    ::chmod((base + "/bin/zelvo").c_str(), 0755);
    WriteFile(base + "/keep.txt", "kept");
    WriteFile(outside + "/passwd", "root:x:0:0");
    // An existing link out of the base directory: nothing may be written through it.
    fs::create_directory_symlink(outside, base + "/out");
  }

  // Writes the package from a JSON member list; "badheader" damages the second member's header.
  void makePackage(const std::string& members, const std::string& option = "") {
    std::vector<std::string> argv = {"/usr/bin/python3", testsupport::SourcePath("tests/app/upgrade/make_package.py"),
                                      pkg, members};
    if (!option.empty()) argv.push_back(option);
    testsupport::Process py({.argv = argv, .stderrPath = tmp / "py.err"});
    ASSERT_EQ(py.Wait(std::chrono::seconds(60)), 0) << ReadFile(tmp / "py.err");
  }

  testsupport::TempDir tmp;
  std::string base = tmp / "base";
  std::string outside = tmp / "outside";
  std::string pkg = tmp / "RTUUpgrade.tgz";
};

TEST_F(PackageTest, InstallsFilesDirectoriesAndLinksWithTheirModes) {
  makePackage(R"([
    {"name": "./", "type": "dir"},
    {"name": "bin", "type": "dir"},
    {"name": "bin/zelvo", "data": "new program", "mode": 493},
    {"name": "bin/tool", "data": "setuid stripped", "mode": 3565},
    {"name": "bin/zelvo-copy", "type": "hardlink", "link": "bin/zelvo"},
    {"name": "voices/zh/deep/startupdate.wav", "data": "RIFF", "mode": 416},
    {"name": "lib/libx.so.1", "data": "0123456789abcdef", "repeat": 262144},
    {"name": "lib/libx.so", "type": "symlink", "link": "libx.so.1"},
    {"name": "lib/up", "type": "symlink", "link": "../bin/zelvo"},
    {"name": "ro", "type": "dir", "mode": 365},
    {"name": "ro/f", "data": "in a read-only directory", "mode": 292},
    {"name": "bin/out", "type": "symlink", "link": "../keep.txt"},
    {"name": "out", "data": "a file where a link out was"}
  ])");
  auto err = upgrade::InstallPackage(pkg, base);
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(ReadFile(base + "/bin/zelvo"), "new program");
  EXPECT_EQ(modeOf(base + "/bin/zelvo"), 0755u);
  EXPECT_EQ(ReadFile(base + "/bin/tool"), "setuid stripped");
  EXPECT_EQ(modeOf(base + "/bin/tool"), 0755u);  // 06755 in the package
  EXPECT_EQ(ReadFile(base + "/voices/zh/deep/startupdate.wav"), "RIFF");
  EXPECT_EQ(modeOf(base + "/voices/zh/deep/startupdate.wav"), 0640u);
  EXPECT_EQ(modeOf(base + "/voices/zh"), 0755u);  // implied by a path: 0755
  std::string big = ReadFile(base + "/lib/libx.so.1");
  EXPECT_EQ(big.size(), 16u * 262144u);
  EXPECT_EQ(big.substr(big.size() - 16), "0123456789abcdef");
  EXPECT_EQ(fs::read_symlink(base + "/lib/libx.so"), "libx.so.1");
  EXPECT_EQ(ReadFile(base + "/lib/up"), "new program");
  EXPECT_EQ(fs::read_symlink(base + "/bin/out"), "../keep.txt");
  EXPECT_TRUE(fs::equivalent(base + "/bin/zelvo", base + "/bin/zelvo-copy"));
  EXPECT_EQ(modeOf(base + "/ro"), 0555u);
  EXPECT_EQ(ReadFile(base + "/ro/f"), "in a read-only directory");
  EXPECT_EQ(ReadFile(base + "/keep.txt"), "kept");  // not in the package: left alone
  // The existing link out of the base directory is replaced, not written through.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base + "/out")));
  EXPECT_EQ(ReadFile(base + "/out"), "a file where a link out was");
  EXPECT_EQ(ReadFile(outside + "/passwd"), "root:x:0:0");
  EXPECT_FALSE(hasTempFiles(base));
  ::chmod((base + "/ro").c_str(), 0755);  // let the temporary directory go
}

TEST_F(PackageTest, HostilePackagesAreRefusedAndChangeNothing) {
  const std::string good = R"({"name": "bin/zelvo", "data": "new program", "mode": 493})";
  struct Case {
    std::string what, members, option, want;
    std::function<void(std::string&)> mangle = nullptr;  // applied to the written package's bytes
  };
  const std::vector<Case> cases = {
      {"truncated gzip", "[" + good + R"(, {"name": "x", "data": "abc", "repeat": 9000}])", "",
       "package is truncated: the gzip stream ends early", [](std::string& b) { b.resize(b.size() / 2); }},
      {"corrupt compressed data", "[" + good + R"(, {"name": "x", "data": "abcdefgh", "repeat": 9000}])", "",
       "package is corrupt: ", [](std::string& b) { for (size_t i = 40; i < 60; ++i) b[i] ^= 0x5a; }},
      {"corrupt checksum trailer", "[" + good + "]", "", "package is corrupt: incorrect data check",
       [](std::string& b) { b[b.size() - 6] ^= 0x01; }},
      {"damaged tar header", "[" + good + R"(, {"name": "x", "data": "abc"}])", "badheader",
       "package is corrupt after member \"bin/zelvo\": "},
      {"not gzip", "[" + good + "]", "", "package is not a gzip stream",
       [](std::string& b) { b = "tar xzf is not a package"; }},
      {"data after the stream", "[" + good + "]", "", "package is corrupt: data after the end of the gzip stream",
       [](std::string& b) { b += "junk"; }},
      {"empty package", "[]", "", "package is empty: it has no member to install"},
      {"only the root entry", R"([{"name": "./", "type": "dir"}])", "", "package is empty"},
      {"parent member", "[" + good + R"(, {"name": "../x", "data": "escape"}])", "",
       R"(package member "../x": path leaves the base directory)"},
      {"climbing member", "[" + good + R"(, {"name": "bin/../../x", "data": "escape"}])", "",
       R"(package member "bin/../../x": path leaves the base directory)"},
      {"inner dot-dot", "[" + good + R"(, {"name": "bin/../x", "data": "x"}])", "",
       R"(package member "bin/../x": path has a ".." element)"},
      {"absolute member", "[" + good + R"(, {"name": "/tmp/x", "data": "escape"}])", "",
       R"(package member "/tmp/x": absolute path)"},
      {"symlink pointing outside", "[" + good + R"(, {"name": "lib/l", "type": "symlink", "link": "../../etc"}])",
       "", R"(package member "lib/l": symbolic link target "../../etc" leaves the base directory)"},
      {"symlink to an absolute path", "[" + good + R"(, {"name": "l", "type": "symlink", "link": "/etc/passwd"}])",
       "", R"(package member "l": symbolic link target "/etc/passwd" is absolute)"},
      // "d/p" is the base directory, so "d/p/.." is its parent although it reads as "d".
      {"symlink escaping through a symlink",
       "[" + good + R"(, {"name": "d/p", "type": "symlink", "link": ".."},
                         {"name": "t", "type": "symlink", "link": "d/p/.."}])",
       "", R"(package member "t": symbolic link target "d/p/.." has ".." after a name)"},
      {"symlink through an outside link of the base directory",
       "[" + good + R"(, {"name": "l", "type": "symlink", "link": "out/passwd"}])", "",
       R"(package member "l": symbolic link target "out/passwd" passes through the symbolic link "out" in the base directory)"},
      {"hard link to /etc/passwd", "[" + good + R"(, {"name": "h", "type": "hardlink", "link": "/etc/passwd"}])",
       "", R"(package member "h": hard link target "/etc/passwd": absolute path)"},
      {"hard link climbing out", "[" + good + R"(, {"name": "h", "type": "hardlink", "link": "../outside/passwd"}])",
       "", R"(package member "h": hard link target "../outside/passwd": path leaves the base directory)"},
      {"hard link to a file the package does not place",
       "[" + good + R"(, {"name": "h", "type": "hardlink", "link": "keep.txt"}])", "",
       R"(package member "h": hard link target "keep.txt" is not a regular file placed earlier by the package)"},
      {"fifo", "[" + good + R"(, {"name": "f", "type": "fifo"}])", "", R"(package member "f": a fifo is not allowed)"},
      {"device", "[" + good + R"(, {"name": "dev/sda", "type": "chr"}])", "",
       R"(package member "dev/sda": a character device is not allowed)"},
      {"member through an existing outside link", "[" + good + R"(, {"name": "out/passwd", "data": "owned"}])", "",
       R"(package member "out/passwd": path passes through the symbolic link "out" in the base directory)"},
      {"member through a link of the package",
       "[" + good + R"(, {"name": "s", "type": "symlink", "link": "bin"}, {"name": "s/x", "data": "x"}])", "",
       R"(package member "s/x": path passes through the symbolic link "s" of the package)"},
      {"member after the link it passes through",
       "[" + good + R"(, {"name": "s/x", "data": "x"}, {"name": "s", "type": "symlink", "link": "bin"}])", "",
       R"(package member "s/x": path passes through the symbolic link "s" of the package)"},
      {"repeated member", "[" + good + ", " + good + "]", "", R"(package member "bin/zelvo": path repeats an earlier member)"},
      {"directory over an existing file", "[" + good + R"(, {"name": "keep.txt", "type": "dir"}])", "",
       R"(package member "keep.txt/": an existing file is where the directory goes)"},
      {"file over an existing directory", R"([{"name": "bin", "data": "x"}])", "",
       R"(package member "bin": an existing directory is where the file goes)"},
      {"member in the rollback area", "[" + good + R"(, {"name": "var/rollback/restore", "data": "exit 0"}])", "",
       R"(package member "var/rollback/restore": the rollback area "var/rollback" is not the package's)"},
      {"link on the way to the rollback area", "[" + good + R"(, {"name": "var", "type": "symlink", "link": "bin"}])",
       "", R"(package member "var": only a directory may lie on the way to the rollback area "var/rollback")"},
      {"line feed in a path", "[" + good + R"(, {"name": "a\nb", "data": "x"}])", "",
       R"(package member "a\nb": path holds a line feed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    makePackage(c.members, c.option);
    if (c.mangle) {
      std::string bytes = ReadFile(pkg);
      c.mangle(bytes);
      WriteFile(pkg, bytes);
    }
    auto before = snapshot(base);
    auto beforeOutside = snapshot(outside);
    auto err = upgrade::InstallPackage(pkg, base);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    EXPECT_EQ(snapshot(base), before);
    EXPECT_EQ(snapshot(outside), beforeOutside);
  }
}

TEST_F(PackageTest, MissingPackageOrBaseDirectoryIsAnError) {
  auto err = upgrade::InstallPackage(tmp / "none.tgz", base);
  EXPECT_EQ(err.Message(), "open " + tmp / "none.tgz" + ": No such file or directory");
  makePackage(R"([{"name": "x", "data": "x"}])");
  err = upgrade::InstallPackage(pkg, tmp / "nobase");
  EXPECT_EQ(err.Message(), "stat " + tmp / "nobase" + ": No such file or directory");
}

// A write that fails in the second pass (the file size limit stands in for a full disk) takes back
// every temporary file and every directory the install made.
TEST_F(PackageTest, WriteFailureBeforeTheRenamesLeavesTheBaseDirectoryAsItWas) {
  makePackage(R"([
    {"name": "bin/zelvo", "data": "new program", "mode": 493},
    {"name": "newdir/sub/f", "data": "small"},
    {"name": "newdir/big", "data": "0123456789abcdef", "repeat": 65536}
  ])");
  auto before = snapshot(base);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = upgrade::InstallPackage(pkg, base);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("write "), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("File too large"), std::string::npos) << err.Message();
  EXPECT_EQ(snapshot(base), before);
}

}  // namespace
