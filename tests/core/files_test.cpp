/*
 * Checks folder creation and directory listing against real temporary folders, down to the exact
 * error numbers.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "tests/support/process.h"

namespace quorvel {
namespace {

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MkdirAll, CreatesParentsAcceptsFoldersRefusesFiles) {
  testing::TempDir tmp;
  ASSERT_TRUE(mkdirAll(tmp / "a/b/c", 0755));
  EXPECT_TRUE(isDir(tmp / "a/b/c"));
  EXPECT_TRUE(mkdirAll(tmp / "a/b", 0755));  // already there
  EXPECT_TRUE(mkdirAll(tmp / "a/b/", 0755));

  testing::writeText(tmp / "file", "x");
  // Both paths run into the same plain file, once as the last component and once as a parent, so
  // one error number and one path fit both.
  for (const char* rel : {"file", "file/below"}) {
    auto st = mkdirAll(tmp / rel, 0755);
    ASSERT_FALSE(st) << rel;
    EXPECT_EQ(st.error().sysErrno(), ENOTDIR) << rel;
    // Names the file in the way, not the folder asked for.
    EXPECT_TRUE(st.error().message().starts_with("mkdir " + (tmp / "file") + ": ")) << st.error().message();
  }
}

TEST(SortedDirNames, ByteOrderWithoutDotEntries) {
  testing::TempDir tmp;
  for (const char* n : {"b", "Я", "a", ".hidden", "B"}) testing::writeText(tmp / n, "");
  ASSERT_TRUE(mkdirAll(tmp / "dir", 0755));
  auto names = sortedDirNames(tmp.path());
  ASSERT_TRUE(names);
  // Names compare as raw bytes: '.' is 2E, 'B' 42, 'a' 61 and the first byte of "Я" D0, so
  // capitals precede small letters.
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "b", "dir", "Я"}));
  auto missing = sortedDirNames(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));
}

}  // namespace
}  // namespace quorvel
