// Moves of a watched book killed at every step: a child copy of this test
// binary prepares the move, moves the book on disk the way the file API does
// (a rename, or the copy a move falls back to across file systems) and
// applies it, dying of SIGKILL at one named step. The parent starts the
// library once and checks that the book is whole in one place with its
// history restorable there, and that nothing keeps the next move waiting.
#include <fstream>

#include <gtest/gtest.h>

#include "internal/library/atomic.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/history/rename.h"
#include "tests/internal/versions/move_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/process.h"

namespace quorvel::versions {
namespace {

// <dir>/op holds "<rename|copy> <to>".
TEST(MoveCrashChild, Run) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP() << "runs only as a crash child";
  const std::string dir = quorvel::testing::crashDir();
  std::ifstream in(dir + "/op");
  std::string how, to;
  in >> how >> to;
  testing::RestoreLibrary lib(dir + "/lib");
  lib.open();
  auto plan = lib.svc->PrepareMove(Context::background(), "book", to);
  ASSERT_TRUE(plan) << plan.error().message();
  const std::string from = lib.root + "/book", target = lib.root + "/" + to;
  Status moved = how == "copy" ? library::copyThenRemove(from, target, crashPoint)
                               : library::moveFile(from, target, crashPoint);
  ASSERT_TRUE(moved) << moved.error().message();
  crashPoint(kMoveStepDisk);
  auto st = lib.svc->ApplyMove(Context::background(), **plan);
  ASSERT_TRUE(st) << st.error().message();
}

struct Case {
  std::string how, to, step;
};

// <seed>/lib: the book with every record a move carries.
void seedLibrary(const quorvel::testing::TempDir& seed) {
  std::filesystem::create_directories(seed / "lib");
  testing::RestoreLibrary lib(seed / "lib");
  lib.open();
  testing::seedCarriedRecords(lib);
  lib.close();
}

// A copy of the seed in `dir` whose move to `to` was killed at `step`.
void killMoveAt(const quorvel::testing::TempDir& seed, const quorvel::testing::TempDir& dir, const Case& c) {
  std::filesystem::copy(seed.path(), dir.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  std::ofstream(dir / "op") << c.how << " " << c.to << "\n";
  auto run = quorvel::testing::runCrashChild("MoveCrashChild.Run", c.step, dir.path());
  ASSERT_TRUE(run.killed) << "exit " << run.exitCode << "\n" << run.output;
}

TEST(MoveCrash, EveryStepLeavesTheBookWholeInOnePlace) {
  const std::vector<Case> table = {
      {"rename", "novel", std::string(kMoveStepPrepared)},
      {"rename", "novel", std::string(kMoveStepDisk)},
      {"copy", "novel", "move-copied"},
      {"copy", "novel", "move-copy-placed"},
      {"copy", "novel", std::string(kMoveStepDisk)},
      {"rename", "novel", std::string(kMoveStepReplayed)},
      {"rename", "novel", std::string(kMoveStepDeleted)},
      {"rename", "novel", std::string(kMoveStepFinished)},
      {"rename", "Book", std::string(kMoveStepDisk)},
      {"rename", "Book", std::string(kMoveStepCaseReplayed)},
      {"rename", "Book", std::string(kMoveStepFinished)},
  };
  quorvel::testing::TempDir seed;
  seedLibrary(seed);
  testing::RestoreLibrary seeded(seed / "lib");
  const std::string v1 = testing::git(seeded.git(), "rev-parse " + seeded.ref() + "~1");
  const std::string v2 = seeded.head();
  const testing::Files before = seeded.files();

  for (const auto& c : table) {
    SCOPED_TRACE(c.how + " to " + c.to + " killed at " + c.step);
    quorvel::testing::TempDir dir;
    killMoveAt(seed, dir, c);
    if (::testing::Test::HasFatalFailure()) return;

    testing::RestoreLibrary lib(dir / "lib");
    lib.v1 = v1;
    lib.v2 = v2;
    lib.open();
    auto recovered = lib.svc->RecoverPending();
    ASSERT_TRUE(recovered) << recovered.error().message();
    lib.close();
    // One start settles the move either way: nothing waits for another.
    EXPECT_FALSE(std::filesystem::exists(lib.git() + "/quorvel-pending-move.json"));

    // Whole, in one place: the files are the book's, under one name.
    const bool moved = !std::filesystem::exists(lib.root + "/book");
    const std::string place = moved ? c.to : "book";
    testing::Files expected;
    for (const auto& [rel, text] : before) expected[place + rel.substr(4)] = text;
    EXPECT_EQ(lib.files(), expected);

    lib.open();
    if (moved) {
      testing::expectCarried(lib, place, c.to == "Book");
    } else {
      auto watched = lib.svc->Watched();
      ASSERT_TRUE(watched);
      ASSERT_EQ(watched->size(), 1u);
      EXPECT_EQ((*watched)[0].Path, "book");
      EXPECT_EQ(lib.head(), v2);
    }
    // The history is there and can be restored at that place.
    auto versions = lib.svc->ListVersions(place, 1, 10);
    ASSERT_TRUE(versions) << versions.error().message();
    ASSERT_EQ(versions->size(), 2u);
    auto restored = lib.svc->Restore(place, versions->back().Hash);
    ASSERT_TRUE(restored.second) << restored.second.error().message();
    EXPECT_EQ(quorvel::testing::readText(lib.root + "/" + place + "/sub/b.md"), "two");
    // And the next move is taken.
    auto next = lib.svc->PrepareMove(Context::background(), place, "again");
    ASSERT_TRUE(next) << next.error().message();
    lib.svc->AbortMove(**next);
    lib.close();
    EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
  }
}

// Both places deleted by hand after the kill: there are no files to carry,
// so one start settles the records where the killed move left them and the
// next move is taken.
TEST(MoveCrash, BothPlacesGoneSettleTheRecords) {
  struct Gone {
    std::string step;
    bool carried;  // the history had reached its new branch
  };
  const std::vector<Gone> table = {
      {std::string(kMoveStepPrepared), false},
      {std::string(kMoveStepDisk), false},
      {std::string(kMoveStepReplayed), true},
      {std::string(kMoveStepDeleted), true},
  };
  quorvel::testing::TempDir seed;
  seedLibrary(seed);
  const std::string v2 = testing::RestoreLibrary(seed / "lib").head();
  for (const auto& g : table) {
    SCOPED_TRACE(g.step);
    quorvel::testing::TempDir dir;
    killMoveAt(seed, dir, Case{"rename", "novel", g.step});
    if (::testing::Test::HasFatalFailure()) return;
    std::filesystem::remove_all(dir / "lib/book");
    std::filesystem::remove_all(dir / "lib/novel");

    testing::RestoreLibrary lib(dir / "lib");
    lib.open();
    auto recovered = lib.svc->RecoverPending();
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_FALSE(std::filesystem::exists(lib.git() + "/quorvel-pending-move.json"));
    const std::string place = g.carried ? "novel" : "book";
    auto watched = lib.svc->Watched();
    ASSERT_TRUE(watched);
    ASSERT_EQ(watched->size(), 1u);
    EXPECT_EQ((*watched)[0].Path, place);
    EXPECT_EQ((*watched)[0].Ref, lib.ref(place));
    EXPECT_EQ(testing::git(lib.git(), "rev-list --count " + lib.ref(place)), "2");
    if (g.carried) {
      EXPECT_EQ(lib.head("book"), "") << "the old branch is kept as the move backup only";
      EXPECT_EQ(testing::git(lib.git(), "rev-parse refs/heads/quorvel-backup/" + *refName("book")), v2);
    } else {
      EXPECT_EQ(lib.head("book"), v2);
    }
    lib.write("other/x.md", "x");
    ASSERT_FALSE(lib.save("other").empty());
    auto next = lib.svc->PrepareMove(Context::background(), "other", "again");
    ASSERT_TRUE(next) << next.error().message();
    lib.svc->AbortMove(**next);
    lib.close();
    EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
  }
}

}  // namespace
}  // namespace quorvel::versions
