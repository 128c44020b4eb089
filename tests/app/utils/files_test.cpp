#include "app/utils/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

void setModTime(const std::string& path, time_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

TEST(WriteFileAtomic, ReplacesTheTargetWholeWithMode0600) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  WriteFile(path, "old content that is longer");
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(utils::WriteFileAtomic(path, "new"));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"config.ini"});  // no temporary left

  ASSERT_FALSE(utils::WriteFileAtomic(dir / "empty", ""));
  EXPECT_TRUE(Exists(dir / "empty"));
  EXPECT_EQ(ReadFile(dir / "empty"), "");
}

TEST(WriteFileAtomic, FailuresLeaveNothingBehind) {
  TempDir dir;
  auto err = utils::WriteFileAtomic(dir / "missing/config.ini", "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::IsNotExist(err));
  EXPECT_EQ(err.Message().rfind("open " + dir / "missing/.config.ini.tmp-", 0), 0u) << err.Message();
  EXPECT_TRUE(listDir(dir.path()).empty());

  // The rename onto a directory fails after the temporary file was written: it is removed again.
  ASSERT_EQ(::mkdir((dir / "target").c_str(), 0755), 0);
  WriteFile(dir / "target/keep", "k");
  err = utils::WriteFileAtomic(dir / "target", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rename ", 0), 0u) << err.Message();
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
}

class GetSortedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // name → modification time; b and c share one.
    for (auto [name, t] : std::vector<std::pair<std::string, time_t>>{
             {"d.jpg", 1000}, {"c.jpg", 3000}, {"b.jpg", 3000}, {"a.jpg", 2000}, {"a.JPG", 500},
             {"a.jpg.bak", 500}, {"jpg", 500}, {".jpg", 4000}}) {
      WriteFile(dir / name, name);
      setModTime(dir / name, t);
    }
    ASSERT_EQ(::mkdir((dir / "x.jpg").c_str(), 0755), 0);
    setModTime(dir / "x.jpg", 100);
  }
  std::vector<std::string> paths(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(dir / n);
    return out;
  }
  TempDir dir;
};

TEST_F(GetSortedFilesTest, OrdersByTimeThenName) {
  auto oldest = utils::GetSortedFiles(core::Background(), dir.path(), ".jpg", false);
  ASSERT_TRUE(oldest.ok()) << oldest.error().Message();
  EXPECT_EQ(*oldest, paths({"d.jpg", "a.jpg", "b.jpg", "c.jpg", ".jpg"}));

  auto newest = utils::GetSortedFiles(core::Background(), dir.path(), ".jpg", true);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(*newest, paths({".jpg", "b.jpg", "c.jpg", "a.jpg", "d.jpg"}));

  auto noExt = utils::GetSortedFiles(core::Background(), dir.path(), "", false);
  ASSERT_TRUE(noExt.ok());
  EXPECT_EQ(*noExt, paths({"jpg"}));

  auto none = utils::GetSortedFiles(core::Background(), dir.path(), ".png", false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(GetSortedFilesTest, StopsOnContextAndReportsMissingDirectory) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  auto got = utils::GetSortedFiles(ctx, dir.path(), ".jpg", false);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));

  got = utils::GetSortedFiles(core::Background(), dir / "nope", ".jpg", false);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::IsNotExist(got.error()));
  EXPECT_EQ(got.error().Message().rfind("open " + dir / "nope", 0), 0u);
}

TEST(CopyMoveFile, CopiesAndMovesBytes) {
  TempDir dir;
  WriteFile(dir / "src", "firmware bytes");
  WriteFile(dir / "dst", "a much longer older destination file");
  ASSERT_FALSE(utils::CopyFile(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadFile(dir / "dst"), "firmware bytes");
  EXPECT_EQ(ReadFile(dir / "src"), "firmware bytes");

  ASSERT_FALSE(utils::MoveFile(dir / "src", dir / "moved"));
  EXPECT_EQ(ReadFile(dir / "moved"), "firmware bytes");
  EXPECT_FALSE(Exists(dir / "src"));
}

TEST(CopyMoveFile, SameFileIsLeftAlone) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  for (const std::string& other : {dir / "f", dir / "hard", dir / "./f"}) {
    EXPECT_FALSE(utils::CopyFile(dir / "f", other)) << other;
    EXPECT_FALSE(utils::MoveFile(dir / "f", other)) << other;
    EXPECT_EQ(ReadFile(dir / "f"), "content");
    EXPECT_EQ(ReadFile(dir / "hard"), "content");
  }
}

TEST(CopyMoveFile, FailuresKeepTheSource) {
  TempDir dir;
  auto err = utils::CopyFile(dir / "none", dir / "dst");
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::IsNotExist(err));
  EXPECT_EQ(err.Message().rfind("stat " + dir / "none", 0), 0u);
  EXPECT_FALSE(Exists(dir / "dst"));

  WriteFile(dir / "src", "data");
  err = utils::MoveFile(dir / "src", dir / "missing/dst");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("open " + dir / "missing/dst", 0), 0u);
  EXPECT_EQ(ReadFile(dir / "src"), "data");

  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  err = utils::CopyFile(dir / "sub", dir / "dst");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("read " + dir / "sub", 0), 0u) << err.Message();
}
