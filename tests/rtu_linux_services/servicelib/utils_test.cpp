#include "rtu_linux_services/servicelib/utils.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

ino_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Written on every start: a missing or different file is replaced, one that already holds the
// text is left as it is.
TEST(WriteVersionFile, WritesOnlyWhatChanged) {
  testsupport::TempDir dir;
  const std::string sub = dir / "a/b";
  const std::string path = sub + "/version.txt";
  ASSERT_FALSE(servicelib::WriteVersionFile(sub, "1.0.0"));
  EXPECT_EQ(testsupport::ReadFile(path), "1.0.0\n");
  const ino_t first = inode(path);

  ASSERT_FALSE(servicelib::WriteVersionFile(sub, "1.0.0"));
  EXPECT_EQ(inode(path), first);

  for (const char* stale : {"1.0.0", "1.0.0\n\n", ""}) {
    testsupport::WriteFile(path, stale);
    ASSERT_FALSE(servicelib::WriteVersionFile(sub, "1.0.0"));
    EXPECT_EQ(testsupport::ReadFile(path), "1.0.0\n") << stale;
  }
  ASSERT_FALSE(servicelib::WriteVersionFile(sub, "1.0.1"));
  EXPECT_EQ(testsupport::ReadFile(path), "1.0.1\n");
  EXPECT_FALSE(testsupport::Exists(path + ".tmp"));
}

}  // namespace
