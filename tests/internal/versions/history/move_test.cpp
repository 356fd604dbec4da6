// History replay and the parts of a move that the crash tests do not reach:
// messages of other tools and broken trailers kept byte for byte, a replay
// repeated gives the same commits, a merge history keeps every version,
// prune backups never overwrite one another, and a move whose destination
// gained versions in the meantime is rolled back completely.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/library/atomic.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/history/replay.h"
#include "tests/internal/versions/move_fixture.h"

namespace quorvel::versions {
namespace {

using testing::git;
using testing::RestoreLibrary;

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "lib");
    lib_ = std::make_unique<RestoreLibrary>(dir_ / "lib");
    lib_->open();
    lib_->twoVersions();
    repo_ = lib_->svc->Repository();
  }
  // A commit with `message` on top of `parents`, written by git itself.
  std::string commitWith(const std::string& message, const std::vector<std::string>& parents) {
    std::string args = "commit-tree " + lib_->v1 + "^{tree}";
    for (const auto& p : parents) args += " -p " + p;
    return git(lib_->git(), args + " -m " + testing::shellQuote(message));
  }
  std::string message(const std::string& hash) { return git(lib_->git(), "cat-file commit " + hash + " | sed '1,/^$/d'"); }

  quorvel::testing::TempDir dir_;
  std::unique_ptr<RestoreLibrary> lib_;
  std::shared_ptr<GitRepo> repo_;
};

TEST_F(Replay, MessagesAndParents) {
  const std::string foreign = commitWith("Made by another tool\n\nQuorvel-Path: elsewhere", {lib_->v2});
  const std::string broken = commitWith("Broken\n\nQuorvel-Version: 2\nQuorvel-Kind: manual\nQuorvel-Path: book\n"
                                        "Quorvel-Path-Kind: socket", {foreign});
  auto replayed = replayChain(*repo_, *Hash::fromHex(broken), "book", "novel");
  ASSERT_TRUE(replayed) << replayed.error().message();
  ASSERT_EQ(replayed->remap.size(), 4u);
  const std::string head = replayed->head.hex();
  // Ours name the new path; the others keep their bytes.
  EXPECT_EQ(message(head), message(broken));
  EXPECT_EQ(message(head + "~1"), message(foreign));
  EXPECT_NE(message(head + "~2").find("Quorvel-Path: novel"), std::string::npos);
  EXPECT_EQ(message(head + "~2").find("Quorvel-Parent-Version"), std::string::npos);
  // Same trees, authors and committers, times included.
  EXPECT_EQ(git(lib_->git(), "log --format=%T%an%ae%ad%cn%ce%cd " + head),
            git(lib_->git(), "log --format=%T%an%ae%ad%cn%ce%cd " + broken));

  // Again under the same path: the same commits, and the ref it set is
  // accepted; a head from elsewhere is refused.
  const std::string toRef = lib_->ref("novel");
  auto first = replayRef(*repo_, "book", "novel", lib_->ref(), toRef);
  ASSERT_TRUE(first && *first);
  auto second = replayRef(*repo_, "book", "novel", lib_->ref(), toRef);
  ASSERT_TRUE(second && *second) << (second ? "" : second.error().message());
  EXPECT_EQ(**first, **second);
  git(lib_->git(), "update-ref " + toRef + " " + foreign);
  auto refused = replayRef(*repo_, "book", "novel", lib_->ref(), toRef);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kHistoryInUse)) << refused.error().message();
  // A path without versions replays nothing and writes no backup.
  auto none = replayRef(*repo_, "empty", "other", lib_->ref("empty"), lib_->ref("other"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(writeBackupRef(*repo_, lib_->ref("empty")));
  EXPECT_EQ(git(lib_->git(), "for-each-ref refs/heads/quorvel-backup/"), "");
}

TEST_F(Replay, MergeHistoryKeepsEveryVersion) {
  const std::string side = commitWith("Side line", {lib_->v1});
  const std::string merge = commitWith("Merge", {lib_->v2, side});
  auto chain = commitChain(*repo_, *Hash::fromHex(merge));
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 4u);
  EXPECT_EQ(chain->back().hex(), merge);
  auto replayed = replayChain(*repo_, *Hash::fromHex(merge), "book", "novel");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(git(lib_->git(), "rev-list --count " + replayed->head.hex()), "4");
}

TEST_F(Replay, BackupsMoveWithoutOverwriting) {
  const std::string oldPrefix = "refs/quorvel/backup/" + *refName("book") + "/";
  const std::string newPrefix = "refs/quorvel/backup/" + *refName("novel") + "/";
  git(lib_->git(), "update-ref " + oldPrefix + "1-aaaaaaaa " + lib_->v1);
  git(lib_->git(), "update-ref " + oldPrefix + "2-bbbbbbbb " + lib_->v2);
  git(lib_->git(), "update-ref " + newPrefix + "2-bbbbbbbb " + lib_->v1);
  git(lib_->git(), "update-ref " + newPrefix + "2-bbbbbbbb-moved " + lib_->v1);
  ASSERT_TRUE(renameBackups(*repo_, lib_->ref(), lib_->ref("novel")));
  EXPECT_EQ(git(lib_->git(), "for-each-ref --format='%(refname) %(objectname)' " + oldPrefix), "");
  EXPECT_EQ(git(lib_->git(), "for-each-ref --format='%(refname:lstrip=4) %(objectname)' " + newPrefix),
            "1-aaaaaaaa " + lib_->v1 + "\n2-bbbbbbbb " + lib_->v1 + "\n2-bbbbbbbb-moved " + lib_->v1 +
                "\n2-bbbbbbbb-moved-2 " + lib_->v2);
}

TEST_F(Replay, MoveWhoseDestinationGainedVersionsIsRolledBack) {
  auto plan = lib_->svc->PrepareMove(Context::background(), "book", "novel");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(std::filesystem::exists(lib_->git() + "/quorvel-pending-move.json"));
  ASSERT_TRUE(library::moveFile(lib_->root + "/book", lib_->root + "/novel"));
  const std::string other = commitWith("Someone else's history", {});
  git(lib_->git(), "update-ref " + lib_->ref("novel") + " " + other);
  auto st = lib_->svc->ApplyMove(Context::background(), **plan);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kHistoryInUse)) << st.error().message();
  EXPECT_EQ(lib_->files(), testing::kV2);  // back at the source
  EXPECT_EQ(lib_->head(), lib_->v2);
  EXPECT_EQ(lib_->head("novel"), other);  // not this move's, left alone
  EXPECT_FALSE(std::filesystem::exists(lib_->git() + "/quorvel-pending-move.json"));
  EXPECT_EQ((*lib_->svc->Watched())[0].Path, "book");

  // Applying twice is refused; a refused plan does not hold up the next.
  git(lib_->git(), "update-ref -d " + lib_->ref("novel"));
  auto again = lib_->svc->PrepareMove(Context::background(), "book", "novel");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(library::moveFile(lib_->root + "/book", lib_->root + "/novel"));
  ASSERT_TRUE(lib_->svc->ApplyMove(Context::background(), **again));
  auto twice = lib_->svc->ApplyMove(Context::background(), **again);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "this move has already been applied");
}

TEST_F(Replay, RefusedPlans) {
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"book", "book", "the source and the destination are the same path"},
      {"book", "book/inner", "cannot move \"book\" into itself"},
      {"", "novel", "the library root cannot be watched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto plan = lib_->svc->PrepareMove(Context::background(), c.from, c.to);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.error);
  }
  // A folder holding no book: no ref moves and no journal.
  lib_->write("notes/a.md", "a");
  auto plan = lib_->svc->PrepareMove(Context::background(), "notes", "letters");
  ASSERT_TRUE(plan);
  EXPECT_TRUE((*plan)->refs.empty());
  EXPECT_FALSE(std::filesystem::exists(lib_->git() + "/quorvel-pending-move.json"));
  lib_->svc->AbortMove(**plan);
}

}  // namespace
}  // namespace quorvel::versions
