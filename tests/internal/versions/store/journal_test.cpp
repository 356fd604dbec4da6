/*
 * Checks the journals, JSON files in the store folder that mark an operation as pending, and the
 * recovery that settles them. A hook is given the store folder, looks there for its own journal,
 * acts on it and clears it; the service runs the hooks in list order and afterwards works with the
 * store as they left it. One test runs the real hooks, while others pass hooks that record their
 * calls, so that order, errors and reloading can be checked apart from the operations themselves.
 */
#include "internal/versions/store/journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/versions/errors.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

TEST(Journals, WriteReadClear) {
  TempLibrary lib;
  ASSERT_TRUE(EnsureRepository(lib.root()));
  auto missing = readJournal(lib.git(), kJournalMove);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));
  EXPECT_TRUE(clearJournal(lib.git(), kJournalMove));  // nothing to clear

  ASSERT_TRUE(writeJournal(lib.git(), kJournalMove, R"({"from":"a"})"));
  // A second write of the same kind replaces the first, so a kind holds one pending operation at a
  // time.
  ASSERT_TRUE(writeJournal(lib.git(), kJournalMove, R"({"from":"b"})"));
  EXPECT_EQ(lib.read(".git/quorvel-pending-move.json"), R"({"from":"b"})");
  auto got = readJournal(lib.git(), kJournalMove);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"from":"b"})");
  ASSERT_TRUE(clearJournal(lib.git(), kJournalMove));
  EXPECT_FALSE(lib.exists(".git/quorvel-pending-move.json"));

  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s);
  Json rec = {{"path", "Книга"}, {"ref", "refs/heads/quorvel/kniga-1"}};
  ASSERT_TRUE((*s)->writeJournalJSON(kJournalPrune, rec));
  // The record is written compact, with the Cyrillic letters as they are and not as escapes.
  EXPECT_EQ(lib.read(".git/quorvel-pending-prune.json"), R"({"path":"Книга","ref":"refs/heads/quorvel/kniga-1"})");
  EXPECT_TRUE((*s)->Close());
}

TEST(Recovery, HooksRunInTheirOrder) {
  std::vector<std::string> names;
  for (const auto& h : recoveryHooks()) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"recoverPrune", "recoverRestore", "recoverMove", "recoverTakeRemote",
                                             "recoverMaterialise"}));

  // Every journal present at once: each hook of the list finds its own
  // kind, and restore comes before restore-file (one per opening).
  TempLibrary lib;
  ASSERT_TRUE(EnsureRepository(lib.root()));
  // The journals are written in another order than the hooks run, so the order checked below can
  // come from the hook list alone.
  for (auto kind : {kJournalMaterialise, kJournalMove, kJournalTakeRemote, kJournalRestoreFile, kJournalRestore,
                    kJournalPrune})
    ASSERT_TRUE(writeJournal(lib.git(), kind, "{}"));
  std::vector<std::string> handled;
  auto handles = [&](std::vector<std::string_view> kinds) {
    // The inner lambda copies kinds, because the parameter is gone once handles returns, and
    // refers to handled, which outlives the hooks. It returns after the first journal it finds,
    // which leaves a second kind for the next recovery.
    return [&handled, kinds](const std::string& storeDir) -> Status {
      for (auto kind : kinds) {
        if (!readJournal(storeDir, kind)) continue;
        handled.emplace_back(kind);
        return clearJournal(storeDir, kind);
      }
      return {};
    };
  };
  // Paired with recoveryHooks() by index, so a hook added to or moved in that list needs the same
  // change here.
  const std::vector<std::vector<std::string_view>> kindsOf = {
      {kJournalPrune}, {kJournalRestore, kJournalRestoreFile}, {kJournalMove}, {kJournalTakeRemote}, {kJournalMaterialise}};
  std::vector<RecoveryHook> hooks;
  for (size_t i = 0; i < recoveryHooks().size(); ++i) hooks.push_back({recoveryHooks()[i].name, handles(kindsOf[i])});

  // Opening leaves the journals in place; they are handled by the recovery call that follows.
  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->recoverPendingWith(hooks));
  EXPECT_EQ(handled, (std::vector<std::string>{"prune", "restore", "move", "take-remote", "materialise"}));
  EXPECT_TRUE(lib.exists(".git/quorvel-pending-restore-file.json"));
  handled.clear();
  // The second run finds restore-file alone: the other kinds were cleared by the first, so the
  // restore hook now passes over restore and reaches it.
  ASSERT_TRUE((*s)->recoverPendingWith(hooks));
  EXPECT_EQ(handled, (std::vector<std::string>{"restore-file"}));
  EXPECT_TRUE((*s)->Close());
}

TEST(Recovery, HooksOfAbsentOperationsKeepTheirJournals) {
  TempLibrary lib;
  ASSERT_TRUE(EnsureRepository(lib.root()));
  ASSERT_TRUE(writeJournal(lib.git(), kJournalMove, R"({"from":"a","to":"b"})"));
  ASSERT_TRUE(writeJournal(lib.git(), kJournalPrune, "not json"));
  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s);
  // Runs the real hooks. Neither a journal that cannot be parsed nor a move between two missing
  // places makes recovery as a whole fail.
  EXPECT_TRUE((*s)->RecoverPending());
  // Moving is built: a journal whose two places are both gone has no files
  // to carry and is settled, not kept to refuse every later move.
  EXPECT_FALSE(lib.exists(".git/quorvel-pending-move.json"));
  // Pruning is built: its journal that is not JSON is cleared.
  EXPECT_FALSE(lib.exists(".git/quorvel-pending-prune.json"));
  EXPECT_TRUE((*s)->Close());
}

TEST(Recovery, NoStoreCallsNoHook) {
  TempLibrary lib;
  // EnsureRepository is not called here, so there is no store folder to hand to a hook, and
  // recovery succeeds without doing anything.
  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s);
  int calls = 0;
  std::vector<RecoveryHook> hooks = {{"count", [&](const std::string&) -> Status {
                                        ++calls;
                                        return {};
                                      }}};
  EXPECT_TRUE((*s)->recoverPendingWith(hooks));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE((*s)->Close());
}

TEST(Recovery, FirstFailureIsKeptAndTheStoreIsReloaded) {
  TempLibrary lib;
  // Opened before the store exists, so the service starts without a repository. It does not pick
  // up the one created below until refreshRepository is called, which the test does while holding
  // the write mutex.
  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s);
  auto svc = *s;
  // The store appears behind the service's back (as a hook may leave it).
  ASSERT_TRUE(EnsureRepository(lib.root()));
  EXPECT_EQ(svc->Repository(), nullptr);
  {
    std::lock_guard w(svc->writeMutex());
    ASSERT_TRUE(svc->refreshRepository());
  }
  lib.write("a.txt", "alpha");
  ASSERT_TRUE(svc->hashAndStore("a.txt", lib.path("a.txt"), StatCache::Clock::now(), {}));
  // One entry is in memory now, while the cache file written by the second hook has two, so the
  // size shows later which of them the service uses.
  ASSERT_EQ(svc->cacheFor()->size(), 1u);

  std::vector<std::string> ran;
  auto hook = [&](std::string name, bool failing) {
    return RecoveryHook{name, [&ran, name, failing](const std::string& storeDir) -> Status {
                          ran.push_back(name);
                          if (name == "second")  // rewrites the cache file the service must read again
                            return writeFileAtomic(storeDir + "/quorvel-cache.json",
                                                   R"({"entries":{"x":{"hash":"00"},"y":{"hash":"11"}}})");
                          if (failing) return fail(Error(name + " failed"));
                          return {};
                        }};
  };
  // Two of the three hooks fail. The run goes on after a failure, so all three names are recorded,
  // but the error returned is the first one.
  auto r = svc->recoverPendingWith({hook("first", true), hook("second", false), hook("third", true)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "first failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(svc->cacheFor()->size(), 2u);
  EXPECT_NE(svc->Repository(), nullptr);

  // A closed service runs its hooks but reopens nothing.
  ASSERT_TRUE(svc->Close());
  ran.clear();
  // The earlier hook succeeds here, so the failure of the last one is what comes back.
  auto closed = svc->recoverPendingWith({hook("first", false), hook("third", true)});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "third failed");
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_EQ(svc->Repository(), nullptr);
}

// Reading the stat cache of a large book again costs the first save after a
// start dearly: it is read again only when a journal was there to recover.
TEST(Recovery, StatCacheIsReadAgainOnlyAfterAJournal) {
  TempLibrary lib;
  ASSERT_TRUE(EnsureRepository(lib.root()));
  lib.write("a.txt", "alpha");
  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s);
  auto svc = *s;
  ASSERT_TRUE(svc->hashAndStore("a.txt", lib.path("a.txt"), StatCache::Clock::now(), {}));
  const std::vector<RecoveryHook> nothing = {{"nothing", [](const std::string&) -> Status { return {}; }}};
  struct Case {
    const char* journal;  // "" for none
    bool readAgain;
  } cases[] = {{"", false}, {"quorvel-pending-restore.json", true}};
  // The case without a journal has to come first: the hook clears nothing, so the file written for
  // the second case stays in the store.
  for (const auto& c : cases) {
    if (*c.journal) lib.write(std::string(".git/") + c.journal, "{}");
    auto before = svc->cacheFor();
    ASSERT_TRUE(svc->recoverPendingWith(nothing));
    // Compares which cache object the service holds, not its content: the entries may be equal
    // after reading again, but the object is a new one.
    EXPECT_EQ(svc->cacheFor() != before, c.readAgain) << c.journal;
  }
  EXPECT_TRUE(svc->Close());
}

TEST(Recovery, RecoveryInstanceOpensTheSameStoreWithoutTheLock) {
  TempLibrary lib;
  ASSERT_TRUE(EnsureRepository(lib.root()));
  auto live = Service::Open(lib.root());
  ASSERT_TRUE(live);
  // Takes the store folder, not the library root, and has to arrive at the same root from it. The
  // live service stays open until the end, so this instance must become writable beside it.
  auto rec = Service::recoveryInstance(lib.git());
  EXPECT_EQ(rec->root(), lib.root());
  std::lock_guard w(rec->writeMutex());
  ASSERT_TRUE(rec->writable());
  ASSERT_TRUE(rec->refreshRepository());
  EXPECT_NE(rec->Repository(), nullptr);
  EXPECT_TRUE((*live)->Close());
}

}  // namespace
}  // namespace quorvel::versions
