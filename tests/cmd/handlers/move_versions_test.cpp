// Renames of a watched book through the real file API with the version
// store's move hooks installed as the application installs them: the
// history, backups, pins, rules and intents follow (checked with git
// itself), and a destination that has a history of its own is refused
// before anything moves.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "app_library.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-move-versions.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/urlescape.h"
#include "internal/versions/history/move_errors.h"
#include "internal/versions/history/rename.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "tests/internal/versions/move_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using versions::testing::RestoreLibrary;
using versions::testing::git;

class VersionedMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = handlers::DocumentsDir();
    fs::create_directories(dir_ / "lib");
    lib_ = std::make_unique<RestoreLibrary>(dir_ / "lib");
    lib_->open();
    versions::testing::seedCarriedRecords(*lib_);
    handlers::SetDocumentsDir(lib_->root);
    app::installMoveHooksFor(lib_->svc);
  }
  void TearDown() override {
    handlers::InstallMoveHooks({});
    handlers::SetDocumentsDir(saved_);
    lib_.reset();
  }
  HttpReply rename(const std::string& path, const std::string& newName) {
    return request(appServer().port(), "POST",
                   "/api/files/rename?path=" + handlers::queryEscape(path) +
                       "&newName=" + handlers::queryEscape(newName),
                   {{handlers::kEpochHeader, handlers::LibraryEpoch()}}, {});
  }

  TempDir dir_;
  std::unique_ptr<RestoreLibrary> lib_;
  std::string saved_;
};

TEST_F(VersionedMoves, RenamedBookCarriesItsRecords) {
  auto r = rename("book", "novel");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(lib_->root + "/book"));
  EXPECT_EQ(readText(lib_->root + "/novel/c.md"), "added");
  versions::testing::expectCarried(*lib_, "novel", false);

  // The moved history restores at its new place.
  auto restored = lib_->svc->Restore("novel", git(lib_->git(), "rev-parse " + lib_->ref("novel") + "~1"));
  ASSERT_TRUE(restored.second) << restored.second.error().message();
  EXPECT_EQ(readText(lib_->root + "/novel/sub/b.md"), "two");
}

TEST_F(VersionedMoves, CaseOnlyRenameRewritesTheBranchInPlace) {
  auto r = rename("book", "Book");
  ASSERT_EQ(r.status, 200) << r.body;
  versions::testing::expectCarried(*lib_, "Book", true);
  int st = 0;
  git(lib_->git(), "rev-parse --verify -q refs/heads/quorvel-backup/" + *versions::refName("book"), &st);
  EXPECT_NE(st, 0) << "a case-only move writes no move backup";
}

TEST_F(VersionedMoves, DestinationWithAHistoryIsRefused) {
  // "novel" once had versions of its own.
  git(lib_->git(), "update-ref " + lib_->ref("novel") + " " + lib_->v1);
  auto r = rename("book", "novel");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, "В этом месте уже есть история версий другого пути\n");
  EXPECT_TRUE(fs::exists(lib_->root + "/book/c.md"));
  EXPECT_FALSE(fs::exists(lib_->root + "/novel"));
  EXPECT_EQ(lib_->head(), lib_->v2);
  EXPECT_FALSE(fs::exists(lib_->git() + "/quorvel-pending-move.json"));
  // The slot of the refused move is free: the next move runs.
  git(lib_->git(), "update-ref -d " + lib_->ref("novel"));
  EXPECT_EQ(rename("book", "novel").status, 200);
}

constexpr const char* kStayed = "Не удалось перенести историю версий. Файлы остались на прежнем месте.\n";

// The records of the move cannot be written once the files have moved: the
// move is taken back whole and the answer says the files stayed, which is
// then true.
TEST_F(VersionedMoves, RecordsThatCannotBeSavedMoveTheFilesBack) {
  // A folder where the watch list's copy is written (just before the list
  // itself): the list reads, but cannot be replaced.
  const std::string copyFile = lib_->git() + "/quorvel-watched-copy.json";
  auto blockWatchList = [&] {
    fs::remove(copyFile);
    fs::create_directories(copyFile + "/x");
  };
  auto unblockWatchList = [&] { fs::remove_all(copyFile); };
  // A ref file where the book's prune backups would move to: the backups
  // cannot follow the history.
  const std::string backupObstacle = lib_->git() + "/refs/quorvel/backup/" + *versions::refName("novel");
  auto blockBackups = [&] {
    fs::create_directories(fs::path(backupObstacle).parent_path());
    writeText(backupObstacle, lib_->v1 + "\n");
  };
  auto unblockBackups = [&] { fs::remove(backupObstacle); };
  struct Case {
    std::string name, op, source, target;
    std::function<void()> block, unblock;
  };
  const Case cases[] = {
      {"rename of a file in the book", "rename", "book/c.md", "d.md", blockWatchList, unblockWatchList},
      {"move of a file out of the book", "move", "book/c.md", "c.md", blockWatchList, unblockWatchList},
      {"rename of the book", "rename", "book", "novel", blockBackups, unblockBackups},
      {"move of the book", "move", "book", "novel", blockBackups, unblockBackups},
  };
  const auto watchedBefore = lib_->svc->Watched();
  ASSERT_TRUE(watchedBefore);
  const auto pinsBefore = lib_->svc->pinnedSnapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string targetPath = c.op == "rename" && c.source.find('/') != std::string::npos
                                       ? "book/" + c.target
                                       : c.target;
    c.block();
    auto r = c.op == "rename" ? rename(c.source, c.target)
                              : request(appServer().port(), "POST", "/api/files/move",
                                        {{handlers::kEpochHeader, handlers::LibraryEpoch()}},
                                        R"({"sourcePath":")" + c.source + R"(","targetPath":")" + targetPath +
                                            R"("})");
    c.unblock();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kStayed);
    EXPECT_TRUE(fs::exists(lib_->root + "/" + c.source));
    EXPECT_FALSE(fs::exists(lib_->root + "/" + targetPath));
    // The store agrees with the disk: the history, its records and the
    // pins are where they were, and no journal waits.
    EXPECT_EQ(lib_->head(), lib_->v2);
    int st = 0;
    git(lib_->git(), "rev-parse --verify -q " + lib_->ref("novel"), &st);
    EXPECT_NE(st, 0) << "the replayed branch is left";
    auto watched = lib_->svc->Watched();
    ASSERT_TRUE(watched);
    ASSERT_EQ(watched->size(), 1u);
    EXPECT_EQ((*watched)[0].Path, "book");
    EXPECT_EQ((*watched)[0].Ref, lib_->ref("book"));
    EXPECT_EQ((*watched)[0].Rules.Exclude, std::vector<std::string>{"drafts"});
    auto intents = versions::loadRewriteIntents(lib_->git()).intents;
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0].Ref, lib_->ref("book"));
    EXPECT_EQ(intents[0].Path, "book");
    EXPECT_EQ(lib_->svc->pinnedSnapshot(), pinsBefore);
    EXPECT_EQ(git(lib_->git(), "rev-parse refs/quorvel/backup/" + *versions::refName("book") + "/" +
                                   versions::testing::kBackupName),
              lib_->v2);
    EXPECT_FALSE(fs::exists(lib_->git() + "/quorvel-pending-move.json"));
  }
  // Nothing is left waiting: the same move now goes through.
  auto r = rename("book", "novel");
  ASSERT_EQ(r.status, 200) << r.body;
  versions::testing::expectCarried(*lib_, "novel", false);
}

// The page answer when the store could neither carry the history nor move
// the files back: it names where the files are now.
TEST_F(VersionedMoves, FilesThatCannotBeMovedBackAreNamed) {
  handlers::MoveHooks h;
  h.prepare = [](const Context&, const std::string&, const std::string&) -> Result<handlers::MovePlan> {
    return handlers::MovePlan(std::make_shared<int>(1));
  };
  h.apply = [](const Context&, const handlers::MovePlan&) -> Status {
    return fail(Error("disk full").addKind(versions::kMoveNotUndone));
  };
  handlers::InstallMoveHooks(std::move(h));
  auto r = rename("book/c.md", "d.md");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Не удалось перенести историю версий, и файлы не удалось вернуть: теперь они в «book/d.md».\n");
  EXPECT_TRUE(fs::exists(lib_->root + "/book/d.md"));
}

// The library on a small file system that is full: every answer of rename,
// copy and move says what the disk then holds.
TEST(VersionedMovesOnAFullDisk, TheAnswerMatchesTheDisk) {
  TempDir dir;
  const std::string mnt = dir / "mnt";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const std::string saved = handlers::DocumentsDir();
  fs::create_directories(mnt + "/lib");
  auto lib = std::make_unique<RestoreLibrary>(mnt + "/lib");
  lib->open();
  versions::testing::seedCarriedRecords(*lib);
  handlers::SetDocumentsDir(lib->root);
  app::installMoveHooksFor(lib->svc);
  struct Restore {
    std::string docs;
    ~Restore() {
      handlers::InstallMoveHooks({});
      handlers::SetDocumentsDir(docs);
    }
  } restore{saved};

  {
    // Fill the file system to the last page.
    std::ofstream fill(mnt + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  {
    std::ofstream fill(mnt + "/filler2", std::ios::binary);
    while (fill.put('x') && fill.flush()) {
    }
  }

  struct Case {
    std::string op, source, target;
  };
  const Case cases[] = {
      {"rename", "book/c.md", "book/d.md"},
      {"copy", "book/c.md", "book/e.md"},
      {"move", "book/z.md", "z.md"},
  };
  const std::map<std::string, std::string> done = {
      {"rename", "Renamed successfully"}, {"copy", "Copied successfully"}, {"move", "Moved successfully"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string text = readText(lib->root + "/" + c.source);
    HttpReply r;
    if (c.op == "rename")
      r = request(appServer().port(), "POST",
                  "/api/files/rename?path=" + handlers::queryEscape(c.source) + "&newName=" +
                      handlers::queryEscape(fs::path(c.target).filename().string()),
                  {{handlers::kEpochHeader, handlers::LibraryEpoch()}}, {});
    else
      r = request(appServer().port(), "POST", "/api/files/" + c.op,
                  {{handlers::kEpochHeader, handlers::LibraryEpoch()}},
                  R"({"sourcePath":")" + c.source + R"(","targetPath":")" + c.target + R"("})");
    const bool atSource = fs::exists(lib->root + "/" + c.source);
    const bool atTarget = fs::exists(lib->root + "/" + c.target);
    if (r.status == 200) {
      EXPECT_EQ(r.body, done.at(c.op));
      EXPECT_TRUE(atTarget);
      EXPECT_EQ(readText(lib->root + "/" + c.target), text);
      EXPECT_EQ(atSource, c.op == "copy");
    } else {
      // A failure leaves the item where it was and nothing at the target,
      // and the answer names the full disk.
      EXPECT_EQ(r.status, 507) << r.body;
      EXPECT_TRUE(atSource) << r.body;
      EXPECT_FALSE(atTarget) << r.body;
      EXPECT_EQ(r.body, c.op == "copy" ? std::string(handlers::kDiskFullText) + "\n"
                                       : std::string("Не удалось перенести историю версий: на диске нет места. "
                                                     "Файлы остались на прежнем месте.\n"));
    }
    EXPECT_FALSE(fs::exists(lib->git() + "/quorvel-pending-move.json"));
  }
  lib.reset();
}

// A rename of the watched book killed after the files moved: one start puts
// the book back and the same rename then goes through.
TEST(VersionedMoveCrashChild, Run) {
  if (!crashChild()) GTEST_SKIP() << "runs only as a crash child";
  RestoreLibrary lib(crashDir() + "/lib");
  lib.open();
  handlers::SetDocumentsDir(lib.root);
  app::installMoveHooksFor(lib.svc);
  auto r = request(appServer().port(), "POST", "/api/files/rename?path=book&newName=novel",
                   {{handlers::kEpochHeader, handlers::LibraryEpoch()}}, {});
  FAIL() << "the rename was not stopped: " << r.status << " " << r.body;
}

TEST(VersionedMoveCrash, OneStartAfterAnInterruptedRenameFreesTheNextMove) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  {
    RestoreLibrary lib(dir / "lib");
    lib.open();
    versions::testing::seedCarriedRecords(lib);
  }
  auto run = runCrashChild("VersionedMoveCrashChild.Run", std::string(versions::kMoveStepDisk), dir.path());
  ASSERT_TRUE(run.killed) << "exit " << run.exitCode << "\n" << run.output;

  const std::string saved = handlers::DocumentsDir();
  RestoreLibrary lib(dir / "lib");
  lib.open();
  ASSERT_TRUE(lib.svc->RecoverPending());
  EXPECT_TRUE(fs::exists(lib.root + "/book/c.md"));
  handlers::SetDocumentsDir(lib.root);
  app::installMoveHooksFor(lib.svc);
  auto r = request(appServer().port(), "POST", "/api/files/rename?path=book&newName=novel",
                   {{handlers::kEpochHeader, handlers::LibraryEpoch()}}, {});
  handlers::InstallMoveHooks({});
  handlers::SetDocumentsDir(saved);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(lib.root + "/novel/c.md"));
}

}  // namespace
}  // namespace quorvel::testing
