// Prunes and reclaims beside versions and pushes to a folder server: a
// reclaim keeps every object that a ref, or an object it leaves in place,
// still needs, and no push, fetch or take points a ref at a version whose
// history the store does not hold whole. Each case ends with the git
// command's full check of the library's store and of the server's.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/versions/errors.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/sync/transfer.h"
#include "tests/internal/versions/bring_fixture.h"
#include "tests/internal/versions/prune_fixture.h"

namespace quorvel::versions {
namespace {

using testing::git;
using testing::TempLibrary;

// One library with a folder server ("shelf").
struct Device {
  TempLibrary lib, shelf;
  std::shared_ptr<Service> svc;
  Device() {
    auto s = Service::Open(lib.root());
    EXPECT_TRUE(s) << s.error().message();
    svc = *s;
    testing::addShelf(*svc, shelf.root());
    // A push that carries a prune replaces the server's head through it.
    InstallRemoteSync(newGitRemoteSync(svc));
  }
  ~Device() {
    InstallRemoteSync(nullptr);
    (void)svc->Close();
  }

  std::string version(const std::string& book, const std::string& text) {
    lib.write(book + "/ch.md", text);
    auto [made, st] = svc->CreateVersion(book, "");
    EXPECT_TRUE(st) << st.error().message();
    return testing::refAt(lib.git(), testing::branchOf(book));
  }
  Status push(const std::string& book) {
    return svc->pushPaths(Context::background(), testing::kShelf, {book}, false).second;
  }
  // Prunes all but the newest version and reclaims the backup.
  void pruneAndReclaim(const std::string& book) {
    auto [pruned, st] = svc->Prune(Context::background(), book, testing::keepPolicy(1));
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_FALSE(pruned.backupRef.empty());
    auto [res, rst] = svc->Reclaim(book, {pruned.backupRef});
    ASSERT_TRUE(rst) << rst.error().message();
  }
  std::string serverBranch(const std::string& book) {
    return testing::refAt(shelf.git(), "refs/heads/" + std::string(kDefaultPrefix) + *refName(book));
  }
  std::string tracking(const std::string& book) {
    return testing::refAt(lib.git(), trackingRef(testing::kShelf, *refName(book)));
  }
};

TEST(ReclaimBesidePushes, TheReportedSequenceLeavesBothStoresWhole) {
  Device d;
  d.version("R", "Первая редакция.\n");
  d.version("R", "Вторая редакция.\n");
  ASSERT_TRUE(d.push("R"));
  d.pruneAndReclaim("R");
  // H's parent is the pruned head, packed by the reclaim; H itself is young
  // and loose.
  const std::string h = d.version("R", "Третья редакция.\n");
  auto pushed = d.push("R");
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(d.serverBranch("R"), h);
  d.pruneAndReclaim("R");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
  pushed = d.push("R");
  EXPECT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.shelf.git()), "");

  // Everything the writer does next still works.
  const std::string next = d.version("R", "Четвёртая редакция.\n");
  pushed = d.push("R");
  EXPECT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(d.serverBranch("R"), next);
  d.pruneAndReclaim("R");
  auto fetched = d.svc->FetchPaths(Context::background(), testing::kShelf, {"R"});
  EXPECT_TRUE(fetched) << fetched.error().message();
  auto taken = d.svc->TakeRemote(Context::background(), testing::kShelf, "R");
  EXPECT_TRUE(taken) << taken.error().message();
  auto listed = d.svc->AllVersions("R", "", false, 0, 50);
  EXPECT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.shelf.git()), "");
}

// One thread saves versions and pushes them while another prunes and
// reclaims the same book, as a writer and the autosave pass may. Refusals
// that say the other thread got there first are fine; a store that loses
// an object is not.
TEST(ReclaimBesidePushes, PrunesAndReclaimsBesideVersionsAndPushesLeaveBothStoresWhole) {
  Device d;
  d.version("R", "Начало.\n");
  ASSERT_TRUE(d.push("R"));
  constexpr int kRounds = 12;
  std::atomic<bool> writing{true};
  std::string writerProblem, keeperProblem;
  // Failures one thread may meet because of the other: a book that gained
  // a version or lost its history meanwhile, or maintenance running.
  auto expected = [](const Error& e) { return is(e, kNewerElsewhere) || is(e, kLibraryBusy); };
  std::thread writer([&] {
    for (int i = 0; i < kRounds && writerProblem.empty(); ++i) {
      d.lib.write("R/ch.md", "Редакция " + std::to_string(i) + ".\n");
      auto [made, st] = d.svc->CreateVersion("R", "");
      if (!st && !expected(st.error())) writerProblem = "version: " + st.error().message();
      auto pushed = d.push("R");
      if (!pushed && !expected(pushed.error())) writerProblem = "push: " + pushed.error().message();
    }
    writing = false;
  });
  std::thread keeper([&] {
    // At least kRounds rounds, and on while the writer still writes.
    for (int i = 0; (i < kRounds || writing) && keeperProblem.empty(); ++i) {
      auto [pruned, st] = d.svc->Prune(Context::background(), "R", testing::keepPolicy(1));
      if (!st) {
        if (!expected(st.error())) keeperProblem = "prune: " + st.error().message();
        continue;
      }
      if (pruned.backupRef.empty()) continue;
      auto [res, rst] = d.svc->Reclaim("R", {pruned.backupRef});
      if (!rst && !expected(rst.error())) keeperProblem = "reclaim: " + rst.error().message();
    }
  });
  writer.join();
  keeper.join();
  EXPECT_EQ(writerProblem, "");
  EXPECT_EQ(keeperProblem, "");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.shelf.git()), "");
  // And the book still saves, lists, pushes and reclaims.
  const std::string last = d.version("R", "Последняя редакция.\n");
  auto listed = d.svc->AllVersions("R", "", false, 0, 50);
  EXPECT_TRUE(listed) << listed.error().message();
  auto kept = d.svc->Housekeeping(Context::background(), true);
  EXPECT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
}

// Copies every loose object of one store into another but `except`: the
// other store then holds a version without what lies below it, as a
// leftover of an interrupted transfer or of an old reclaim would.
void copyLooseExcept(const std::string& fromGit, const std::string& toGit, const std::string& except) {
  namespace fs = std::filesystem;
  bool skipped = false;
  for (const auto& e : fs::recursive_directory_iterator(fromGit + "/objects")) {
    if (!e.is_regular_file()) continue;
    const std::string dir = e.path().parent_path().filename().string();
    const std::string name = dir + e.path().filename().string();
    if (dir.size() != 2 || name.size() != 40) continue;
    if (name == except) {
      skipped = true;
      continue;
    }
    fs::create_directories(toGit + "/objects/" + dir);
    fs::copy_file(e.path(), toGit + "/objects/" + dir + "/" + e.path().filename().string(),
                  fs::copy_options::skip_existing);
  }
  ASSERT_TRUE(skipped) << except << " was not a loose object";
}

TEST(ReclaimBesidePushes, NoTransferPointsARefAtAVersionWhoseHistoryIsNotWhole) {
#if defined(__SANITIZE_ADDRESS__)
  // libgit2 1.5's limited revision walk (a walk with hidden versions) drops
  // its list of pending versions without freeing it when it stops at a
  // version it cannot read, which is what every case here makes it do. The
  // library's leak would fail the sanitizer run; the check itself runs in
  // every other build.
  GTEST_SKIP() << "libgit2 1.5 leaks its revision walk's list when the walk stops at a missing version";
#endif
  enum Kind { kFetch, kPush, kTake };
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {
      {"a fetch that finds the server's head here without its parent brings the parent", kFetch},
      {"a push that finds its head on the server without its parent sends the parent", kPush},
      {"a take of a tracking ref whose parent is missing is refused", kTake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    // Another device's book "R": p, then h on top.
    testing::TempLibrary otherLib;
    auto other = Service::Open(otherLib.root());
    ASSERT_TRUE(other) << other.error().message();
    testing::addShelf(**other, d.shelf.root());
    auto save = [&](const std::string& text) {
      otherLib.write("R/ch.md", text);
      auto [made, st] = (*other)->CreateVersion("R", "");
      EXPECT_TRUE(st) << st.error().message();
      return testing::refAt(otherLib.git(), testing::branchOf("R"));
    };
    const std::string p = save("Первая редакция.\n");
    const std::string h = save("Вторая редакция.\n");
    const std::string tracking = trackingRef(testing::kShelf, *refName("R"));

    if (c.kind == kFetch) {
      ASSERT_TRUE((*other)->pushPaths(Context::background(), testing::kShelf, {"R"}, false).second);
      copyLooseExcept(otherLib.git(), d.lib.git(), p);
      auto fetched = d.svc->FetchPaths(Context::background(), testing::kShelf, {"R"});
      EXPECT_TRUE(fetched) << fetched.error().message();
      EXPECT_EQ(testing::refAt(d.lib.git(), tracking), h);
    } else if (c.kind == kPush) {
      // The server's store, with another book in it.
      d.version("Other", "Другая книга.\n");
      ASSERT_TRUE(d.push("Other"));
      const std::string mine = d.version("S", "Первая редакция.\n");
      const std::string head = d.version("S", "Вторая редакция.\n");
      copyLooseExcept(d.lib.git(), d.shelf.git(), mine);
      auto pushed = d.push("S");
      EXPECT_TRUE(pushed) << pushed.error().message();
      EXPECT_EQ(d.serverBranch("S"), head);
    } else {
      copyLooseExcept(otherLib.git(), d.lib.git(), p);
      git(d.lib.git(), "update-ref " + tracking + " " + h);
      const std::string before = d.version("R", "Своя редакция.\n");
      auto taken = d.svc->TakeRemote(Context::background(), testing::kShelf, "R");
      ASSERT_FALSE(taken);
      EXPECT_TRUE(is(taken.error(), kStoreDamaged)) << taken.error().message();
      EXPECT_EQ(testing::refAt(d.lib.git(), testing::branchOf("R")), before);
      EXPECT_EQ(d.lib.read("R/ch.md"), "Своя редакция.\n");
      git(d.lib.git(), "update-ref -d " + tracking);
    }
    (void)(*other)->Close();
    EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
    EXPECT_EQ(quorvel::testing::gitFsckProblems(d.shelf.git()), "");
  }
}

}  // namespace
}  // namespace quorvel::versions
