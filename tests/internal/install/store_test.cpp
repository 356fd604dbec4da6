/*
 * Checks the versions folder: which entries count as versions, how it is created, the text of
 * version.json, and the lock that keeps two installs apart. The listing works from the folder
 * names, with sizes summed from the files and install times read from version.json where there is
 * one. The lock has two sides: a holder outside the service means busy at once, while callers
 * sharing one service take turns.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/filelock.h"
#include "tests/internal/install/fixture.h"

namespace quorvel::install::test {
namespace {

TEST(Store, ListsVersionFoldersNewestFirst) {
  InstallRoot root;
  auto svc = root.service();
  // Only "2.9", "2.2", "2.10" and "2.2.0" are versions here. The scratch and conflict folders, the
  // overlong number and the doubled dot must be skipped without failing the listing.
  for (std::string v : {"2.9", "2.2", "2.10", "2.2.0", ".tmp-x", ".staging-y", "2.1.conflict-20260101-000000",
                        "12345678901234567", "1..2"})
    std::filesystem::create_directories(root.path("versions/" + v));
  writeText(root.path("versions/3.0"), "a file, not a folder");
  writeText(root.path("versions/2.9/quorvel.editor"), "12345");
  std::filesystem::create_directories(root.path("versions/2.9/sub"));
  writeText(root.path("versions/2.9/sub/x"), "123");
  ::symlink("/etc/passwd", root.path("versions/2.9/link").c_str());
  ASSERT_TRUE(writeVersionJSON(root.path("versions/2.10"),
                               {"2.10", std::chrono::sys_days{std::chrono::year{2026} / 3 / 5}, "", "",
                                "linux_amd64"}));

  auto list = svc->List();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& v : *list) names.push_back(v.version);
  // Parts compare as numbers, so 2.10 comes before 2.9; as text it would come after. 2.2.0 and 2.2
  // remain two entries, the longer one first.
  EXPECT_EQ(names, (std::vector<std::string>{"2.10", "2.9", "2.2.0", "2.2"}));
  // 5 bytes of the unit and 3 in the subfolder make 8. Without a version.json the install time
  // stays at its default and the version is still listed.
  EXPECT_EQ((*list)[1].sizeBytes, 8);  // regular files only, the link not followed
  EXPECT_EQ((*list)[1].installedAt, TimePoint{});
  EXPECT_EQ((*list)[0].installedAt, TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5}));

  EXPECT_TRUE(svc->Installed("2.9"));
  // 3.0 is a valid number, but a plain file lies there, so it is not installed; the next two fail
  // on the name alone.
  EXPECT_FALSE(svc->Installed("3.0"));
  EXPECT_FALSE(svc->Installed("1..2"));
  EXPECT_FALSE(svc->Installed("12345678901234567"));
}

TEST(Store, MissingStoreListsNothingAndAFileInItsPlaceIsRefused) {
  TempDir dir;
  Service svc(dir.path(), InstallRoot::fastOptions());
  auto list = svc.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  writeText(dir / "versions", "x");
  auto st = svc.EnsureStore();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "каталог версий " + (dir / "versions") + ": это не каталог");
  std::filesystem::remove(dir / "versions");
  ::umask(077);
  // Under a umask of 077 a plain mkdir with 0755 would give 0700, so the mode checked below has to
  // be set explicitly by EnsureStore.
  ASSERT_TRUE(svc.EnsureStore());
  ::umask(022);
  EXPECT_EQ(modeOf(dir / "versions"), 0755u);
  EXPECT_TRUE(svc.EnsureStore());
}

TEST(Store, VersionJSONText) {
  TempDir dir;
  VersionRecord rec{"2.2", TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}) +
                               std::chrono::milliseconds(500),
                    "https://h/a?x=<1>&y", "", "linux_amd64"};
  ASSERT_TRUE(writeVersionJSON(dir.path(), rec));
  EXPECT_EQ(readText(dir / "version.json"),
            "{\n"
            "  \"version\": \"2.2\",\n"
            "  \"installedAt\": \"2026-01-02T00:00:00.5Z\",\n"
            "  \"sourceURL\": \"https://h/a?x=\\u003c1\\u003e\\u0026y\",\n"
            "  \"archiveSHA256\": \"\",\n"
            "  \"platform\": \"linux_amd64\"\n"
            "}\n");
  EXPECT_EQ(modeOf(dir / "version.json"), 0644u);
  auto back = readVersionJSON(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sourceURL, rec.sourceURL);
  EXPECT_EQ(back->installedAt, rec.installedAt);
}

TEST(InstallLock, AnotherHolderMeansBusyAtOnceAndASecondTaskWaits) {
  InstallRoot root;
  auto svc = root.service();
  {
    // Another process's lock: an open-file-description lock conflicts with
    // every other open of the file, in this process too.
    auto other = platform::FileLock::tryLock(root.path("versions/.lock"));
    // Needed for the rest of the block: the lock is held until the end of this scope, and only
    // then can the service's own calls succeed.
    ASSERT_TRUE(other);
    bool ran = false;
    auto st = svc->TryLock([&]() -> Status {
      ran = true;
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kBusy));
    // The busy answer must come before the work starts, so the callback may not have run at all.
    // Apply goes through the same lock and is refused too.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(svc->Apply("2.3"));
  }
  // Within the process the second caller waits for the first.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // The counter goes above 1 only if both callers are inside at once. It is atomic because, if the
  // lock failed, two threads would change it together.
  auto work = [&]() -> Status {
    if (++inside > 1) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a window for an overlap
    --inside;
    return {};
  };
  std::thread t([&] { EXPECT_TRUE(svc->TryLock(work)); });
  // Both calls must succeed: a second caller in the same process gets its turn after the first
  // instead of the busy error.
  EXPECT_TRUE(svc->TryLock(work));
  t.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace quorvel::install::test
