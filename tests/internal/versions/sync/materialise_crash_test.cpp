// Bringing a book in, killed at every step: a child copy of this test binary
// runs the bring and dies of SIGKILL at one named step; the parent reopens
// the library, runs the recovery and checks that the library is either as
// it was or holds the complete copy, with no file of the user's lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/versions/store/journal.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/bring_fixture.h"
#include "tests/support/process.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using testing::BookFiles;
using testing::branchOf;
using testing::git;
using testing::LibDir;

const BookFiles kServerBook = {{"a.md", "one"}, {"b.md", "two"}, {"sub/c.md", "three"}};

// The book to bring, in <dir>/op.
TEST(BringCrashChild, Run) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP() << "runs only as a crash child";
  const std::string dir = quorvel::testing::crashDir();
  std::ifstream in(dir + "/op");
  std::string book;
  in >> book;
  auto s = Service::Open(dir + "/lib");
  ASSERT_TRUE(s) << s.error().message();
  (*s)->setPathLocks(library::NewLocks());
  auto got = (*s)->Materialise(Context::background(), testing::kShelf, book);
  ASSERT_TRUE(got) << got.error().message();
}

// A library that fetched "Book" from a shelf, with the user's own folder
// at "Book" when `taken`.
struct Prepared {
  quorvel::testing::TempDir dir;
  std::string head;
  LibDir lib{dir / "lib"};
  BookFiles before;
  std::string refsBefore, watchBefore;
};

std::string refsOf(const LibDir& lib) { return git(lib.git(), "for-each-ref --format='%(refname) %(objectname)'"); }
std::string watchOf(const LibDir& lib) { return lib.read(".git/quorvel-watched.json"); }

std::unique_ptr<Prepared> prepare(bool taken) {
  auto p = std::make_unique<Prepared>();
  testing::Shelf shelf;
  shelf.publish("Book", {{"a.md", "first"}});
  p->head = shelf.publish("Book", kServerBook);
  auto s = Service::Open(p->lib.root());
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_TRUE(EnsureRepository(p->lib.root()));
  EXPECT_TRUE((*s)->refreshRepository());
  testing::addShelf(**s, shelf.shelf.root());
  auto got = (*s)->FetchPaths(Context::background(), testing::kShelf, {"Book"});
  EXPECT_TRUE(got && got->Missing.empty());
  // Another book is watched already, so the list exists before the bring.
  p->lib.write("Other/x.md", "other");
  EXPECT_TRUE((*s)->Watch("Other"));
  if (taken) {
    p->lib.write("Book/own.md", "the user's own");
    p->lib.write("Book/a.md", "the user's a");
  }
  (void)(*s)->Close();
  std::ofstream(p->dir / "op") << "Book\n";
  p->before = quorvel::testing::fileTree(p->lib.root());
  p->refsBefore = refsOf(p->lib);
  p->watchBefore = watchOf(p->lib);
  return p;
}

std::unique_ptr<Prepared> copyOf(const Prepared& from) {
  auto p = std::make_unique<Prepared>();
  fs::remove_all(p->lib.root());
  fs::copy(from.lib.root(), p->lib.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy(from.dir / "op", p->dir / "op");
  p->head = from.head;
  p->before = from.before;
  p->refsBefore = from.refsBefore;
  p->watchBefore = from.watchBefore;
  return p;
}

// The folder the copy went to: the book's path, or its sibling.
std::string targetOf(const LibDir& lib, bool taken) {
  if (!taken) return "Book";
  for (const auto& e : fs::directory_iterator(lib.root())) {
    auto name = e.path().filename().string();
    if (name.rfind("Book (", 0) == 0) return name;
  }
  return "";
}

void recover(const LibDir& lib) {
  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->RecoverPending());
  (void)(*s)->Close();
}

const char* kChild = "BringCrashChild.Run";

TEST(BringCrash, EveryStepLeavesTheLibraryBeforeOrComplete) {
  // Steps before the last file is written roll back; from the last file on,
  // the copy is complete and the bring is finished.
  const std::vector<std::pair<std::string, bool>> steps = {
      {"materialise.journal", false}, {"tree.wrote", false},         {"tree.wrote#2", false},
      {"tree.wrote#3", true},         {"materialise.written", true}, {"materialise.branch", true},
      {"materialise.watched", true},
  };
  for (bool taken : {false, true}) {
    auto prepared = prepare(taken);
    for (const auto& [step, forward] : steps) {
      SCOPED_TRACE(step + (taken ? " beside a taken path" : " at a free path"));
      auto p = copyOf(*prepared);
      auto run = quorvel::testing::runCrashChild(kChild, step, p->dir.path());
      ASSERT_TRUE(run.killed) << "exit " << run.exitCode << "\n" << run.output;
      ASSERT_TRUE(fs::exists(journalPath(p->lib.git(), kJournalMaterialise)));
      const std::string target = targetOf(p->lib, taken);

      recover(p->lib);
      EXPECT_FALSE(fs::exists(journalPath(p->lib.git(), kJournalMaterialise)));
      const auto now = quorvel::testing::fileTree(p->lib.root());
      if (!forward) {
        EXPECT_EQ(now, p->before);
        EXPECT_EQ(refsOf(p->lib), p->refsBefore);
        EXPECT_EQ(watchOf(p->lib), p->watchBefore);
        EXPECT_TRUE(target.empty() || !fs::exists(p->lib.path(target)) || target == "Book") << target;
      } else {
        ASSERT_FALSE(target.empty());
        BookFiles want = p->before;
        for (const auto& [rel, text] : kServerBook) want[target + "/" + rel] = text;
        EXPECT_EQ(now, want);
        const std::string head = testing::refAt(p->lib.git(), branchOf(target));
        if (!taken) {
          EXPECT_EQ(head, p->head);
        } else {
          auto m = commitMetadata(git(p->lib.git(), "log -1 --format=%B " + head));
          ASSERT_TRUE(m);
          EXPECT_EQ(m->Path, target);
          EXPECT_EQ(testing::refAt(p->lib.git(), branchOf("Book")), "");
        }
        auto s = Service::Open(p->lib.root());
        ASSERT_TRUE(s);
        auto list = (*s)->Watched();
        (void)(*s)->Close();
        ASSERT_TRUE(list);
        auto it = std::find_if(list->begin(), list->end(), [&](const WatchEntry& e) { return e.Path == target; });
        ASSERT_NE(it, list->end());
        EXPECT_EQ(it->Ref, branchOf(target));
        EXPECT_EQ(list->size(), 2u);
      }
      EXPECT_EQ(quorvel::testing::gitFsckProblems(p->lib.git()), "");
    }
  }
}

// A half-written copy whose written file the user could have changed: the
// recovery removes only files that still hold the brought content.
TEST(BringCrash, RecoveryKeepsFilesThatDifferFromTheCopy) {
  auto p = prepare(false);
  auto run = quorvel::testing::runCrashChild(kChild, "tree.wrote#2", p->dir.path());
  ASSERT_TRUE(run.killed) << run.output;
  ASSERT_EQ(p->lib.read("Book/a.md"), "one");
  p->lib.write("Book/a.md", "changed after the write");
  recover(p->lib);
  BookFiles want = p->before;
  want["Book/a.md"] = "changed after the write";
  EXPECT_EQ(quorvel::testing::fileTree(p->lib.root()), want);
  EXPECT_EQ(testing::refAt(p->lib.git(), branchOf("Book")), "");
  EXPECT_FALSE(fs::exists(journalPath(p->lib.git(), kJournalMaterialise)));
}

// A journal as builds without the earlier state write it: the copy that was
// not completed still goes, and nothing else of the library does.
TEST(BringCrash, AJournalWithoutTheEarlierStateIsRecovered) {
  auto p = prepare(true);
  auto run = quorvel::testing::runCrashChild(kChild, "tree.wrote#2", p->dir.path());
  ASSERT_TRUE(run.killed) << run.output;
  const std::string target = targetOf(p->lib, true);
  std::ofstream(journalPath(p->lib.git(), kJournalMaterialise), std::ios::trunc)
      << R"({"path":")" << target << R"(","target":")" << target << R"(","head":")" << p->head
      << R"(","remote":"shelf"})";
  recover(p->lib);
  EXPECT_EQ(quorvel::testing::fileTree(p->lib.root()), p->before);
  EXPECT_FALSE(fs::exists(p->lib.path(target)));

  // Text that is no journal is removed and changes nothing.
  std::ofstream(journalPath(p->lib.git(), kJournalMaterialise), std::ios::trunc) << "{not json";
  recover(p->lib);
  EXPECT_FALSE(fs::exists(journalPath(p->lib.git(), kJournalMaterialise)));
  EXPECT_EQ(quorvel::testing::fileTree(p->lib.root()), p->before);
}

}  // namespace
}  // namespace quorvel::versions
