// Bringing a book from a folder server into the library: where the copy
// lands, its branch and watch entry, the refusals, and trees whose names
// would leave the book.
#include "internal/versions/sync/materialise.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/versions/store/crashpoint.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/sync/sibling.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/bring_fixture.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using testing::BookFiles;
using testing::branchOf;
using testing::filesUnder;
using testing::git;
using testing::kShelf;
using testing::refAt;
using testing::TempLibrary;

struct Bring : ::testing::Test {
  testing::Shelf shelf;
  TempLibrary outer;
  testing::LibDir lib{outer.path("lib")};
  std::shared_ptr<Service> svc;

  void SetUp() override {
    auto s = Service::Open(lib.root());
    ASSERT_TRUE(s) << s.error().message();
    svc = *s;
    svc->setPathLocks(library::NewLocks());
    ASSERT_TRUE(EnsureRepository(lib.root()));
    ASSERT_TRUE(svc->refreshRepository());
    testing::addShelf(*svc, shelf.shelf.root());
  }
  void TearDown() override {
    if (svc) (void)svc->Close();
  }
  void fetch(const std::string& book) {
    auto got = svc->FetchPaths(Context::background(), kShelf, {book});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->Missing, std::vector<std::string>{}) << book;
  }
  Result<Materialised> bring(const std::string& book) {
    return svc->Materialise(Context::background(), kShelf, book);
  }
  const WatchEntry* watched(const std::string& path) {
    static std::vector<WatchEntry> list;
    list = *svc->Watched();
    for (const auto& e : list)
      if (e.Path == path) return &e;
    return nullptr;
  }
  bool journalLeft() const { return fs::exists(journalPath(lib.git(), kJournalMaterialise)); }
  std::vector<std::string> subjects(const std::string& ref) const {
    std::vector<std::string> out;
    std::istringstream in(git(lib.git(), "log --format=%s " + ref));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

const BookFiles kBook = {{"a.md", "one"}, {"sub/b.md", "two"}};

TEST_F(Bring, AnAbsentBookArrivesWithItsBranchAndWatch) {
  shelf.publish("Book", {{"a.md", "first"}});
  const std::string head = shelf.publish("Book", kBook);
  fetch("Book");

  auto got = bring("Book");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->target, "Book");
  EXPECT_EQ(got->head, head);
  EXPECT_EQ(dumpJSON(materialisedToJSON(*got)), R"({"path":"Book","head":")" + head + R"("})");
  EXPECT_EQ(filesUnder(lib.root()), (BookFiles{{"Book/a.md", "one"}, {"Book/sub/b.md", "two"}}));
  EXPECT_EQ(refAt(lib.git(), branchOf("Book")), head);
  EXPECT_EQ(subjects(branchOf("Book")).size(), 2u);
  const WatchEntry* e = watched("Book");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Ref, branchOf("Book"));
  EXPECT_EQ(e->Kind, "dir");
  EXPECT_TRUE(e->RulesInitialized);
  EXPECT_FALSE(journalLeft());
  // The book is now the library's own: nothing to save, nothing changed.
  auto status = svc->ChangeStatus();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->empty());
}

// A branch whose files were removed from disk counts as free; its head is
// kept under a backup ref before the branch takes the server's head.
TEST_F(Bring, AnEarlierLocalHeadIsKeptAsABackup) {
  const std::string head = shelf.publish("Book", kBook);
  fetch("Book");
  lib.write("Book/mine.md", "local work");
  auto [made, st] = svc->CreateVersion("Book", "");
  ASSERT_TRUE(st) << st.error().message();
  const std::string mine = made.Versions.back().Hash;
  fs::remove_all(lib.path("Book"));

  auto got = bring("Book");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(refAt(lib.git(), branchOf("Book")), head);
  auto backups = git(lib.git(), "for-each-ref --format='%(objectname)' refs/quorvel/backup/" + *refName("Book") + "/");
  EXPECT_EQ(backups, mine);
  EXPECT_EQ(filesUnder(lib.root()), (BookFiles{{"Book/a.md", "one"}, {"Book/sub/b.md", "two"}}));
}

TEST_F(Bring, AnEmptyFolderIsFilledInPlace) {
  shelf.publish("Book", kBook);
  shelf.publish("note.md", {{"", "a single file"}});
  fetch("Book");
  fetch("note.md");
  fs::create_directories(lib.path("Book"));
  auto got = bring("Book");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->target, "Book");
  EXPECT_EQ(lib.read("Book/sub/b.md"), "two");

  // A file version where an empty folder stands: the shape check refuses
  // and nothing is written, the folder stays, no branch, no journal.
  fs::create_directories(lib.path("note.md"));
  auto refused = bring("note.md");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kNewerElsewhere)) << refused.error().message();
  EXPECT_TRUE(fs::is_directory(lib.path("note.md")));
  EXPECT_TRUE(fs::is_empty(lib.path("note.md")));
  EXPECT_EQ(refAt(lib.git(), branchOf("note.md")), "");
  EXPECT_FALSE(journalLeft());

  // Where nothing stands, the single file arrives; a file is never watched.
  fs::remove(lib.path("note.md"));
  got = bring("note.md");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(lib.read("note.md"), "a single file");
  EXPECT_EQ(watched("note.md"), nullptr);
}

TEST_F(Bring, ATakenPathGetsASiblingWithItsOwnHistory) {
  shelf.publish("Book", {{"a.md", "first"}});
  const std::string head = shelf.publish("Book", kBook);
  fetch("Book");
  lib.write("Book/own.md", "the user's own book");
  const auto before = filesUnder(lib.root());

  auto got = bring("Book");
  ASSERT_TRUE(got) << got.error().message();
  const std::string sibling = got->target;
  EXPECT_TRUE(std::regex_match(sibling, std::regex(R"(Book \(с сервера \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\))")))
      << sibling;
  EXPECT_EQ(originalNameFor(sibling), "Book");
  // The user's files are untouched; the copy stands beside them.
  EXPECT_EQ(filesUnder(lib.root(), "Book"), before);
  EXPECT_EQ(filesUnder(lib.root(), sibling),
            (BookFiles{{sibling + "/a.md", "one"}, {sibling + "/sub/b.md", "two"}}));
  EXPECT_EQ(refAt(lib.git(), branchOf("Book")), "");
  // The sibling's own branch holds the replayed history, naming the
  // sibling; the head it answers with is the server's.
  EXPECT_EQ(got->head, head);
  const std::string replayed = refAt(lib.git(), branchOf(sibling));
  ASSERT_EQ(replayed.size(), 40u);
  EXPECT_NE(replayed, head);
  EXPECT_EQ(subjects(branchOf(sibling)).size(), 2u);
  auto m = commitMetadata(git(lib.git(), "log -1 --format=%B " + replayed));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Path, sibling);
  const WatchEntry* e = watched(sibling);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Ref, branchOf(sibling));

  // Once the path has versions here, a taken path is refused.
  ASSERT_TRUE(svc->CreateVersion("Book", "").second);
  auto refused = bring("Book");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kNewerElsewhere));
  EXPECT_NE(refused.error().message().find("already has versions here"), std::string::npos);
}

TEST_F(Bring, ANestedBookIsNotWatched) {
  const std::string head = shelf.publish("deep/inner", kBook);
  fetch("deep/inner");
  auto got = bring("deep/inner");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(lib.read("deep/inner/sub/b.md"), "two");
  EXPECT_EQ(refAt(lib.git(), branchOf("deep/inner")), head);
  EXPECT_TRUE(svc->Watched()->empty());
}

TEST_F(Bring, TheVersionsRulesAndLocalMarksBecomeTheEntrysRules) {
  Rules rules;
  rules.Exclude = {"drafts"};
  rules.MediaImages = true;
  shelf.publish("Book", {{"a.md", "one"}, {"drafts/x.md", "left out"}, {"pic.png", "image"}}, &rules);
  fetch("Book");
  ASSERT_TRUE(svc->SetMark("Book/private", true));

  auto got = bring("Book");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(filesUnder(lib.root()), (BookFiles{{"Book/a.md", "one"}}));
  const WatchEntry* e = watched("Book");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->RulesInitialized);
  EXPECT_TRUE(e->Rules.MediaImages);
  EXPECT_FALSE(e->Rules.MediaVideo);
  EXPECT_FALSE(e->Rules.PreCarve);
  EXPECT_EQ(e->Rules.Exclude, (std::vector<std::string>{"drafts", "private"}));
  EXPECT_TRUE(svc->Marks()->empty());
}

TEST_F(Bring, RefusalsBeforeAnythingIsWritten) {
  shelf.publish("Book", kBook);
  struct Case {
    std::string what, server, path;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"unknown server", "nowhere", "Book", &kNoSuchServer},
      {"not fetched yet", kShelf, "Book", &kNoVersionsYet},
      {"not on the server", kShelf, "Other", &kNoVersionsYet},
      {"the store itself", kShelf, ".git", nullptr},
      {"the root", kShelf, ".", nullptr},
  };
  for (const auto& c : cases) {
    auto got = svc->Materialise(Context::background(), c.server, c.path);
    ASSERT_FALSE(got) << c.what;
    if (c.kind) {
      EXPECT_TRUE(is(got.error(), *c.kind)) << c.what << ": " << got.error().message();
    }
  }
  EXPECT_EQ(filesUnder(lib.root()), BookFiles{});

  TempLibrary bare;
  auto none = Service::Open(bare.root());
  ASSERT_TRUE(none);
  auto got = (*none)->Materialise(Context::background(), kShelf, "Book");
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), kNoRepository));
  (void)(*none)->Close();
}

// Commits placed straight into the shelf's store with git itself: one
// without the application's trailers, and versions whose trees hold names
// that would leave the book.
struct ForeignCommits : Bring {
  std::string shelfGit() const { return shelf.shelf.git(); }
  std::string hashObject(const std::string& type, const std::string& bytes) {
    TempLibrary tmp;
    tmp.write("obj", bytes);
    return git(shelfGit(), "hash-object --literally -w -t " + type + " " + testing::shellQuote(tmp.path("obj")));
  }
  static std::string rawHash(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  // A tree from (mode, name, hash) entries, written without any check.
  std::string tree(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
    std::string bytes;
    for (const auto& [mode, name, hash] : entries) bytes += mode + " " + name + std::string(1, '\0') + rawHash(hash);
    return hashObject("tree", bytes);
  }
  void place(const std::string& book, const std::string& treeHash, const std::string& message) {
    TempLibrary tmp;
    tmp.write("msg", message);
    std::string commit = git(shelfGit(), "commit-tree " + treeHash + " -F " + testing::shellQuote(tmp.path("msg")));
    ASSERT_EQ(commit.size(), 40u) << commit;
    git(shelfGit(), "update-ref " + branchOf(book) + " " + commit);
  }
  std::string versionMessage(const std::string& book) {
    Metadata m;
    m.Version = kTrailerFormat;
    m.Kind = std::string(kKindManual);
    m.Path = book;
    m.PathKind = "dir";
    auto msg = m.encode("from a hostile server");
    EXPECT_TRUE(msg) << msg.error().message();
    return *msg;
  }
};

TEST_F(ForeignCommits, ACommitWithoutTrailersIsRefused) {
  std::string blob = hashObject("blob", "text");
  place("Book", tree({{"100644", "a.md", blob}}), "a plain commit\n");
  fetch("Book");
  auto got = bring("Book");
  ASSERT_FALSE(got);
  EXPECT_EQ(filesUnder(lib.root()), BookFiles{});
  EXPECT_EQ(refAt(lib.git(), branchOf("Book")), "");
  EXPECT_TRUE(svc->Watched()->empty());
  EXPECT_FALSE(journalLeft());
}

TEST_F(ForeignCommits, NamesThatLeaveTheBookWriteNothing) {
  const std::string config = lib.read(".git/config");
  std::string blob = hashObject("blob", "planted");
  std::string good = hashObject("blob", "fine");
  std::string configTree = tree({{"100644", "config", blob}});
  std::string hooks = tree({{"100755", "post-checkout", blob}});
  std::string hooksDir = tree({{"40000", "hooks", hooks}});
  const std::vector<std::pair<std::string, std::string>> trees = {
      {"a parent name", tree({{"100644", "..", blob}, {"100644", "a.md", good}})},
      {"the store's config", tree({{"40000", ".git", configTree}, {"100644", "a.md", good}})},
      {"the store in other letters", tree({{"40000", ".GIT", configTree}})},
      {"a nested store", tree({{"40000", "sub", tree({{"40000", ".git", hooksDir}})}})},
      {"a slash in a name", tree({{"100644", "../x", blob}})},
  };
  // Each tree is brought twice: into the free path, and into a sibling
  // beside a taken one.
  for (bool taken : {false, true}) {
    for (const auto& [what, t] : trees) {
      SCOPED_TRACE(what + (taken ? " beside a taken path" : ""));
      fs::remove_all(lib.path("Book"));
      if (taken) lib.write("Book/own.md", "mine");
      const auto before = filesUnder(outer.root());
      place("Book", t, versionMessage("Book"));
      fetch("Book");
      auto got = bring("Book");
      ASSERT_FALSE(got);
      EXPECT_EQ(filesUnder(outer.root()), before);
      EXPECT_EQ(lib.read(".git/config"), config);
      EXPECT_FALSE(fs::exists(lib.path(".git/hooks/post-checkout")));
      EXPECT_EQ(refAt(lib.git(), branchOf("Book")), "");
      EXPECT_FALSE(journalLeft());
    }
  }
}

// Attaching a folder with "fill_missing" brings in the books the library
// lacks and leaves the others alone.
TEST_F(Bring, AttachingFillsMissingBooks) {
  shelf.publish("Book", kBook);
  shelf.publish("Shared", {{"s.md", "theirs"}});
  lib.write("Shared/s.md", "ours");
  ASSERT_TRUE(svc->CreateVersion("Shared", "").second);
  const std::string shared = refAt(lib.git(), branchOf("Shared"));

  auto [r, st] = svc->AttachRemote(Context::background(), shelf.shelf.root(), "attached", "fill_missing");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.filled, std::vector<std::string>{"Book"});
  EXPECT_EQ(lib.read("Book/sub/b.md"), "two");
  EXPECT_EQ(lib.read("Shared/s.md"), "ours");
  EXPECT_EQ(refAt(lib.git(), branchOf("Shared")), shared);
  EXPECT_NE(watched("Book"), nullptr);
}

// A fetch from an attached folder does not copy what the store already
// holds: objects of a history pruned here, still on the folder, that no ref
// names yet. A housekeeping run while the fetch copies must leave them, or
// the fetched branch names versions whose files are gone.
Service* housekeepingSvc = nullptr;
std::thread* housekeepingRun = nullptr;
void housekeepAtCopy(std::string_view step) {
  if (step != "attach-fetch.copied") return;
  auto run = [] { (void)housekeepingSvc->Housekeeping(Context::background(), true); };
  // Where the fetch holds the store's writers off, the run waits its turn.
  if (housekeepingSvc->incomingMutex().try_lock()) {
    housekeepingSvc->incomingMutex().unlock();
    run();
  } else {
    housekeepingRun = new std::thread(run);
  }
}

TEST_F(Bring, AFetchFromAnAttachedFolderKeepsTheObjectsItFoundInTheStore) {
  shelf.publish("Book", {{"a.md", "first"}});
  shelf.publish("Book", kBook);
  // The book's whole history in a pack of the library's store that no ref
  // names, as a prune leaves it until the next housekeeping.
  int st = 0;
  git(lib.git(), "-c fetch.unpackLimit=1 fetch -q --no-tags " + shelf.shelf.root() + " '+refs/heads/*:refs/gone/*'",
      &st);
  ASSERT_EQ(st, 0);
  std::istringstream gone(git(lib.git(), "for-each-ref --format=%\\(refname\\) refs/gone"));
  for (std::string ref; std::getline(gone, ref);) git(lib.git(), "update-ref -d " + ref);
  ASSERT_EQ(git(lib.git(), "for-each-ref refs/gone"), "");

  housekeepingSvc = svc.get();
  setCrashHook(housekeepAtCopy);
  auto fetched = svc->attachFetch(Context::background(), kShelf, "Book");
  setCrashHook(nullptr);
  if (housekeepingRun) {
    housekeepingRun->join();
    delete housekeepingRun;
    housekeepingRun = nullptr;
  }
  ASSERT_TRUE(fetched) << fetched.error().message();
  git(lib.git(), "fsck --connectivity-only --no-dangling", &st);
  EXPECT_EQ(st, 0);
  auto got = bring("Book");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(lib.read("Book/sub/b.md"), "two");
}

}  // namespace
}  // namespace quorvel::versions
