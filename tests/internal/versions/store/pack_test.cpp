// A save of many new files publishes them as one pack: what a failed or
// killed save leaves is a sound store, and housekeeping treats the pack it
// leaves like any pack of unreferenced objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/versions/errors.h"
#include "internal/versions/service.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/objects.h"
#include "tests/internal/versions/fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/process.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

// More files than a batch keeps loose.
constexpr int kBookFiles = ObjectBatch::kPackThreshold + 44;

std::string bigRefOf(const std::string& path) { return "refs/heads/quorvel/" + *refName(path); }

void bigWriteBook(const TempLibrary& lib, const std::string& tag) {
  for (int i = 0; i < kBookFiles; ++i)
    lib.write("Book/part" + std::to_string(i / 100) + "/" + std::to_string(i) + ".md",
              tag + " глава " + std::to_string(i) + "\n");
}

// The packs in the store (names without extension), each with its index.
std::vector<std::string> bigPacks(const TempLibrary& lib) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(lib.git() + "/objects/pack")) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".pack")) {
      std::string stem = n.substr(0, n.size() - 5);
      EXPECT_TRUE(std::filesystem::exists(lib.git() + "/objects/pack/" + stem + ".idx")) << stem;
      out.push_back(stem);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool bigHasObject(const TempLibrary& lib, const std::string& spec) {
  int status = -1;
  testing::git(lib.git(), "cat-file -e " + testing::shellQuote(spec), &status);
  return status == 0;
}

std::string bigBlobOf(const std::string& text) { return hashObject(ObjectType::Blob, text).hex(); }

// The first version fails to move its branch after its pack was published.
// The pack stays (unreferenced objects, which git accepts) until the next
// housekeeping, which deletes every older pack however young: the retry
// after it stores the files again (the stat cache's hashes no longer name
// stored blobs), and a failed save nobody retries leaves nothing behind.
TEST(BigSave, APackLeftByAFailedSaveIsSoundAndReclaimed) {
  TempLibrary lib;
  auto svc = *Service::Open(lib.root());
  bigWriteBook(lib, "v1");
  auto failRef = [](GitRepo&, const std::string&, const Hash&) -> Status {
    return fail(Error("injected ref failure"));
  };
  svc->setRefWriterForTest(failRef);
  auto [lost, st] = svc->CreateVersion("Book", "Первая попытка");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "injected ref failure");
  const auto failed = bigPacks(lib);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(bigHasObject(lib, bigRefOf("Book")));
  EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
  EXPECT_TRUE(bigHasObject(lib, bigBlobOf("v1 глава 7\n")));

  // Young and unreferenced: it goes all the same.
  ASSERT_TRUE(svc->Housekeeping(Context::background(), true));
  auto now = bigPacks(lib);
  EXPECT_TRUE(std::find(now.begin(), now.end(), failed[0]) == now.end());
  EXPECT_FALSE(bigHasObject(lib, bigBlobOf("v1 глава 7\n")));

  // The retry stores every file again.
  svc->setRefWriterForTest(nullptr);
  auto [saved, st2] = svc->CreateVersion("Book", "");
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(testing::git(lib.git(), "ls-tree -r --name-only " + bigRefOf("Book") + " | wc -l"),
            std::to_string(kBookFiles));
  EXPECT_EQ(testing::git(lib.git(), "show " + bigRefOf("Book") + ":part2/213.md"), "v1 глава 213");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
  ASSERT_TRUE(svc->Housekeeping(Context::background(), true));
  now = bigPacks(lib);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(testing::git(lib.git(), "show " + bigRefOf("Book") + ":part0/7.md"), "v1 глава 7");

  // A failed save of new text that nobody retries: its pack goes at the next
  // run, with its objects.
  bigWriteBook(lib, "v2");
  svc->setRefWriterForTest(failRef);
  ASSERT_FALSE(svc->CreateVersion("Book", "").second);
  ASSERT_EQ(bigPacks(lib).size(), 2u);
  ASSERT_TRUE(svc->Housekeeping(Context::background(), true));
  EXPECT_EQ(bigPacks(lib).size(), 1u);
  EXPECT_FALSE(bigHasObject(lib, bigBlobOf("v2 глава 7\n")));
  EXPECT_TRUE(bigHasObject(lib, bigBlobOf("v1 глава 7\n")));
  EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
  (void)svc->Close();
}

// Runs the first version of the book in <dir>/lib as a crash child.
TEST(BigSaveCrashChild, Run) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP() << "runs only as a crash child";
  auto svc = Service::Open(quorvel::testing::crashDir() + "/lib");
  ASSERT_TRUE(svc);
  auto [saved, st] = (*svc)->CreateVersion("Book", "");
  ASSERT_TRUE(st) << st.error().message();
}

// Killed after the pack is published and before the branch names it: the
// store is sound, holds no version, and the next save succeeds with the
// pack's objects.
TEST(BigSave, KilledBetweenPackAndBranch) {
  quorvel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "lib");
  const std::string root = dir / "lib";
  for (int i = 0; i < kBookFiles; ++i) {
    std::string rel = "Book/part" + std::to_string(i / 100) + "/" + std::to_string(i) + ".md";
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << "глава " << i << "\n";
  }
  auto run = quorvel::testing::runCrashChild("BigSaveCrashChild.Run", "objects.packed", dir.path());
  ASSERT_TRUE(run.killed) << "exit " << run.exitCode << "\n" << run.output;
  const std::string git = root + "/.git";
  EXPECT_EQ(quorvel::testing::gitFsckProblems(git), "");
  int status = -1;
  testing::git(git, "rev-parse --verify --quiet " + bigRefOf("Book"), &status);
  EXPECT_NE(status, 0);  // no version

  auto svc = *Service::Open(root);
  auto [saved, st] = svc->CreateVersion("Book", "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::git(git, "show " + bigRefOf("Book") + ":part1/150.md"), "глава 150");
  EXPECT_EQ(testing::git(git, "count-objects -v | grep '^packs:'"), "packs: 1");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(git), "");
  (void)svc->Close();
}

}  // namespace
}  // namespace quorvel::versions
