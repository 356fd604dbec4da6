#include "internal/platform/filelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(FileLock, ExclusiveWithinOneProcessAndSurvivesOtherDescriptors) {
  std::string dir = (std::filesystem::temp_directory_path() / "qv-lock-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(dir.data()));
  std::string path = dir + "/x.lock";

  auto first = FileLock::tryLock(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->held());

  auto second = FileLock::tryLock(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kLockHeld));

  // Opening and closing the file elsewhere in the process (as any reader
  // might) must not drop the lock, as it would a classic record lock.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(FileLock::tryLock(path));

  ASSERT_TRUE(first->release());
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(first->release());  // a second release does nothing
  auto third = FileLock::tryLock(path);
  EXPECT_TRUE(third);
  EXPECT_TRUE(std::filesystem::exists(path));

  auto missingDir = FileLock::tryLock(dir + "/no/such/dir/x.lock");
  ASSERT_FALSE(missingDir);
  EXPECT_FALSE(missingDir.error().is(kLockHeld));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::platform
