#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/versions/history/backups.h"
#include "internal/versions/history/repack.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/store/heads.h"
#include "tests/internal/versions/prune_fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions {
namespace {

using testing::BookStore;
using testing::keepPolicy;

// Every file below the object folder, summed independently of the store.
int64_t bytesBelow(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

void ageEverything(const std::string& dir, int seconds) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
}

int packCount(const std::string& gitDir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(gitDir + "/objects/pack"))
    if (e.path().extension() == ".pack") ++n;
  return n;
}

// A tree of `n` fresh blobs committed on a branch of its own.
Hash reachableBlobs(BookStore& b, int n, const std::string& tag) {
  std::vector<TreeEntry> entries;
  for (int i = 0; i < n; ++i) {
    auto h = writeBlob(b.repo(), tag + " blob " + std::to_string(i));
    EXPECT_TRUE(h);
    entries.push_back({0100644, "f" + std::to_string(i), *h});
  }
  auto tree = storeObject(b.repo(), ObjectType::Tree, bytesEncoder(encodeTree(entries)));
  EXPECT_TRUE(tree);
  Hash c = b.rawCommit(*tree, {}, tag + "\n", 1700000000);
  EXPECT_TRUE(setRef(b.repo(), "refs/heads/" + tag, c));
  return c;
}

TEST(Housekeeping, RunsFromFiveHundredLooseObjectsAndNotAgainRightAfter) {
  BookStore b;
  int64_t base = countLoose(b.lib.root());
  reachableBlobs(b, static_cast<int>(499 - base - 2), "bulk");  // plus its tree and commit
  ASSERT_EQ(countLoose(b.lib.root()), 499);
  auto st = b.svc->Housekeeping(Context::background(), false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kHousekeepingNotNeeded));
  EXPECT_EQ(packCount(b.lib.git()), 0);

  // One more (unreachable, young) object makes it run.
  auto stray = writeBlob(b.repo(), "stray");
  ASSERT_TRUE(stray);
  ASSERT_TRUE(b.svc->Housekeeping(Context::background(), false));
  EXPECT_EQ(packCount(b.lib.git()), 1);
  EXPECT_EQ(countLoose(b.lib.root()), 1) << "only the young unreachable object stays loose";
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
  int status = 0;
  b.gitOut("cat-file -e " + stray->hex(), &status);
  EXPECT_EQ(status, 0);

  st = b.svc->Housekeeping(Context::background(), false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kHousekeepingNotNeeded));

  // Once old enough the unreachable object goes; a forced run ignores the count.
  ageEverything(b.lib.git() + "/objects", 2 * 3600);
  ASSERT_TRUE(b.svc->Housekeeping(Context::background(), true));
  b.gitOut("cat-file -e " + stray->hex(), &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(countLoose(b.lib.root()), 0);
  EXPECT_EQ(packCount(b.lib.git()), 1) << "the older pack was replaced";
  // Every delta of the pack refers to its base by offset.
  std::string packs = b.gitOut("verify-pack -v " + b.lib.git() + "/objects/pack/*.idx");
  EXPECT_NE(packs.find(": ok"), std::string::npos) << packs;
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");

  // Maintenance excludes a second run; no store means nothing to do.
  ASSERT_TRUE(b.svc->beginMaintenance());
  st = b.svc->Housekeeping(Context::background(), true);
  b.svc->endMaintenance();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kLibraryBusy));
  testing::TempLibrary empty;
  auto fresh = Service::Open(empty.root());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Housekeeping(Context::background(), true));
  EXPECT_FALSE(empty.exists(".git"));
  (void)(*fresh)->Close();
}

TEST(Housekeeping, RacedWithAWriterOfNewObjectsLeavesTheStoreWhole) {
  BookStore b;
  b.history(20);
  reachableBlobs(b, 600, "bulk");
  // A writer that does not take the store's write lock, as a fetch would
  // not: new objects and then a ref naming them, over and over.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto repo = GitRepo::open(b.lib.git());
    ASSERT_TRUE(repo);
    Hash parent;
    for (int i = 0; !stop.load(); ++i) {
      auto blob = writeBlob(**repo, "fetched " + std::to_string(i));
      ASSERT_TRUE(blob);
      auto tree = storeObject(**repo, ObjectType::Tree, bytesEncoder(encodeTree({{0100644, "x.md", *blob}})));
      ASSERT_TRUE(tree);
      CommitFields c;
      c.tree = *tree;
      if (!parent.isZero()) c.parents = {parent};
      c.author = c.committer = Signature{"S", "s@x", 1700000000 + i, 0};
      c.message = "fetched\n";
      auto commit = storeObject(**repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
      ASSERT_TRUE(commit);
      ASSERT_TRUE(setRef(**repo, "refs/remotes/srv/quorvel/fetched", *commit));
      parent = *commit;
      written.fetch_add(1);
    }
  });
  for (int run = 0; run < 6; ++run) {
    auto st = b.svc->Housekeeping(Context::background(), true);
    EXPECT_TRUE(st) << st.error().message();
  }
  stop = true;
  writer.join();
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
  EXPECT_EQ(b.gitOut("rev-list --count refs/remotes/srv/quorvel/fetched"), std::to_string(written.load()));
}

TEST(Reclaim, DeletesChosenBackupsAndFreesWhatItReports) {
  BookStore b;
  auto v = b.history(8);
  auto [pruned, st] = b.svc->Prune(Context::background(), "Book", keepPolicy(2));
  ASSERT_TRUE(st) << st.error().message();
  // Everything is older than the hour in which a new object is spared.
  ageEverything(b.lib.git() + "/objects", 2 * 3600);
  int64_t before = bytesBelow(b.lib.git() + "/objects");

  auto [res, rst] = b.svc->Reclaim("Book", {pruned.backupRef});
  ASSERT_TRUE(rst) << rst.error().message();
  int64_t after = bytesBelow(b.lib.git() + "/objects");
  EXPECT_EQ(res.removed, std::vector<std::string>{pruned.backupRef});
  EXPECT_EQ(res.beforeBytes, before);
  EXPECT_EQ(res.afterBytes, after);
  EXPECT_EQ(res.freedBytes, before - after);
  EXPECT_GT(res.freedBytes, 0);
  EXPECT_FALSE(res.serverNote.empty());
  int status = 0;
  for (int i = 0; i < 8; ++i) {
    b.gitOut("cat-file -e " + v[i].hex(), &status);
    EXPECT_NE(status, 0) << "v" << i << " was only in the backup";
  }
  EXPECT_EQ(b.log(b.ref).size(), 2u);
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
  auto backups = b.svc->ListBackups("Book");
  ASSERT_TRUE(backups);
  EXPECT_TRUE(backups->empty());
}

// A book whose one file is 2 MiB of incompressible bytes, changed a little in
// each of `n` versions; the store starts packed, as after a background run.
std::vector<Hash> bigHistory(BookStore& b, int n) {
  std::string text(2u << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : text) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::vector<Hash> out;
  for (int i = 0; i < n; ++i) {
    text.replace(size_t(i) * 65536, 12, "version " + std::to_string(i % 10) + "...");
    std::vector<Hash> parents;
    if (!out.empty()) parents.push_back(out.back());
    out.push_back(b.rawCommit(b.blobTree(text), parents, BookStore::message("v" + std::to_string(i), kKindManual),
                              1700000000 + 86400 * i));
  }
  b.setBranch(out.back());
  EXPECT_TRUE(b.svc->Housekeeping(Context::background(), true));
  return out;
}

TEST(Reclaim, RoundsRightAfterARepackNeverGrowTheStore) {
  BookStore b;
  bigHistory(b, 8);
  // Delete one version, then reclaim every backup: four times within the
  // hour after the first repack.
  int64_t last = bytesBelow(b.lib.git() + "/objects");
  for (int round = 0; round < 4; ++round) {
    auto versions = b.log(b.ref);
    ASSERT_GT(versions.size(), 2u);
    auto [pruned, st] = b.svc->Prune(Context::background(), "Book", testing::hashesPolicy({versions[1]}, true));
    ASSERT_TRUE(st) << st.error().message();
    auto backups = b.svc->ListBackups("Book");
    ASSERT_TRUE(backups);
    std::vector<std::string> chosen;
    for (const auto& bk : *backups) chosen.push_back(bk.ref);
    auto [res, rst] = b.svc->Reclaim("Book", chosen);
    ASSERT_TRUE(rst) << rst.error().message();
    int64_t now = bytesBelow(b.lib.git() + "/objects");
    EXPECT_LE(now, last) << "round " << round;
    EXPECT_LE(res.afterBytes, res.beforeBytes) << "round " << round;
    if (round >= 2) EXPECT_GT(res.freedBytes, 0) << "round " << round;
    EXPECT_EQ(packCount(b.lib.git()), 1) << "round " << round;
    last = now;
  }
  EXPECT_LT(last, 3 << 20);
  EXPECT_EQ(b.log(b.ref).size(), 4u);
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
}

// Every older pack goes at a reclaim, however young: a fetch that has placed
// its pack but not yet written its ref holds the store's incoming lock, and
// the repack waits for it instead of taking the pack for one nothing needs.
// The fetch writes its ref as soon as the reclaim either waits for it or has
// read the refs without waiting.
std::mutex reclaimStepMu;
std::condition_variable reclaimStepCv;
std::string reclaimStep;
void noteReclaimStep(std::string_view step) {
  if (step != kHousekeepingStepWaits && step != kRepackStepListed) return;
  std::lock_guard lk(reclaimStepMu);
  if (reclaimStep.empty()) reclaimStep = std::string(step);
  reclaimStepCv.notify_all();
}

TEST(Reclaim, WaitsForAFetchInFlightThenLeavesOnlyItsOwnPack) {
  BookStore b;
  b.history(4);
  ASSERT_TRUE(b.svc->Housekeeping(Context::background(), true));
  BookStore other;
  Hash fetched = other.rawCommit(other.blobTree("only on the server"), {}, "server\n", 1700000000);
  ASSERT_TRUE(setRef(other.repo(), "refs/heads/x", fetched));
  auto [pruned, st] = b.svc->Prune(Context::background(), "Book", testing::hashesPolicy({b.log(b.ref)[1]}, true));
  ASSERT_TRUE(st) << st.error().message();

  reclaimStep.clear();
  setCrashHook(noteReclaimStep);
  std::thread reclaim;
  {
    std::shared_lock incoming(b.svc->incomingMutex());
    int status = 0;
    std::string out = b.gitOut("-c fetch.unpackLimit=1 fetch -q " + other.lib.git() + " refs/heads/x 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(packCount(b.lib.git()), 2);
    reclaim = std::thread([&] {
      auto [res, rst] = b.svc->Reclaim("Book", {pruned.backupRef});
      EXPECT_TRUE(rst) << rst.error().message();
    });
    std::unique_lock lk(reclaimStepMu);
    reclaimStepCv.wait(lk, [] { return !reclaimStep.empty(); });
    EXPECT_EQ(reclaimStep, kHousekeepingStepWaits) << "the repack read the refs while a fetch was in flight";
    lk.unlock();
    ASSERT_TRUE(setRef(b.repo(), "refs/remotes/srv/quorvel/x", fetched));
  }
  reclaim.join();
  setCrashHook(nullptr);
  EXPECT_EQ(packCount(b.lib.git()), 1);
  int status = 0;
  b.gitOut("cat-file -e " + fetched.hex(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
}

// Run by the crash test in a child process: reclaims every backup of Book.
TEST(ReclaimCrash, Child) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP();
  auto svc = Service::Open(quorvel::testing::crashDir());
  ASSERT_TRUE(svc);
  auto backups = (*svc)->ListBackups("Book");
  ASSERT_TRUE(backups);
  std::vector<std::string> chosen;
  for (const auto& bk : *backups) chosen.push_back(bk.ref);
  auto [res, st] = (*svc)->Reclaim("Book", chosen);
  ASSERT_TRUE(st) << st.error().message();
}

// A reclaim killed once its backups are gone leaves no backup to reclaim
// again: the next background run finishes the job without waiting for
// loose objects to collect.
TEST(ReclaimCrash, TheNextHousekeepingFinishesAKilledReclaim) {
  for (std::string_view step : {kReclaimStepDeleted, kRepackStepPlaced}) {
    SCOPED_TRACE(std::string(step));
    BookStore b;
    auto v = b.history(8);
    auto [pruned, st] = b.svc->Prune(Context::background(), "Book", keepPolicy(2));
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(b.svc->Housekeeping(Context::background(), true));
    ageEverything(b.lib.git() + "/objects", 2 * 3600);
    b.close();
    auto run = quorvel::testing::runCrashChild("ReclaimCrash.Child", std::string(step), b.lib.root());
    ASSERT_TRUE(run.killed) << run.output;

    b.open();
    ASSERT_TRUE(b.svc->RecoverPending());
    auto backups = b.svc->ListBackups("Book");
    ASSERT_TRUE(backups);
    EXPECT_TRUE(backups->empty()) << "the killed run deleted them";
    auto ran = b.svc->Housekeeping(Context::background(), false);
    ASSERT_TRUE(ran) << ran.error().message();
    int status = 0;
    for (int i = 0; i < 8; ++i) {
      b.gitOut("cat-file -e " + v[i].hex(), &status);
      EXPECT_NE(status, 0) << "v" << i << " was only in the backup";
    }
    EXPECT_EQ(packCount(b.lib.git()), 1);
    EXPECT_EQ(b.log(b.ref).size(), 2u);
    EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
    // Done: the next run waits for loose objects again.
    auto again = b.svc->Housekeeping(Context::background(), false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is(again.error(), kHousekeepingNotNeeded));
  }
}

TEST(Reclaim, RefusalsDeleteNothing) {
  BookStore b;
  auto v = b.history(4);
  auto [first, st1] = b.svc->Prune(Context::background(), "Book", keepPolicy(3));
  ASSERT_TRUE(st1);
  auto [second, st2] = b.svc->Prune(Context::background(), "Book", keepPolicy(1));
  ASSERT_TRUE(st2);
  b.lib.write("Other/a.md", "x");
  auto otherBackup = b.svc->writePruneBackup(b.repo(), "refs/heads/quorvel/" + *refName("Other"), v[0]);
  ASSERT_TRUE(otherBackup);
  std::string gone = first.backupRef + "0";

  struct Case {
    const char* name;
    std::vector<std::string> chosen;
    std::string text;  // a part of the failure
  };
  std::vector<Case> cases = {
      {"none chosen", {}, "no backups were chosen"},
      {"another path's backup", {first.backupRef, *otherBackup}, "is not a backup of \"Book\""},
      {"already gone", {first.backupRef, gone}, "is already gone"},
      {"named twice", {first.backupRef, first.backupRef}, "unknown backup"},
  };
  for (const auto& c : cases) {
    auto [res, st] = b.svc->Reclaim("Book", c.chosen);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.text), std::string::npos) << c.name << ": " << st.error().message();
  }
  // Pinned, v0 survives only in the first backup: deleting it is refused.
  ASSERT_TRUE(b.svc->SetPinned(v[0].hex(), true));
  auto [res, st] = b.svc->Reclaim("Book", {first.backupRef});
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kPinnedBackup));
  EXPECT_NE(b.gitOut("for-each-ref refs/quorvel/backup/" + *refName("Book")).find(first.backupRef),
            std::string::npos);
  auto backups = b.svc->ListBackups("Book");
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 2u);
  EXPECT_EQ(int((*backups)[0].pinned) + int((*backups)[1].pinned), 1);
}

}  // namespace
}  // namespace quorvel::versions
