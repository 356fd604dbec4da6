// Taking a server's copy killed at every step: a child copy of this test
// binary runs the take and dies of SIGKILL at one named step; the parent
// starts the library again and checks that no local file was lost and that
// the book is either as it was or the server's copy with the local files
// kept aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/versions/sync/take.h"
#include "tests/internal/versions/take_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/process.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::TempDir;
using testing::Files;
using testing::siblingContents;
using testing::TakeLibraries;

// Takes "book", or the path named in <dir>/path.
TEST(TakeCrashChild, Run) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP() << "runs only as a crash child";
  const std::string dir = quorvel::testing::crashDir();
  std::string path = "book";
  std::ifstream(dir + "/path") >> path;
  TakeLibraries t(dir);
  t.open();
  auto r = t.mine->TakeRemote(Context::background(), "shelf", path);
  ASSERT_TRUE(r) << r.error().message();
}

const Files kTakeServer = {{"book/a.md", "server a"}, {"book/same.md", "same"}, {"book/sub/new.md", "server new"}};

struct TakePrepared {
  TempDir dir;
  Files before;
  std::string target;
};

// `diverged`: the book has its own versions here and unsaved work (three
// files go aside); otherwise the library has no trace of it.
std::unique_ptr<TakePrepared> prepareTake(bool diverged) {
  auto p = std::make_unique<TakePrepared>();
  TakeLibraries t(p->dir.path());
  p->target = t.serverSaves("book", kTakeServer);
  t.open();
  if (diverged) {
    TakeLibraries::saveIn(*t.mine, t.root(), "book",
                          {{"book/a.md", "mine a"}, {"book/same.md", "same"}, {"book/only.md", "mine only"}});
    testing::writeFiles(t.root(), {{"book/a.md", "mine a, edited"}, {"book/draft.md", "draft"}});
  }
  t.fetch();
  p->before = t.files();
  return p;
}

std::unique_ptr<TakePrepared> copyTake(const TakePrepared& from) {
  auto p = std::make_unique<TakePrepared>();
  std::filesystem::copy(from.dir.path(), p->dir.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  p->before = from.before;
  p->target = from.target;
  return p;
}

const char* kTakeChild = "TakeCrashChild.Run";

// Every local file is where it was, or kept aside when the copy was taken.
void expectNothingLost(const Files& before, const Files& now, bool taken) {
  for (const auto& [rel, text] : before) {
    auto it = now.find(rel);
    bool inPlace = it != now.end() && it->second == text;
    if (inPlace && (!taken || kTakeServer.contains(rel))) continue;
    EXPECT_EQ(siblingContents(now, rel), std::vector<std::string>{text}) << rel;
  }
}

TEST(TakeCrash, EveryStepRecoversWithNoFileLost) {
  const std::vector<std::string> steps = {
      "snapshot.objects", "take.backup", "take.journal", "take.aside", "take.aside#3", "tree.wrote",
      "tree.wrote#3",     "take.written", "take.ref",   "take.cleared"};
  auto seed = prepareTake(true);
  for (const auto& step : steps) {
    SCOPED_TRACE("killed at " + step);
    auto p = copyTake(*seed);
    TakeLibraries t(p->dir.path());
    auto run = quorvel::testing::runCrashChild(kTakeChild, step, p->dir.path());
    ASSERT_TRUE(run.killed) << "exit " << run.exitCode << "\n" << run.output;
    const Files atCrash = t.files();
    const std::string headAtCrash = t.head();

    t.open();
    ASSERT_TRUE(t.mine->RecoverPending());
    t.close();

    EXPECT_FALSE(t.journalLeft());
    const Files now = t.files();
    const bool taken = t.head() == p->target;
    expectNothingLost(p->before, now, taken);
    if (taken) {
      // The run had finished: recovery only removed the journal.
      EXPECT_EQ(now, atCrash);
      for (const auto& [rel, text] : kTakeServer) EXPECT_EQ(now.at(rel), text) << rel;
      EXPECT_EQ(now.size(), kTakeServer.size() + 3);
    } else {
      EXPECT_EQ(now, p->before);
      // The branch stays where the run had left it: the old head, or the
      // safety version of the unsaved work on top of it.
      EXPECT_EQ(t.head(), headAtCrash);
    }
    if (step == "take.ref" || step == "take.cleared") {
      EXPECT_TRUE(taken);
    }
    EXPECT_EQ(quorvel::testing::gitFsckProblems(t.git()), "");
  }
}

// What the journal holds once it is written, before the first file moves.
TEST(TakeCrash, TheJournalNamesEverythingBeforeAFileMoves) {
  for (bool diverged : {true, false}) {
    SCOPED_TRACE(diverged ? "diverged" : "no trace here");
    auto p = prepareTake(diverged);
    TakeLibraries t(p->dir.path());
    auto run = quorvel::testing::runCrashChild(kTakeChild, "take.journal", p->dir.path());
    ASSERT_TRUE(run.killed) << run.output;
    EXPECT_EQ(t.files(), p->before);
    auto j = takeRemoteJournalFromJSON(t.journal());
    ASSERT_TRUE(j) << t.journal();
    EXPECT_EQ(j->path, "book");
    EXPECT_EQ(j->ref, TakeLibraries::ref());
    EXPECT_EQ(j->remote, "shelf");
    EXPECT_EQ(j->target, p->target);
    EXPECT_EQ(j->pathKind, "dir");
    std::vector<std::string> written;
    for (const auto& w : j->written) written.push_back(w.path);
    std::sort(written.begin(), written.end());
    if (diverged) {
      // same.md is identical and neither moved nor listed.
      EXPECT_EQ(written, (std::vector<std::string>{"book/a.md", "book/sub/new.md"}));
      ASSERT_TRUE(j->siblings);
      ASSERT_EQ(j->siblings->size(), 3u);
      EXPECT_EQ(j->local, t.head());
      EXPECT_EQ(TakeLibraries::revParse(t.git(), j->backup), j->local);
      EXPECT_EQ(testing::git(t.git(), "log -1 --format=%s " + j->local), "Перед получением с сервера");
    } else {
      EXPECT_EQ(written, (std::vector<std::string>{"book/a.md", "book/same.md", "book/sub/new.md"}));
      EXPECT_FALSE(j->siblings);
      EXPECT_NE(t.journal().find(R"("siblings":null)"), std::string::npos);
      EXPECT_EQ(j->local, "");
      EXPECT_EQ(j->backup, "");
      EXPECT_EQ(t.journal().find("\"local\""), std::string::npos);
    }
    t.open();
    ASSERT_TRUE(t.mine->RecoverPending());
    t.close();
    EXPECT_EQ(t.files(), p->before);
    EXPECT_EQ(t.head(), diverged ? j->local : "");  // no branch before, none after
  }
}

// A single local file where the server holds a folder: killed after the
// folder was written, the start after puts the file back in its place.
TEST(TakeCrash, AFileUnderTheServersFolderComesBack) {
  for (const char* step : {"take.aside", "tree.wrote#2", "take.written"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    Files before;
    {
      TakeLibraries t(dir.path());
      t.serverSaves("notes", {{"notes/a.md", "server a"}, {"notes/sub/b.md", "server b"}});
      t.open();
      testing::writeFiles(t.root(), {{"notes", "my notes"}});
      t.fetch("notes");
      before = t.files();
    }
    std::ofstream(dir.path() + "/path") << "notes";
    TakeLibraries t(dir.path());
    auto run = quorvel::testing::runCrashChild(kTakeChild, step, dir.path());
    ASSERT_TRUE(run.killed) << run.output;
    t.open();
    ASSERT_TRUE(t.mine->RecoverPending());
    t.close();
    EXPECT_EQ(t.files(), before);
    EXPECT_FALSE(std::filesystem::is_directory(t.root() + "/notes"));
    EXPECT_FALSE(t.journalLeft());
  }
}

// Killed once everything was written, then the user changed a written file
// before the next start: that file is kept, and the local file it had
// replaced stays under its sibling name; everything else goes back.
TEST(TakeCrash, RecoveryKeepsWhatChangedAfterTheCrash) {
  auto p = prepareTake(true);
  TakeLibraries t(p->dir.path());
  auto run = quorvel::testing::runCrashChild(kTakeChild, "take.written", p->dir.path());
  ASSERT_TRUE(run.killed) << run.output;
  testing::writeFiles(t.root(), {{"book/a.md", "changed after the crash"}});

  t.open();
  ASSERT_TRUE(t.mine->RecoverPending());
  t.close();
  const Files now = t.files();
  EXPECT_EQ(now.at("book/a.md"), "changed after the crash");
  EXPECT_EQ(siblingContents(now, "book/a.md"), std::vector<std::string>{"mine a, edited"});
  EXPECT_FALSE(now.contains("book/sub/new.md"));
  EXPECT_EQ(now.at("book/draft.md"), "draft");
  EXPECT_EQ(now.at("book/only.md"), "mine only");
  EXPECT_EQ(now.at("book/same.md"), "same");
  EXPECT_EQ(now.size(), 5u);
  EXPECT_FALSE(t.journalLeft());
}

}  // namespace
}  // namespace quorvel::versions
