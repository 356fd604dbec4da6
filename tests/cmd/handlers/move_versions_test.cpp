// Renames of a watched book through the real file API with the version
// store's move hooks installed as the application installs them: the
// history, backups, pins, rules and intents follow (checked with git
// itself), and a destination that has a history of its own is refused
// before anything moves.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_library.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-move-versions.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/urlescape.h"
#include "tests/internal/versions/move_fixture.h"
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

}  // namespace
}  // namespace quorvel::testing
