// Taking a server's copy of a book or file: what ends up on disk and in the
// store, the shapes and rules that change what is moved aside, the
// failures that change nothing, and hostile trees from a server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/versions/errors.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/sync/sibling.h"
#include "internal/versions/sync/take.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/take_fixture.h"
#include "tests/support/process.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::TempDir;
using testing::Files;
using testing::siblingContents;
using testing::TakeLibraries;

// After a take: every server file is in place, and every local file is
// either where it was (when the server's is the same) or under a
// "локальная" sibling of its name, with its content; nothing else is there.
void expectTaken(const Files& before, const Files& server, const Files& now) {
  size_t aside = 0;
  for (const auto& [rel, text] : before) {
    auto it = server.find(rel);
    if (it != server.end() && it->second == text) continue;
    ++aside;
    EXPECT_EQ(siblingContents(now, rel), std::vector<std::string>{text}) << rel << " was not kept aside";
  }
  for (const auto& [rel, text] : server) {
    auto it = now.find(rel);
    ASSERT_NE(it, now.end()) << rel;
    EXPECT_EQ(it->second, text) << rel;
  }
  EXPECT_EQ(now.size(), server.size() + aside);
}

TEST(TakeRemote, LocalFilesGoAsideAndTheOldHeadIsKept) {
  TempDir dir;
  TakeLibraries t(dir.path());
  const Files server = {{"book/a.md", "server a"}, {"book/same.md", "same"}, {"book/sub/new.md", "server new"}};
  const std::string target = t.serverSaves("book", server);
  t.open();
  Rules noImages;
  noImages.Path = "book";
  noImages.MediaImages = true;
  const std::string saved = TakeLibraries::saveIn(
      *t.mine, t.root(), "book", {{"book/a.md", "mine a"}, {"book/same.md", "same"}, {"book/only.md", "mine only"}},
      &noImages);
  // Unsaved work: an edit, a new file, and an image the rules keep out of
  // versions.
  testing::writeFiles(t.root(), {{"book/a.md", "mine a, edited"}, {"book/draft.md", "draft"}, {"book/p.png", "png"}});
  const Files before = t.files();
  t.fetch();
  ASSERT_EQ(t.tracking(), target);

  auto taken = t.mine->TakeRemote(Context::background(), "shelf", "book");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(dumpJSON(fetchResultToJSON(*taken)).rfind(R"({"fetched":null,"pushed":["book"],"setAside":[{"from":"book/a.md","to":"book/a (локальная )", 0),
            0u);
  expectTaken(before, server, t.files());
  EXPECT_EQ(t.head(), target);
  EXPECT_FALSE(t.journalLeft());

  // The unsaved work went into a safety version on top of the old head,
  // which a backup ref keeps now that the branch has moved on.
  auto backups = testing::git(t.git(), "for-each-ref --format='%(refname)' refs/quorvel/backup/" + *refName("book"));
  ASSERT_EQ(std::count(backups.begin(), backups.end(), '\n'), 0) << backups;
  ASSERT_FALSE(backups.empty());
  const std::string safety = TakeLibraries::revParse(t.git(), backups);
  EXPECT_EQ(testing::git(t.git(), "rev-parse " + safety + "^"), saved);
  EXPECT_EQ(testing::git(t.git(), "log -1 --format=%s " + safety), "Перед получением с сервера");
  EXPECT_NE(testing::git(t.git(), "log -1 --format=%B " + safety).find("Quorvel-Kind: pre-restore"),
            std::string::npos);
  EXPECT_EQ(testing::git(t.git(), "show " + safety + ":a.md"), "mine a, edited");
  int fsck = 0;
  testing::git(t.git(), "fsck --no-progress --no-dangling", &fsck);
  EXPECT_EQ(fsck, 0);
}

TEST(TakeRemote, ShapesAndHistories) {
  struct Case {
    const char* name;
    std::string path;
    Files server;  // saved by the other library as `path`
    Files saved;   // saved here first (none: the path has no branch here)
    Files unsaved;
    const char* error;  // the take fails and the library is as before
  } cases[] = {
      {"no branch here: files kept aside, no backup", "book", {{"book/a.md", "server"}}, {},
       {{"book/a.md", "mine"}, {"book/b.md", "b"}}, nullptr},
      {"nothing here at all", "book", {{"book/a.md", "server"}}, {}, {}, nullptr},
      {"identical file stays", "book", {{"book/a.md", "same"}, {"book/b.md", "server b"}}, {{"book/a.md", "same"}},
       {}, nullptr},
      {"a file here, a folder there", "notes", {{"notes/a.md", "server"}}, {}, {{"notes", "my notes"}}, nullptr},
      {"a file on both sides", "notes.md", {{"notes.md", "server"}}, {{"notes.md", "mine"}}, {}, nullptr},
      {"a folder here, a file there", "notes", {{"notes", "server"}}, {},
       {{"notes/a.md", "mine a"}, {"notes/b.md", "mine b"}}, "is a dir now, but this version is of a file"},
      // The writer fails after writing 0.md: it goes again, and the file
      // moved out of the folder in a.md's way comes back.
      {"a folder where the server has a file", "book", {{"book/0.md", "server 0"}, {"book/a.md", "server a"}}, {},
       {{"book/a.md/inner.md", "mine"}}, "write \"a.md\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TakeLibraries t(dir.path());
    const std::string target = t.serverSaves(c.path, c.server);
    t.open();
    std::string old;
    if (!c.saved.empty()) old = TakeLibraries::saveIn(*t.mine, t.root(), c.path, c.saved);
    testing::writeFiles(t.root(), c.unsaved);
    const Files before = t.files();
    t.fetch(c.path);
    const std::string backups = "for-each-ref refs/quorvel/backup/";

    auto taken = t.mine->TakeRemote(Context::background(), "shelf", c.path);
    EXPECT_FALSE(t.journalLeft());
    if (c.error) {
      ASSERT_FALSE(taken);
      EXPECT_NE(taken.error().message().find(c.error), std::string::npos) << taken.error().message();
      EXPECT_EQ(t.files(), before);
      EXPECT_EQ(t.head(c.path), old);
      continue;
    }
    ASSERT_TRUE(taken) << taken.error().message();
    expectTaken(before, c.server, t.files());
    EXPECT_EQ(t.head(c.path), target);
    EXPECT_EQ(testing::git(t.git(), backups).empty(), c.saved.empty());
  }
}

// The preview names every file the take replaces and every local file it
// moves aside under the very name the take then gives it, even when the
// take runs in a later second; a file moved aside before gets a new stamp,
// not a second group. The preview itself changes nothing.
TEST(TakeRemote, ThePreviewIsWhatTheTakeDoes) {
  TempDir dir;
  TakeLibraries t(dir.path());
  const Files server = {{"book/a.md", "server a"}, {"book/same.md", "same"}, {"book/new.md", "server new"}};
  t.serverSaves("book", server);
  t.open();
  TakeLibraries::saveIn(*t.mine, t.root(), "book", {{"book/a.md", "mine a"}, {"book/same.md", "same"}});
  const std::string earlier = "book/b (локальная 2026-01-02 03-04-05).md";
  testing::writeFiles(t.root(), {{"book/a.md", "mine a, edited"}, {earlier, "set aside before"}});
  t.fetch();
  const Files before = t.files();
  const std::string old = t.head();

  auto p = t.mine->PreviewTakeRemote(Context::background(), "shelf", "book");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Replaced, std::vector<std::string>{"book/a.md"});
  EXPECT_EQ(p->Added, std::vector<std::string>{"book/new.md"});
  ASSERT_EQ(p->SetAside.size(), 2u);
  const std::regex aside(R"(book/(a|b) \(локальная \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\)\.md)");
  EXPECT_EQ(p->SetAside[0].From, "book/a.md");
  EXPECT_EQ(p->SetAside[1].From, earlier);
  for (const auto& m : p->SetAside) EXPECT_TRUE(std::regex_match(m.To, aside)) << m.To;
  EXPECT_EQ(t.files(), before);
  EXPECT_EQ(t.head(), old);
  EXPECT_EQ(testing::git(t.git(), "for-each-ref refs/quorvel/backup/"), "");

  // A second later the names the take would build differ from the shown ones.
  const std::string shown = p->SetAside[0].To;
  while (uniqueSiblingPath(t.root(), "book/a.md", kSiblingLocal, localNow()) == shown)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto r = t.mine->ResolveDivergenceInto(Context::background(), "shelf", "book", "take-server", p->Token, "");
  ASSERT_TRUE(r) << r.error().message();
  const Files now = t.files();
  EXPECT_EQ(r->SetAside, p->SetAside);
  for (const auto& m : p->SetAside) {
    ASSERT_TRUE(now.contains(m.To)) << m.To;
    EXPECT_EQ(now.at(m.To), before.at(m.From)) << m.To;
  }
  for (const auto& rel : p->Replaced) EXPECT_EQ(now.at(rel), server.at(rel));
  for (const auto& rel : p->Added) EXPECT_EQ(now.at(rel), server.at(rel));
  EXPECT_EQ(now.size(), server.size() + p->SetAside.size());
  EXPECT_FALSE(now.contains(earlier));
}

// Between the preview and the take a file appears: the take would move
// aside something the writer was not shown, so it is refused before
// anything is saved or moved. Without a preview's token it goes ahead.
TEST(TakeRemote, ATakeThatWouldDifferFromItsPreviewIsRefused) {
  TempDir dir;
  TakeLibraries t(dir.path());
  t.serverSaves("book", {{"book/a.md", "server a"}});
  t.open();
  const std::string old = TakeLibraries::saveIn(*t.mine, t.root(), "book", {{"book/a.md", "mine a"}});
  t.fetch();
  auto p = t.mine->PreviewTakeRemote(Context::background(), "shelf", "book");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->SetAside.size(), 1u);
  testing::writeFiles(t.root(), {{"book/late.md", "written after the preview"}});
  const Files before = t.files();

  auto r = t.mine->ResolveDivergenceInto(Context::background(), "shelf", "book", "take-server", p->Token, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kNewerElsewhere)) << r.error().message();
  EXPECT_EQ(t.files(), before);
  EXPECT_EQ(t.head(), old);
  EXPECT_EQ(testing::git(t.git(), "for-each-ref refs/quorvel/backup/"), "");

  auto again = t.mine->ResolveDivergenceInto(Context::background(), "shelf", "book", "take-server", "", "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->SetAside.size(), 2u);
}

// A file moved aside before, with a new stamp now, goes back to its own
// name when the take fails, not to the name both siblings map back to.
TEST(TakeRemote, AFailedTakePutsRenamedSiblingsBackUnderTheirOwnNames) {
  TempDir dir;
  TakeLibraries t(dir.path());
  t.serverSaves("notes", {{"notes", "server"}});
  t.open();
  const Files mine = {{"notes/a.md", "mine a"}, {"notes/a (локальная 2026-01-02 03-04-05).md", "set aside before"}};
  testing::writeFiles(t.root(), mine);
  t.fetch("notes");
  auto r = t.mine->TakeRemote(Context::background(), "shelf", "notes");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is a dir now, but this version is of a file"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(t.files(), mine);
  EXPECT_FALSE(t.journalLeft());
}

TEST(TakeRemote, FailuresChangeNothing) {
  TempDir dir;
  TakeLibraries t(dir.path());
  t.serverSaves("book", {{"book/a.md", "server"}});
  t.open();
  const std::string old = TakeLibraries::saveIn(*t.mine, t.root(), "book", {{"book/a.md", "mine"}});
  testing::writeFiles(t.root(), {{"book/a.md", "unsaved"}});
  t.fetch();
  const Files before = t.files();

  // The file API holds the book: the take waits and gives up with the
  // caller's deadline.
  auto held = t.mine->pathLocks()->LockManyCtx(Context::background(), {"book/a.md"});
  ASSERT_TRUE(held);
  auto busy = t.mine->TakeRemote(Context::background().withTimeout(std::chrono::milliseconds(50)), "shelf", "book");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is(busy.error(), kDeadlineExceeded)) << busy.error().message();
  held->release();

  struct Case {
    std::string server, path;
    const ErrorKind* kind;
    std::string message;
  } cases[] = {
      {"nowhere", "book", &kNoSuchServer, R"(no such server: "nowhere")"},
      {"shelf", "elsewhere", &kNoVersionsYet, R"(this path has no versions yet: "elsewhere" is not on "shelf" yet)"},
      {"shelf", "../book", &kNotLibraryPath, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.path);
    auto r = t.mine->TakeRemote(Context::background(), c.server, c.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), *c.kind)) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(t.files(), before);
  EXPECT_EQ(t.head(), old);
  EXPECT_EQ(testing::git(t.git(), "for-each-ref refs/quorvel/backup/"), "");

  // A library without a store.
  TempDir bare;
  auto none = testing::openLibrary(bare.path());
  auto r = none->TakeRemote(Context::background(), "shelf", "book");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kNoRepository)) << r.error().message();
  (void)none->Close();
}

// A hostile server's version of a book names "../x", and one of a file names
// ".git/config" (which, for a file beside the store, is the store's own
// configuration). The take refuses both before anything is moved or
// written.
TEST(TakeRemote, HostileTreesWriteNothing) {
  struct Case {
    const char* path;
    const char* dirName;  // the folder entry of the tree; the file in it is "config" or "x"
    const char* fileName;
  } cases[] = {{"book", "..", "x"}, {"notes.md", ".git", "config"}, {"book", ".git", "config"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.dirName + "/" + c.fileName);
    TempDir dir;
    TakeLibraries t(dir.path());
    const std::string book = c.path;
    const bool file = book == "notes.md";
    t.serverSaves(book, file ? Files{{book, "server"}} : Files{{book + "/a.md", "server"}});
    // The other library's head, rewritten with a tree that holds the
    // hostile entry, becomes the server's head.
    {
      auto& repo = *t.other->Repository();
      auto head = headOf(repo, book);
      ASSERT_TRUE(head && *head);
      auto blob = writeBlob(repo, "[core]\n\tfsmonitor = evil\n");
      auto inner = storeObject(repo, ObjectType::Tree, bytesEncoder(encodeTree({{0100644, c.fileName, *blob}})));
      auto top = storeObject(repo, ObjectType::Tree, bytesEncoder(encodeTree({{040000, c.dirName, *inner}})));
      CommitFields cf;
      cf.tree = *top;
      cf.parents = {(*head)->hash};
      cf.author = Signature{"x", "x@example.invalid", 1700000000, 0};
      cf.committer = cf.author;
      cf.message = (*head)->message;
      auto commit = storeObject(repo, ObjectType::Commit, bytesEncoder(encodeCommit(cf)));
      ASSERT_TRUE(commit);
      ASSERT_TRUE(setRef(repo, TakeLibraries::ref(book), *commit));
      t.pushOther(book);
    }
    t.open();
    const std::string old =
        TakeLibraries::saveIn(*t.mine, t.root(), book, file ? Files{{book, "mine"}} : Files{{book + "/a.md", "mine"}});
    t.fetch(book);
    const Files before = t.files();
    const std::string config = testing::runCommand("cat " + testing::shellQuote(t.git() + "/config"));

    auto r = t.mine->TakeRemote(Context::background(), "shelf", book);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("tree entry"), std::string::npos) << r.error().message();
    EXPECT_EQ(t.files(), before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x"));
    EXPECT_EQ(testing::runCommand("cat " + testing::shellQuote(t.git() + "/config")), config);
    EXPECT_EQ(t.head(book), old);
    EXPECT_FALSE(t.journalLeft());
  }
}

TEST(TakeRemote, TheJournalReadsBack) {
  TakeRemoteJournal j{"book", TakeLibraries::ref("book"), "shelf", std::string(40, 'a'), std::string(40, 'b'),
                      "dir", {{"book/a.md", std::string(40, 'c')}}, std::vector<std::string>{"book/x"}, "refs/b"};
  const std::string text = dumpJSON(takeRemoteJournalToJSON(j));
  EXPECT_EQ(text, R"({"path":"book","ref":")" + j.ref + R"(","remote":"shelf","local":")" + j.local +
                      R"(","target":")" + j.target + R"(","pathKind":"dir","written":[{"path":"book/a.md","hash":")" +
                      std::string(40, 'c') + R"("}],"siblings":["book/x"],"backup":"refs/b"})");
  auto back = takeRemoteJournalFromJSON(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(dumpJSON(takeRemoteJournalToJSON(*back)), text);

  // A sibling whose own name does not map back to the file it was: the
  // former names travel with the journal, and only as many as siblings.
  TakeRemoteJournal renamed = j;
  renamed.siblings = std::vector<std::string>{"book/a (локальная 2026-12-15 17-45-51).md"};
  renamed.movedFrom = {"book/a (локальная 2026-01-02 03-04-05).md"};
  const std::string renamedText = dumpJSON(takeRemoteJournalToJSON(renamed));
  EXPECT_NE(renamedText.find(R"("backup":"refs/b","movedFrom":["book/a (локальная 2026-01-02 03-04-05).md"]})"),
            std::string::npos)
      << renamedText;
  auto renamedBack = takeRemoteJournalFromJSON(renamedText);
  ASSERT_TRUE(renamedBack);
  EXPECT_EQ(formerName(*renamedBack, 0), "book/a (локальная 2026-01-02 03-04-05).md");
  EXPECT_EQ(formerName(*back, 0), "book/x");

  TakeRemoteJournal bare{"book", j.ref, "shelf", "", j.target, "", {}, std::nullopt, ""};
  EXPECT_EQ(dumpJSON(takeRemoteJournalToJSON(bare)),
            R"({"path":"book","ref":")" + j.ref + R"(","remote":"shelf","target":")" + j.target +
                R"(","siblings":null})");

  const std::string ok = R"("ref":")" + j.ref + R"(","remote":"s","target":")" + j.target + R"(")";
  for (const std::string& bad : {
           std::string("not json"),
           R"({"path":"../book",)" + ok + "}",
           R"({"path":"book","ref":"refs/heads/main","remote":"s","target":")" + j.target + R"("})",
           R"({"path":"book",)" + ok + R"(,"local":"zz"})",
           R"({"path":"book",)" + ok + R"(,"written":[{"path":"book/a"}]})",
           R"({"path":"book",)" + ok + R"(,"siblings":[1]})",
           R"({"path":"book",)" + ok + R"(,"siblings":["book/x"],"movedFrom":["book/y","book/z"]})",
       })
    EXPECT_FALSE(takeRemoteJournalFromJSON(bad)) << bad;
}

}  // namespace
}  // namespace quorvel::versions
