// Readable copies in a folder server: what a push writes, what an unchanged
// push leaves alone, what vanished books lose and when, and where copies
// are never written.
#include "internal/versions/sync/foldercopy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>

#include "internal/library/locks.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/lockfile.h"
#include "tests/internal/servers/servers_fixture.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempLibrary;

// The library side (`lib`, `svc`) comes from the base fixture and `shelf` plays the folder server.
// The helpers split a push into its steps: `saveBook` makes a version, `push` moves the branch
// with git, and `copy` runs the readable copy alone. A test can therefore change the folder or the
// store between two steps and see what the copy step does about it.
struct FolderCopy : testing::ServersFixture {
  TempLibrary shelf;  // the folder server's folder
  std::string store() const { return shelf.root() + "/.git"; }

  void SetUp() override {
    ServersFixture::SetUp();
    svc->setPathLocks(library::NewLocks());
    ASSERT_TRUE(save(false, "shelf", shelf.root()));
  }

  // The book's folder is emptied first, so the new version holds exactly `files`: a name left out
  // of the map counts as deleted. The hash given back is what callers pass to `copy` as the head
  // they sent, or an empty string when no version came out.
  std::string saveBook(const std::string& book, const std::map<std::string, std::string>& files) {
    std::error_code ec;
    fs::remove_all(lib.path(book), ec);
    for (const auto& [rel, text] : files) lib.write(book + "/" + rel, text);
    auto [r, st] = svc->CreateVersion(book, "");
    EXPECT_TRUE(st) << st.error().message();
    return r.Versions.empty() ? "" : r.Versions.back().Hash;
  }
  std::string branch(const std::string& book) const { return std::string(kBranchRefPrefix) + *refName(book); }
  // Pushes with git itself, the way the transfer would leave the folder.
  void push(const std::string& book) {
    int st = 0;
    // The refspec has no leading plus, so git refuses anything but a fast-forward and the status
    // check below stops the test. Only the store changes here; the readable files wait for `copy`.
    auto out = git(lib.git(), "push -q " + testing::shellQuote(store()) + " " + branch(book) + ":" + branch(book), &st);
    ASSERT_EQ(st, 0) << out;
  }
  // Only the ref goes. The readable files and the ledger entry stay, which is exactly how a
  // vanished book looks to the next copy.
  void dropOnServer(const std::string& book) {
    int st = 0;
    auto out = git(store(), "update-ref -d " + branch(book), &st);
    ASSERT_EQ(st, 0) << out;
  }
  // The branch list is read from the store at the moment of the call, so this has to run after the
  // `push` or `dropOnServer` a test wants seen. `Listed` says that the list is complete; without
  // it no book may count as vanished.
  FolderCopyInput input(const std::map<std::string, std::string>& sent) {
    FolderCopyInput in;
    in.RemoteName = "shelf";
    in.Sent = sent;
    auto repo = openAttached(shelf.root());
    EXPECT_TRUE(repo);
    auto branches = folderAdvertisedBranches(**repo);
    EXPECT_TRUE(branches);
    in.Advertised = *branches;
    in.Prefix = kDefaultPrefix;
    in.Listed = true;
    return in;
  }
  Result<FolderCopyResult> copy(const std::map<std::string, std::string>& sent) {
    return svc->mirrorFolderCopy(Context::background(), input(sent));
  }
  struct Seen {
    ino_t ino;
    struct timespec mtime;
  };
  Seen seen(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(shelf.path(rel).c_str(), &st), 0) << rel;
    return {st.st_ino, st.st_mtim};
  }
};

TEST_F(FolderCopy, PushWritesCopiesAndUnchangedPushWritesNothing) {
  auto v1 = saveBook("book", {{"a.md", "one"}, {"sub/b.md", "two"}});
  push("book");
  auto r = copy({{"book", v1}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->pending);
  EXPECT_EQ(shelf.read("book/a.md"), "one");
  EXPECT_EQ(shelf.read("book/sub/b.md"), "two");
  auto ledger = loadFolderManifest(store());
  // The ledger lives in the store and records, for each book, the head copied and the files
  // written. Later copies are compared with it.
  ASSERT_EQ(ledger.format, 1);
  ASSERT_TRUE(ledger.paths.contains("book"));
  EXPECT_EQ(ledger.paths["book"].head, v1);
  EXPECT_EQ(ledger.paths["book"].files.size(), 2u);

  // The same push again: no file is replaced (a write would give a new
  // inode, since files are written through a rename).
  auto before = seen("book/a.md"), beforeB = seen("book/sub/b.md");
  ASSERT_TRUE(copy({{"book", v1}}));
  EXPECT_EQ(seen("book/a.md").ino, before.ino);
  EXPECT_EQ(seen("book/sub/b.md").ino, beforeB.ino);

  // A file that left the book goes; files put into the copy by hand, or
  // edited there after the copy was written, stay.
  shelf.write("book/hand.md", "mine");
  // Against the first version this drops `sub/b.md`, adds `c.md` and leaves `a.md` with the same
  // text. The inode check on `a.md` below thus shows that a new head alone does not rewrite a file
  // whose content is the same.
  auto v2 = saveBook("book", {{"a.md", "one"}, {"c.md", "three"}});
  push("book");
  ASSERT_TRUE(copy({{"book", v2}}));
  EXPECT_FALSE(shelf.exists("book/sub/b.md"));
  EXPECT_EQ(shelf.read("book/c.md"), "three");
  EXPECT_EQ(shelf.read("book/hand.md"), "mine");
  EXPECT_EQ(seen("book/a.md").ino, before.ino);

  shelf.write("book/c.md", "edited in the folder");
  auto v3 = saveBook("book", {{"a.md", "one"}});
  push("book");
  ASSERT_TRUE(copy({{"book", v3}}));
  EXPECT_EQ(shelf.read("book/c.md"), "edited in the folder");
  // The edited file stays on disk but leaves the ledger, so it no longer counts as something the
  // copy wrote.
  EXPECT_FALSE(loadFolderManifest(store()).paths["book"].files.contains("c.md"));
}

TEST_F(FolderCopy, VanishedBooksGoOnlyWhenSomethingLivesOrAfterTheAnswer) {
  auto book = saveBook("book", {{"a.md", "one"}});
  auto other = saveBook("other", {{"o.md", "other"}});
  push("book");
  push("other");
  ASSERT_TRUE(copy({{"book", book}, {"other", other}}));
  shelf.write("other/hand.md", "mine");

  // One book vanishes while another lives: its copy goes without asking,
  // except the file put there by hand.
  dropOnServer("other");
  // The ledger knows `book` and `other`, and the store now lists only `book`. One known book still
  // living is enough to treat the loss of the other as deliberate.
  auto r = copy({{"book", book}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->pending);
  EXPECT_FALSE(shelf.exists("other/o.md"));
  EXPECT_EQ(shelf.read("other/hand.md"), "mine");
  // The entry goes even though `hand.md` keeps the folder itself on disk.
  EXPECT_FALSE(loadFolderManifest(store()).paths.contains("other"));

  // Every known book vanishes (the store emptied) and a new one is pushed:
  // nothing is removed, the question is asked.
  dropOnServer("book");
  auto third = saveBook("third", {{"t.md", "t"}});
  push("third");
  // `third` is alive but was not in the ledger before this push, so it does not count as a known
  // survivor. The only known book left is `book`, and it is gone, hence the question.
  r = copy({{"third", third}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->pending);
  EXPECT_EQ(r->paths, std::vector<std::string>{"book"});
  EXPECT_EQ(shelf.read("book/a.md"), "one");
  auto state = svc->folderWipeState("shelf");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->pending);
  auto rows = svc->FolderWipeStates();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(dumpJSON(folderWipeRowToJSON(rows[0])), R"({"remote":"shelf","pending":true,"paths":["book"]})");

  // A later copy keeps the question and still removes nothing.
  r = copy({{"third", third}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->pending);
  EXPECT_TRUE(shelf.exists("book/a.md"));

  // The last argument means keep: false lets the copies go, true, as in the next test, leaves them
  // in place. With nothing put there by hand, the emptied `book` folder is removed as well.
  ASSERT_TRUE(svc->answerFolderWipe(Context::background(), "shelf", false));
  EXPECT_FALSE(shelf.exists("book/a.md"));
  EXPECT_FALSE(shelf.exists("book"));
  EXPECT_EQ(shelf.read("third/t.md"), "t");
  auto ledger = loadFolderManifest(store());
  EXPECT_FALSE(ledger.pendingWipe);
  EXPECT_FALSE(ledger.paths.contains("book"));
  EXPECT_FALSE(svc->folderWipeState("shelf")->pending);
}

TEST_F(FolderCopy, KeepingDeclinesUntilTheBookComesBack) {
  auto book = saveBook("book", {{"a.md", "one"}});
  push("book");
  ASSERT_TRUE(copy({{"book", book}}));
  dropOnServer("book");
  // Nothing is sent, yet the copy still compares the ledger with the store: `book` is known, no
  // branch is left, so the question is raised without any new version.
  auto r = copy({});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->pending);

  ASSERT_TRUE(svc->answerFolderWipe(Context::background(), "shelf", true));
  auto ledger = loadFolderManifest(store());
  // Keeping moves the book from the open question to the declined list. That list is what stops
  // the next copy, with the store just as empty, from asking again.
  EXPECT_EQ(ledger.wipeDeclined, std::vector<std::string>{"book"});
  EXPECT_FALSE(ledger.pendingWipe);
  r = copy({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->pending);
  EXPECT_EQ(shelf.read("book/a.md"), "one");

  // The library never lost its branch, so the same head goes up again. The copy that sees the book
  // listed once more clears the earlier refusal.
  push("book");
  ASSERT_TRUE(copy({{"book", book}}));
  EXPECT_TRUE(loadFolderManifest(store()).wipeDeclined.empty());
  // An answer without a question changes nothing.
  EXPECT_TRUE(svc->answerFolderWipe(Context::background(), "shelf", false));
  EXPECT_EQ(shelf.read("book/a.md"), "one");
}

TEST_F(FolderCopy, ALinkInAVanishedBooksPlaceIsLeftAndReported) {
  auto book = saveBook("book", {{"a.md", "one"}});
  auto other = saveBook("other", {{"o.md", "o"}});
  push("book");
  push("other");
  ASSERT_TRUE(copy({{"book", book}, {"other", other}}));
  TempLibrary outside;
  // The outside file has the same name as the one the ledger lists for `other`. A removal that
  // followed the link would find `o.md` and delete a file that the copy never wrote.
  outside.write("o.md", "not ours");
  fs::remove_all(shelf.path("other"));
  fs::create_directory_symlink(outside.root(), shelf.path("other"));
  dropOnServer("book");
  dropOnServer("other");
  auto r = copy({});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->pending);
  // The answer is carried out book by book: `book` goes, `other` is refused and named in the
  // error. The question then stays open for `other` alone, so the part already done is not asked
  // about again.
  auto st = svc->answerFolderWipe(Context::background(), "shelf", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kFolderCopyStale));
  EXPECT_NE(st.error().message().find("refused part of the answer (other)"), std::string::npos) << st.error().message();
  EXPECT_FALSE(shelf.exists("book/a.md"));
  EXPECT_EQ(outside.read("o.md"), "not ours");
  EXPECT_EQ(loadFolderManifest(store()).pendingWipe->paths, std::vector<std::string>{"other"});
}

TEST_F(FolderCopy, ALockHeldByAnotherProcessLeavesTheCopyStale) {
  auto book = saveBook("book", {{"a.md", "one"}});
  push("book");
  // Two pipes keep the processes in step: `fromChild` reports that the lock was tried, and
  // `toChild` holds the child, and with it the lock, until the parent writes a byte.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends 'n' when it could not take the lock, so the parent stops instead of testing
  // against a free one. `held` has to stay in scope across the blocking read. The child leaves
  // through `_exit`, which runs no destructors, so it cannot clean up the temporary folders that
  // the parent still uses.
  if (pid == 0) {
    auto held = tryLockFile(store() + "/" + kMirrorLockName);
    char c = held ? 'y' : 'n';
    (void)!::write(fromChild[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // The three results are collected while the lock is held and checked only after the child has
  // been released and reaped. A failed ASSERT returns from the test at once, and in this stretch
  // it would leave the child waiting: it holds a write end of `toChild` itself, so it would never
  // see end of file.
  auto in = input({{"book", book}});
  auto direct = svc->mirrorFolderCopy(Context::background(), in);
  auto outcome = svc->folderCopyAfterPush(Context::background(), in);
  auto answer = svc->answerFolderWipe(Context::background(), "shelf", false);
  (void)!::write(toChild[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);

  ASSERT_FALSE(direct);
  EXPECT_TRUE(is(direct.error(), kFolderCopyStale));
  EXPECT_NE(direct.error().message().find("another process is writing the copy of"), std::string::npos);
  // The same condition shows in two ways: `mirrorFolderCopy` fails with the stale error, while
  // `folderCopyAfterPush` gives back an outcome with a flag, and no question to ask.
  EXPECT_TRUE(outcome.stale);
  EXPECT_FALSE(outcome.wipeAsk);
  EXPECT_FALSE(shelf.exists("book"));
  // Without a question the answer does not even need the folder.
  EXPECT_TRUE(answer || is(answer.error(), kFolderCopyStale));

  // Once the other process is gone the next push catches up.
  auto after = svc->folderCopyAfterPush(Context::background(), in);
  EXPECT_FALSE(after.stale);
  EXPECT_EQ(shelf.read("book/a.md"), "one");
}

TEST_F(FolderCopy, TheStoreItselfIsNeverACopyRoot) {
  // A server whose address names the store folder (`.git`) itself.
  ASSERT_TRUE(save(false, "raw", store()));
  auto book = saveBook("book", {{"a.md", "one"}});
  push("book");
  // `input` reads the store through `shelf`, and both server names lead to that same store, so
  // only the name has to be changed. With `.git` as the copy's root, the book would otherwise land
  // in `.git/book`.
  auto in = input({{"book", book}});
  in.RemoteName = "raw";
  auto r = svc->mirrorFolderCopy(Context::background(), in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kFolderCopyStale));
  EXPECT_NE(r.error().message().find("is the version store itself"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(store() + "/book"));
  EXPECT_FALSE(fs::exists(store() + "/" + kMirrorLedgerName));
}

TEST_F(FolderCopy, OwnershipAndMissingFolders) {
  // As the checks below show, 1 is a managed folder that is there, 0 is an unknown server or a
  // store without the marker, and 2 is a managed folder that is gone.
  EXPECT_EQ(svc->folderOwnership("shelf"), 1);
  EXPECT_EQ(svc->folderOwnership("nothing"), 0);
  // A store without the marker is not ours.
  fs::remove(store() + "/" + kServerMarkerName);
  EXPECT_EQ(svc->folderOwnership("shelf"), 0);
  // A folder that is not ours is no error: the copy succeeds and writes nothing, not even a
  // ledger.
  auto r = copy({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(store() + "/" + kMirrorLedgerName));
  // A managed folder that is gone cannot be reached.
  fs::remove_all(shelf.root());
  EXPECT_EQ(svc->folderOwnership("shelf"), 2);
  // The input is filled in by hand because `input` opens the store, which no longer exists.
  r = svc->mirrorFolderCopy(Context::background(), FolderCopyInput{"shelf", {}, {}, kDefaultPrefix, true, false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot be reached"), std::string::npos);
  auto rows = svc->FolderWipeStates();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(dumpJSON(folderWipeRowToJSON(rows[0])), R"({"remote":"shelf","pending":false,"paths":[]})");
  fs::create_directories(shelf.root());  // for the fixture's clean-up
}

TEST_F(FolderCopy, HousekeepingPacksFolderStores) {
  saveBook("book", {{"a.md", "one"}});
  push("book");
  // Git's listing begins with the number of loose objects, so a match at position 0 would mean
  // there are none. The push has to leave some, or the packing below would prove nothing.
  ASSERT_NE(git(store(), "count-objects -v").find("count: 0\n"), 0u);
  ASSERT_TRUE(svc->Housekeeping(Context::background(), true));
  auto counts = git(store(), "count-objects -v");
  EXPECT_NE(counts.find("count: 0\n"), std::string::npos) << counts;
  EXPECT_NE(counts.find("packs: 1\n"), std::string::npos) << counts;
  int st = 0;
  // Packing must not lose anything the branch needs: `fsck` starts from the branch and exits with
  // an error if an object it reaches is missing or broken.
  git(store(), "fsck --no-progress " + branch("book"), &st);
  EXPECT_EQ(st, 0);
}

TEST(FolderCopyRules, LedgerReadsAndVerification) {
  TempLibrary dir;
  struct Case {
    const char* what;
    std::string text;
    bool empty;
  } cases[] = {
      {"missing", "", true},
      {"not JSON", "{", true},
      {"another format", R"({"format":2,"paths":{"a":{"head":"x"}}})", true},
      {"format 1", R"({"format":1,"paths":{"a":{"head":"x"}},"unknown":3})", false},
  };
  // The cases share one file and their order matters: "missing" comes first, while nothing has
  // been written, and each later text replaces the one before. Broken JSON and a foreign format
  // read as an empty ledger, while an unknown member in format 1 is ignored.
  for (const auto& c : cases) {
    if (!c.text.empty()) dir.write(std::string(".git/") + kMirrorLedgerName, c.text);
    auto m = loadFolderManifest(dir.git());
    EXPECT_EQ(m.paths.empty(), c.empty) << c.what;
  }
  FolderManifest m;
  m.paths["a"].head = std::string(40, 'a');
  // The time has digits down to the last nanosecond, so a ledger that rounded it to microseconds
  // or seconds would fail the comparison after reading back.
  m.paths["a"].files["f.md"] = {std::string(40, 'b'), 3, TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789))};
  m.wipeDeclined = {"z"};
  ASSERT_TRUE(saveFolderManifest(dir.git(), m));
  auto back = loadFolderManifest(dir.git());
  EXPECT_EQ(back.paths["a"].files["f.md"].mtime, m.paths["a"].files["f.md"].mtime);
  EXPECT_EQ(encodeFolderManifest(back), encodeFolderManifest(m));
  EXPECT_EQ(encodeFolderManifest(m).rfind(R"({"format":1,"paths":)", 0), 0u);

  // The limit itself already counts as large enough, and one below it does not. The ending is
  // matched without regard to letter case and only on the file's own name, so a folder called
  // `a.mp4` does not make `notes` a video.
  EXPECT_FALSE(folderShouldVerify("a/clip.mp4", kFolderVerifyThreshold - 1));
  EXPECT_TRUE(folderShouldVerify("a/clip.MP4", kFolderVerifyThreshold));
  EXPECT_FALSE(folderShouldVerify("a.mp4/notes", kFolderVerifyThreshold));
}

TEST(FolderCopyRules, VanishedBooksAndTheirRelatives) {
  FolderManifest m;
  for (const char* b : {"A", "A/inner", "B", "C"}) m.paths[b].head = "x";
  FolderCopyInput in;
  in.Prefix = kDefaultPrefix;
  in.Listed = true;
  auto onServer = [&](const std::string& b) { in.Advertised["refs/heads/quorvel/" + *refName(b)] = "h"; };
  onServer("A/inner");
  onServer("C");
  // A vanished with a living nested book; B vanished whole.
  auto [whole, around] = folderVanishedPaths(m, {}, in);
  EXPECT_EQ(whole, std::vector<std::string>{"B"});
  EXPECT_EQ(around, std::vector<std::string>{"A"});
  // The result is given relative to the book asked about, so `A/inner` comes back as `inner`, and
  // `B`, which lies outside `A`, is not in it.
  EXPECT_EQ(folderCopyProtected(m, {"A", "A/inner", "B"}, "A"), (std::set<std::string>{"inner"}));
  // A living enclosing book keeps a vanished nested one (letter case aside).
  in.Advertised.clear();
  // Now only `a` is listed. It matches `A`, which therefore lives, and `A/inner` is kept by the
  // book around it. `B` and `C` have no such cover and vanish whole.
  onServer("a");
  std::tie(whole, around) = folderVanishedPaths(m, {}, in);
  EXPECT_EQ(whole, (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(around.empty());
  EXPECT_EQ(dropUnderLivingAncestors(m, {"A/inner", "B"}, in), std::vector<std::string>{"B"});
  // Without a full listing nothing vanished.
  in.Listed = false;
  // The list still lacks `B` and `C`, but a partial list cannot prove that a branch is gone.
  std::tie(whole, around) = folderVanishedPaths(m, {}, in);
  EXPECT_TRUE(whole.empty() && around.empty());
}

TEST(FolderAddresses, HomeFolderIsExpandedOrRefused) {
  TempLibrary home;
  // HOME belongs to the whole process, so it is put back straight after the three calls and before
  // the first ASSERT, which could leave the test early and pass the changed value on to later
  // tests.
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.root().c_str(), 1);
  fs::create_directories(home.path("shelf"));
  auto expanded = expandHomeFolder("~/shelf");
  auto refused = expandHomeFolder("~someone/shelf");
  auto prepared = ensureEmptyServerFolder("~/shelf");
  ::setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(*expanded, home.path("shelf"));
  EXPECT_FALSE(refused);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_TRUE(fs::exists(home.path("shelf/.git/") + kServerMarkerName));
  // A path used without expansion would have made a folder literally named `~` in the working
  // directory.
  EXPECT_FALSE(fs::exists("~"));
}

TEST_F(FolderCopy, TemporaryFilesOfAKilledCopyGoAtTheNextCopyUnlessYoungOrNotCopies) {
  auto v1 = saveBook("book", {{"a.md", "one"}, {"sub/b.md", "two"}});
  push("book");
  ASSERT_TRUE(copy({{"book", v1}}));
  TempLibrary outside;
  outside.write(".quorvel-tmp-9", "not in the folder");
  outside.age(".quorvel-tmp-9", 3600);
  ASSERT_EQ(::symlink(outside.root().c_str(), shelf.path("linked").c_str()), 0);
  struct Case {
    std::string file;  // in the folder server's folder
    bool old;          // left long before this copy
    bool removed;
  } cases[] = {
      // A kill while the copy wrote the book's files or its ledger.
      {"book/.quorvel-tmp-1", true, true},
      {"book/sub/.quorvel-tmp-2", true, true},
      {".quorvel-tmp-3", true, true},
      {".git/.quorvel-tmp-4", true, true},
      // Written a moment ago: maybe another machine's copy at work.
      {"book/.quorvel-tmp-5", false, false},
      {".git/.quorvel-tmp-6", false, false},
      // Not the copy's: inside the store, in a store being made, a file
      // that only looks like one, and behind a link.
      {".git/refs/.quorvel-tmp-7", true, false},
      {".quorvel-init-1/.quorvel-tmp-8", true, false},
      {"book/quorvel-tmp-10", true, false},
      {"linked/.quorvel-tmp-9", true, false},
  };
  for (const auto& c : cases) {
    // This file was already made in `outside` and is reached through the link, so it is not
    // written again here. The last check looks at it through the same link.
    if (c.file.starts_with("linked/")) continue;
    shelf.write(c.file, "half a chapter");
    if (c.old) shelf.age(c.file, 3600);
  }

  // Only `a.md` changes, yet the old temporary file in `book/sub` has to go too: the clean-up is
  // not limited to folders where this copy writes something.
  auto v2 = saveBook("book", {{"a.md", "one more"}, {"sub/b.md", "two"}});
  push("book");
  auto r = copy({{"book", v2}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(shelf.read("book/a.md"), "one more");
  for (const auto& c : cases) EXPECT_EQ(shelf.exists(c.file), !c.removed) << c.file;
}

}  // namespace
}  // namespace quorvel::versions
