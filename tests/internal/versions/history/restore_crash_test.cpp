// Restore, discard and single-file restore killed at every step: a child
// copy of this test binary runs the operation and dies of SIGKILL at one
// named step; the parent reopens the library, runs the recovery and checks
// one table of invariants.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/restore_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/process.h"

namespace quorvel::versions {
namespace {

// The operation the child runs: "restore <hash>", "discard" or
// "restore-file <hash>", in <dir>/op.
TEST(RestoreCrashChild, Run) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP() << "runs only as a crash child";
  const std::string dir = quorvel::testing::crashDir();
  std::ifstream in(dir + "/op");
  std::string op, hash;
  in >> op >> hash;
  testing::RestoreLibrary lib(dir + "/lib");
  lib.open();
  Status st;
  if (op == "restore")
    st = lib.svc->Restore("book", hash).second;
  else if (op == "discard")
    st = lib.svc->Discard("book").second;
  else
    st = lib.svc->RestoreFile("book", "book/sub/b.md", hash).second;
  ASSERT_TRUE(st) << st.error().message();
}

struct Prepared {
  quorvel::testing::TempDir dir;
  std::unique_ptr<testing::RestoreLibrary> lib;
  testing::Files before, after;
};

// The book with unsaved edits (one changed file, one new file), and the
// files the operation would leave.
std::unique_ptr<Prepared> prepare(const std::string& op) {
  auto p = std::make_unique<Prepared>();
  std::filesystem::create_directories(p->dir / "lib");
  p->lib = std::make_unique<testing::RestoreLibrary>(p->dir / "lib");
  auto& lib = *p->lib;
  lib.open();
  lib.twoVersions();
  lib.write("book/a.md", "unsaved");
  lib.write("book/junk.md", "junk");
  p->before = lib.files();
  if (op == "restore") {
    p->after = testing::kV1;
  } else if (op == "discard") {
    p->after = testing::kV2;
  } else {
    p->after = p->before;
    p->after["book/sub/b.md"] = "two";
  }
  std::ofstream(p->dir / "op") << op << " " << (op == "discard" ? "" : lib.v1) << "\n";
  lib.close();
  return p;
}

// A copy of a prepared library, one per child: saving the versions again
// for every step would cost more than the crash runs themselves.
std::unique_ptr<Prepared> copyOf(const Prepared& from) {
  auto p = std::make_unique<Prepared>();
  std::filesystem::copy(from.dir.path(), p->dir.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  p->lib = std::make_unique<testing::RestoreLibrary>(p->dir / "lib");
  p->lib->v1 = from.lib->v1;
  p->lib->v2 = from.lib->v2;
  p->before = from.before;
  p->after = from.after;
  return p;
}

bool isOperationKind(const std::string& k) {
  return k == "pre-restore" || k == "pre-discard" || k == "restore" || k == "discard" || k == "restore-file";
}

const char* kChild = "RestoreCrashChild.Run";

TEST(RestoreCrash, EveryStepLeavesTheBookBeforeOrAfter) {
  const std::vector<std::string> wholePath = {"snapshot.objects", "restore.safety",     "restore.journal",
                                              "tree.wrote",       "tree.deleted",       "restore.written",
                                              "snapshot.objects#2", "restore.committed", "restore.rewritten",
                                              "restore.cleared"};
  const std::vector<std::string> oneFile = {"snapshot.objects",    "restore-file.safety",    "restore-file.journal",
                                            "restore-file.written", "snapshot.objects#2",    "restore-file.committed",
                                            "restore-file.cleared"};
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& s : wholePath) table.emplace_back("restore", s);
  for (const auto& s : wholePath) table.emplace_back("discard", s);
  for (const auto& s : oneFile) table.emplace_back("restore-file", s);

  std::map<std::string, std::unique_ptr<Prepared>> prepared;
  for (const auto& [op, step] : table) {
    SCOPED_TRACE(op + " killed at " + step);
    if (!prepared.contains(op)) prepared[op] = prepare(op);
    auto p = copyOf(*prepared[op]);
    auto& lib = *p->lib;
    auto run = quorvel::testing::runCrashChild(kChild, step, p->dir.path());
    ASSERT_TRUE(run.killed) << "exit " << run.exitCode << "\n" << run.output;
    const std::string crashHead = lib.head();
    const bool journaled = lib.journalLeft();

    // The branch is at the old head or at a version of the operation.
    std::string h = crashHead;
    for (int i = 0; i < 2 && h != lib.v2; ++i) {
      auto [m, parent] = lib.commit(h);
      ASSERT_TRUE(isOperationKind(m.Kind)) << m.Kind;
      h = parent;
    }
    ASSERT_EQ(h, lib.v2);

    lib.open();
    ASSERT_TRUE(lib.svc->RecoverPending());
    const auto notices = lib.svc->Notices();
    lib.close();

    const testing::Files now = lib.files();
    EXPECT_TRUE(now == p->before || now == p->after);
    // An operation rolled back at the opening is told: the writer asked for
    // it and the folder does not show it. One that finished is not.
    if (journaled && now == p->before) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find("«book»"), std::string::npos) << notices[0];
      EXPECT_NE(notices[0].find(op == "discard" ? "Перед отменой изменений" : "Перед восстановлением"),
                std::string::npos)
          << notices[0];
    } else {
      EXPECT_TRUE(notices.empty()) << notices.front();
    }
    EXPECT_FALSE(lib.journalLeft());
    // A killed write leaves every file as one side or the other; such a
    // mixture is nobody's work, so recovery records no version of it.
    const std::string head = lib.head();
    EXPECT_EQ(head, crashHead) << "recovery saved " << lib.commit(head).first.Kind << "\n" << testing::git(lib.git(), "log --format=%H%x20%s%x20%P " + lib.ref());
    if (now == p->after) {
      auto k = lib.commit(head).first.Kind;
      EXPECT_TRUE(k == op) << k;  // the result is recorded
    }
    EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
  }
}

// The write died half-way and the journal stayed; before the next opening
// the user changed the half-written book. That work matches neither side
// and is saved before the book goes back.
TEST(RestoreCrash, NewerEditsOverAHalfWrittenBookAreSavedFirst) {
  struct Edit {
    std::string name, file, text;  // an empty text deletes the file
  };
  const Edit table[] = {{"an edited file", "book/a.md", "newer work"},
                        {"a new file", "book/n.md", "newer work"},
                        {"a file both sides hold deleted", "book/z.md", ""}};
  auto prepared = prepare("restore");
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    auto p = copyOf(*prepared);
    auto& lib = *p->lib;
    auto run = quorvel::testing::runCrashChild(kChild, "tree.wrote", p->dir.path());
    ASSERT_TRUE(run.killed) << run.output;
    ASSERT_TRUE(lib.journalLeft());
    const std::string crashHead = lib.head();
    if (e.text.empty())
      std::filesystem::remove(lib.root + "/" + e.file);
    else
      lib.write(e.file, e.text);
    testing::Files edited = lib.files();

    lib.open();
    ASSERT_TRUE(lib.svc->RecoverPending());
    const auto notices = lib.svc->Notices();
    lib.close();
    EXPECT_EQ(lib.files(), p->before);
    EXPECT_FALSE(lib.journalLeft());
    // The disk now differs from the newest version: the writer is told why
    // and where the work is.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("Восстановление версии «book» было прервано"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("самой новой версии «Перед восстановлением»"), std::string::npos) << notices[0];
    const std::string head = lib.head();
    ASSERT_NE(head, crashHead);
    auto [m, parent] = lib.commit(head);
    EXPECT_EQ(m.Kind, "pre-restore");
    EXPECT_EQ(parent, crashHead);
    // The saved version is the disk as the user left it.
    for (auto& [rel, text] : edited)
      EXPECT_EQ(testing::git(lib.git(), "show " + head + ":" + rel.substr(5)), text) << rel;
    if (e.text.empty()) {
      int st = 0;
      testing::git(lib.git(), "cat-file -e " + head + ":" + e.file.substr(5), &st);
      EXPECT_NE(st, 0) << e.file << " is still in the saved version";
    }
  }
}

// The operation died after saving its new version but before removing its
// journal; the user then edited and saved. The next opening must not roll
// the newer work back.
TEST(RestoreCrash, AStaleJournalLeavesNewerWork) {
  const std::pair<std::string, std::string> table[] = {
      {"restore", "restore.committed"}, {"restore", "restore.rewritten"}, {"restore-file", "restore-file.committed"}};
  for (const auto& [op, step] : table) {
    SCOPED_TRACE(op + " killed at " + step);
    auto p = prepare(op);
    auto& lib = *p->lib;
    auto run = quorvel::testing::runCrashChild(kChild, step, p->dir.path());
    ASSERT_TRUE(run.killed) << run.output;
    ASSERT_TRUE(lib.journalLeft());

    lib.open();
    lib.write("book/z.md", "newer work");
    const std::string newer = lib.save();
    ASSERT_EQ(newer.size(), 40u);
    lib.close();

    lib.open();
    ASSERT_TRUE(lib.svc->RecoverPending());
    lib.close();
    EXPECT_EQ(lib.files()["book/z.md"], "newer work");
    EXPECT_EQ(lib.head(), newer);
    EXPECT_FALSE(lib.journalLeft());
  }
}

}  // namespace
}  // namespace quorvel::versions
