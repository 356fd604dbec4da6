// A push to a folder server writes the server's store itself: what it writes
// must be a store the git command reads and checks as sound, and a server
// ref that moved after the push looked at it is never overwritten.
#include "internal/versions/sync/folderpush.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "internal/versions/errors.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/sync/transport.h"
#include "tests/internal/versions/bring_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/process.h"

namespace quorvel::versions {
namespace {

using testing::git;
using testing::runCommand;
using testing::TempLibrary;

namespace fs = std::filesystem;

// A library with a folder server ("shelf") whose store the test reads.
struct Pusher {
  TempLibrary lib, shelf;
  std::shared_ptr<Service> svc;
  Pusher() {
    auto s = Service::Open(lib.root());
    EXPECT_TRUE(s) << s.error().message();
    svc = *s;
    testing::addShelf(*svc, shelf.root());
  }
  ~Pusher() { (void)svc->Close(); }

  std::string version(const std::string& book) {
    auto [made, st] = svc->CreateVersion(book, "");
    EXPECT_TRUE(st) << st.error().message();
    return testing::git(lib.git(), "rev-parse " + testing::branchOf(book));
  }
  Status push(const std::string& book) { return svc->pushPaths(Context::background(), testing::kShelf, {book}, false).second; }
  std::string serverRef(const std::string& book) {
    return testing::refAt(shelf.git(), "refs/heads/" + std::string(kDefaultPrefix) + *refName(book));
  }
};

std::string text(unsigned seed, size_t size) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += "слово" + std::to_string(rng() % 1000) + (rng() % 9 ? " " : ".\n");
  return s;
}

std::vector<std::string> namesIn(const std::string& dir, const std::string& ext = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (ext.empty() || e.path().extension() == ext) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FolderPush, LeavesAStoreTheGitCommandReadsAndChecksAsSound) {
  struct Case {
    const char* name;
    int chapters;
    size_t bigFile;      // bytes of one more file, 0 for none
    bool packedLocally;  // the library's history packed by the git command first
    bool secondPush;     // a second version pushed on top of the first
    bool otherBook;      // the library holds a book that is not pushed
  } cases[] = {
      {"loose objects into a new pack", 40, 0, false, false, false},
      {"the library's pack copied as it is", 40, 0, true, false, false},
      {"a pack that also holds a book not pushed stays home", 40, 0, true, false, true},
      {"only what the server lacks, on top of its history", 40, 0, false, true, false},
      {"a file too large to hold, streamed whole", 3, 5u << 20, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pusher p;
    for (int i = 0; i < c.chapters; ++i) p.lib.write("book/ch" + std::to_string(i) + ".md", text(i, 6000));
    if (c.bigFile) {
      std::string big(c.bigFile, '\0');
      std::mt19937 rng(5);
      for (auto& ch : big) ch = static_cast<char>(rng());
      p.lib.write("book/cover.bin", big);
    }
    std::string head = p.version("book");
    std::string secret;
    if (c.otherBook) {
      p.lib.write("diary/day.md", "Не для сервера.\n");
      p.version("diary");
      secret = git(p.lib.git(), "rev-parse " + testing::branchOf("diary") + ":day.md");
    }
    std::vector<std::string> localPacks;
    if (c.packedLocally) {
      runCommand("git --git-dir=" + p.lib.git() + " repack -adq");
      localPacks = namesIn(p.lib.git() + "/objects/pack", ".pack");
      ASSERT_EQ(localPacks.size(), 1u);
    }
    ASSERT_TRUE(p.push("book"));
    if (c.secondPush) {
      p.lib.write("book/ch3.md", "Третья глава заново.\n");
      p.lib.write("book/new.md", "Новая глава.\n");
      head = p.version("book");
      auto before = namesIn(p.shelf.git() + "/objects/pack", ".idx");
      ASSERT_TRUE(p.push("book"));
      // The pack with the new version holds that version only: its commit,
      // the changed tree and the two files.
      int withHead = 0;
      for (const auto& idx : namesIn(p.shelf.git() + "/objects/pack", ".idx")) {
        if (std::find(before.begin(), before.end(), idx) != before.end()) continue;
        auto listed = runCommand("git verify-pack -v " + p.shelf.git() + "/objects/pack/" + idx +
                                 " | grep ' blob \\| tree \\| commit ' | cut -d' ' -f1");
        if (listed.find(head) == std::string::npos) continue;  // the catalogue's
        ++withHead;
        EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4) << listed;
      }
      EXPECT_EQ(withHead, 1);
    }
    const std::string store = p.shelf.git();
    EXPECT_EQ(p.serverRef("book"), head);
    EXPECT_EQ(runCommand("git --git-dir=" + store + " fsck --full --strict --no-dangling && echo ok"), "ok\n");
    // Nothing loose and no temporary left behind: every object is in a pack
    // with its index.
    EXPECT_EQ(runCommand("git --git-dir=" + store + " count-objects | cut -d' ' -f1"), "0\n");
    for (const auto& name : namesIn(store + "/objects/pack"))
      EXPECT_TRUE(name.ends_with(".pack") || name.ends_with(".idx")) << name;
    // The library's own pack, under its own name (the other is the
    // catalogue's).
    if (c.packedLocally) {
      auto packs = namesIn(store + "/objects/pack", ".pack");
      EXPECT_EQ(std::find(packs.begin(), packs.end(), localPacks[0]) != packs.end(), !c.otherBook)
          << ::testing::PrintToString(packs);
    }
    if (c.otherBook) {
      int st = 0;
      git(store, "cat-file -e " + secret, &st);
      EXPECT_NE(st, 0) << "the book not pushed reached the server";
    }
    // The git command clones the folder and finds every file as written.
    TempLibrary clone;
    runCommand("git clone -q -b " + std::string(kDefaultPrefix) + *refName("book") + " " + store + " " +
               clone.path("c"));
    for (int i = 0; i < c.chapters; ++i) {
      std::string rel = "ch" + std::to_string(i) + ".md";
      EXPECT_EQ(clone.read("c/" + rel), p.lib.read("book/" + rel)) << rel;
    }
    if (c.bigFile) EXPECT_EQ(clone.read("c/cover.bin"), p.lib.read("book/cover.bin"));
    // The library's main branch went along to the empty server.
    EXPECT_EQ(testing::refAt(store, "refs/heads/main"), testing::refAt(p.lib.git(), "refs/heads/main"));
  }
}

TEST(FolderPush, ARefThatMovedMeanwhileIsNeverOverwritten) {
  Pusher p;
  p.lib.write("book/ch.md", "Первая.\n");
  std::string first = p.version("book");
  ASSERT_TRUE(p.push("book"));
  p.lib.write("book/ch.md", "Вторая.\n");
  std::string second = p.version("book");
  p.lib.write("other/ch.md", "Другая.\n");
  std::string otherHead = p.version("other");
  const std::string store = p.shelf.git();
  const std::string bookRef = "refs/heads/" + std::string(kDefaultPrefix) + *refName("book");
  const std::string otherRef = "refs/heads/" + std::string(kDefaultPrefix) + *refName("other");
  const std::string mainRef = "refs/heads/main";
  // Another writer's version of the book, on the server only.
  std::string theirs = runCommand("git -c user.name=t -c user.email=t@t --git-dir=" + store + " commit-tree -p " + first + " -m theirs " + first +
                                  "^{tree}");
  theirs.pop_back();
  auto h = [](const std::string& hex) { return *Hash::fromHex(hex); };
  auto repo = p.svc->Repository();
  ASSERT_TRUE(repo);

  struct Case {
    const char* name;
    bool otherWriterFirst;  // the book's ref moves while the push waits for the lock
    std::vector<FolderRefUpdate> updates;
    bool refused;
    std::string book, other;  // the server's refs afterwards
  } cases[] = {
      {"as expected: both refs set", false,
       {{bookRef, h(second), h(first), false}, {otherRef, h(otherHead), Hash{}, false}}, false, second, otherHead},
      {"the book moved before the push looked", false,
       {{bookRef, h(second), h(theirs), false}, {otherRef, h(otherHead), Hash{}, false}}, true, first, ""},
      {"the book moved while the push waited for the lock", true,
       {{otherRef, h(otherHead), Hash{}, false}, {bookRef, h(second), h(first), false}}, true, theirs, ""},
      {"a ref pushed only when absent is left alone", false,
       {{bookRef, h(second), h(first), false}, {mainRef, h(otherHead), Hash{}, true}}, false, second, ""},
  };
  const std::string mainBefore = testing::refAt(store, mainRef);
  ASSERT_FALSE(mainBefore.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runCommand("git --git-dir=" + store + " update-ref " + bookRef + " " + first);
    runCommand("git --git-dir=" + store + " update-ref -d " + otherRef);
    std::optional<Status> done;
    if (c.otherWriterFirst) {
      auto held = tryLockFile(store + "/" + kFolderPushLockName);
      ASSERT_TRUE(held) << held.error().message();
      std::thread pusher([&] { done = pushToFolderStore(*repo, store, c.updates); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      runCommand("git --git-dir=" + store + " update-ref " + bookRef + " " + theirs);
      ASSERT_TRUE(held->release());
      pusher.join();
    } else {
      done = pushToFolderStore(*repo, store, c.updates);
    }
    ASSERT_TRUE(done.has_value());
    if (c.refused) {
      ASSERT_FALSE(*done);
      EXPECT_TRUE(is(done->error(), kNewerElsewhere)) << done->error().message();
    } else {
      EXPECT_TRUE(*done) << done->error().message();
    }
    EXPECT_EQ(testing::refAt(store, bookRef), c.book);
    EXPECT_EQ(testing::refAt(store, otherRef), c.other);
    EXPECT_EQ(testing::refAt(store, mainRef), mainBefore);
    EXPECT_EQ(runCommand("git --git-dir=" + store + " fsck --full --no-dangling && echo ok"), "ok\n");
  }

  // Through the service: a server that holds a version the library never
  // saw refuses the push and keeps its version.
  runCommand("git --git-dir=" + store + " update-ref " + bookRef + " " + theirs);
  auto st = p.push("book");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kNewerElsewhere)) << st.error().message();
  EXPECT_EQ(testing::refAt(store, bookRef), theirs);
}

TEST(FolderPush, WhatAKilledWriterLeftInTheStoreGoesAtTheNextPushUnlessItIsYoung) {
  Pusher p;
  p.lib.write("book/ch.md", "Первая.\n");
  p.version("book");
  ASSERT_TRUE(p.push("book"));
  const std::string store = p.shelf.git();
  const std::string bookRef = "refs/heads/" + std::string(kDefaultPrefix) + *refName("book");
  const std::string fake = "pack-" + std::string(40, 'a'), fakeYoung = "pack-" + std::string(40, 'b');
  struct Case {
    std::string file;  // in the store
    bool old;          // left long before this push
  } cases[] = {
      // A kill while the server's refs were set: this one alone refuses
      // every later push of the book.
      {bookRef + ".lock", true},
      // ... while the catalogue was published.
      {"refs/heads/" + std::string(kDefaultPrefix) + "index.lock", true},
      {"packed-refs.lock", true},
      {"config.lock", true},
      {"HEAD.lock", true},
      // A kill while a pack was written, or between its two names.
      {"objects/pack/tmp_quorvel_pack_x1", true},
      {"objects/pack/tmp_quorvel_idx_x1", true},
      {"objects/pack/" + fake + ".pack", true},
      // Another machine's push at work right now.
      {"refs/heads/" + std::string(kDefaultPrefix) + "other-1a2b3c4d.lock", false},
      {"objects/pack/tmp_quorvel_pack_x2", false},
      {"objects/pack/" + fakeYoung + ".pack", false},
  };
  for (const auto& c : cases) {
    p.shelf.write(".git/" + c.file, "left behind");
    if (c.old) p.shelf.age(".git/" + c.file, 3600);
  }

  p.lib.write("book/ch.md", "Вторая.\n");
  std::string head = p.version("book");
  auto st = p.push("book");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(p.serverRef("book"), head);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(store + "/" + c.file), !c.old) << c.file;
  EXPECT_EQ(runCommand("git --git-dir=" + store + " fsck --full --strict --no-dangling 2>&1 && echo ok"), "ok\n");
}

// The library and the folder server of the kill test, at fixed places in
// the folder the parent hands to the child.
std::string killedLib(const std::string& dir) { return dir + "/lib"; }
std::string killedShelf(const std::string& dir) { return dir + "/shelf"; }

// The child: pushes the book's newest version and is killed with the
// server's ref locked.
TEST(FolderPushKillChild, Run) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP();
  auto s = Service::Open(killedLib(quorvel::testing::crashDir()));
  ASSERT_TRUE(s) << s.error().message();
  (*s)->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
  auto [r, st] = (*s)->pushPaths(Context::background(), testing::kShelf, {"book"}, false);
  ASSERT_TRUE(st) << st.error().message();
}

// A push killed while it held a ref of the folder server locked leaves the
// lock file behind. The next push of ours clears it at once, as it is
// provably the killed push's; a lock another writer holds is left alone
// until it is older than a push may last, and the push says the server is
// busy rather than unreachable.
TEST(FolderPush, ALockOurKilledPushLeftGoesAtOnceAndAnotherWritersIsReportedBusy) {
  quorvel::testing::TempDir dir;
  const std::string libDir = killedLib(dir.path()), shelfDir = killedShelf(dir.path());
  fs::create_directories(libDir);
  fs::create_directories(shelfDir);
  const std::string store = shelfDir + "/.git";
  const std::string bookRef = "refs/heads/" + std::string(kDefaultPrefix) + *refName("book");
  auto open = [&] {
    auto s = Service::Open(libDir);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  };
  auto write = [&](const std::string& text) {
    fs::create_directories(libDir + "/book");
    std::ofstream(libDir + "/book/ch.md") << text;
  };
  {
    auto svc = open();
    testing::addShelf(*svc, shelfDir);
    write("Первая.\n");
    ASSERT_TRUE(svc->Watch("book"));
    auto [made, st] = svc->CreateVersion("book", "");
    ASSERT_TRUE(st) << st.error().message();
    auto pushed = svc->pushPaths(Context::background(), testing::kShelf, {"book"}, false).second;
    ASSERT_TRUE(pushed) << pushed.error().message();
    write("Вторая.\n");
    auto [again, ast] = svc->CreateVersion("book", "");
    ASSERT_TRUE(ast) << ast.error().message();
    ASSERT_TRUE(svc->Close());
  }
  const std::string first = testing::refAt(store, bookRef);
  auto run = quorvel::testing::runCrashChild("FolderPushKillChild.Run", std::string(kFolderPushStepRefsLocked), dir.path());
  ASSERT_TRUE(run.killed) << run.output;
  ASSERT_TRUE(fs::exists(store + "/" + bookRef + ".lock"));
  ASSERT_EQ(testing::refAt(store, bookRef), first);

  // Well within the age a stranger's lock must reach.
  setTransferLimits(TransferLimits{});
  auto svc = open();
  svc->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
  auto st = svc->pushPaths(Context::background(), testing::kShelf, {"book"}, false).second;
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::refAt(store, bookRef), testing::git(libDir + "/.git", "rev-parse " + testing::branchOf("book")));
  EXPECT_FALSE(fs::exists(store + "/" + bookRef + ".lock"));
  EXPECT_EQ(runCommand("git --git-dir=" + store + " fsck --full --strict --no-dangling 2>&1 && echo ok"), "ok\n");

  // Another writer's lock, just taken: left alone, and the push says why.
  write("Третья.\n");
  auto [third, tst] = svc->CreateVersion("book", "");
  ASSERT_TRUE(tst) << tst.error().message();
  std::ofstream(store + "/" + bookRef + ".lock") << "another writer\n";
  st = svc->pushPaths(Context::background(), testing::kShelf, {"book"}, false).second;
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kServerLocked)) << st.error().message();
  EXPECT_TRUE(fs::exists(store + "/" + bookRef + ".lock"));
  EXPECT_TRUE(svc->Close());
}

}  // namespace
}  // namespace quorvel::versions
