/*
 * Tests the pruning of a book's version history, from choosing what goes to restoring what went.
 * The selection tests feed plain lists to selectPruned; the others work on real git repositories
 * through BookStore. There a policy becomes a plan, applying the plan rewrites the commits that
 * are kept, and the old head stays reachable through a backup ref. Pins, word counts, sync records
 * and rewrite intents are keyed by commit hashes or heads, so they are checked after each kind of
 * rewrite. The crash tests kill a child process at each named step and let recovery finish from
 * the journal. The last test brings a pruned version back from its backup.
 */
#include "internal/versions/history/prune.h"

#include <ctime>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/sync/syncstate.h"
#include "tests/internal/versions/prune_fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions {
namespace {

using testing::BookStore;
using testing::hashesPolicy;
using testing::keepPolicy;

// --- selection ---------------------------------------------------------------

std::time_t localTime(int year, int mon, int day, int hour, int min = 0) {
  // std::tm counts years from 1900 and months from 0, so 31 March 2025 is stored as 125, 2, 31.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  // A negative value lets mktime work out whether daylight saving applies. The zero left by the
  // initializer would claim standard time and shift summer times by an hour in zones that change
  // their clocks.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Checks the choice alone, with no repository. Times are built in the local zone and the current
// time is passed in, so the outcome depends neither on the machine's zone nor on the day of the
// run.
TEST(PruneSelect, RulesOverAListing) {
  struct Entry {
    std::string hash;
    std::string kind;
    std::time_t time;
  };
  // The 31st is chosen on purpose: one month earlier would be 31 February, so the cutoff has to
  // overflow into March.
  std::time_t now = localTime(2025, 3, 31, 12);
  // The head first, as the listing has it.
  std::vector<Entry> list = {
      {std::string(40, 'a'), "manual", localTime(2025, 3, 30, 9)},
      {std::string(40, 'b'), "restore", localTime(2025, 3, 3, 13)},
      {std::string(40, 'c'), "manual", localTime(2025, 3, 3, 12)},   // exactly at the cutoff
      {std::string(40, 'd'), "manual", localTime(2025, 3, 2, 23)},   // pinned
      {std::string(40, 'e'), "external", localTime(2025, 3, 2, 12)},
      {std::string(40, 'f'), "pre-restore", localTime(2025, 1, 1, 0)},
  };
  // This entry is older than the months cutoff and its kind is not protected, so the pin alone
  // saves it.
  HashSet pinned = {std::string(40, 'd')};
  auto months = [](int n) {
    PrunePolicy p;
    p.mode = "months";
    p.months = n;
    return p;
  };
  // The set in want holds the hashes to be removed, not those kept.
  struct Case {
    const char* name;
    PrunePolicy policy;
    std::set<std::string> want;
  };
  // With keep 3, a, b and c fill the three places although b is a protected kind; d is spared by
  // its pin and f by its kind, which leaves e. If protected and pinned entries did not count, a, c
  // and e would fill the places and nothing would go.
  std::vector<Case> cases = {
      {"keep 0 spares head, protected and pinned", keepPolicy(0), {std::string(40, 'c'), std::string(40, 'e')}},
      {"keep counts every entry", keepPolicy(3), {std::string(40, 'e')}},
      {"keep at least the listing", keepPolicy(6), {}},
      {"months keeps the cutoff itself", months(1), {std::string(40, 'e')}},
      {"hashes never the head", hashesPolicy({std::string(40, 'a')}), {}},
      {"hashes in upper case select nothing", hashesPolicy({std::string(40, 'E')}), {}},
      {"hashes take protected kinds", hashesPolicy({std::string(40, 'b')}), {std::string(40, 'b')}},
      {"hashes spare pins", hashesPolicy({std::string(40, 'd')}), {}},
      {"hashes with pins ignored", hashesPolicy({std::string(40, 'd')}, true), {std::string(40, 'd')}},
  };
  for (const auto& c : cases) {
    // The listing is read through callbacks by index, with index 0 as the head. Collecting the
    // result in a set leaves its order unchecked here; the preview test below checks that removed
    // versions come newest first.
    auto got = selectPruned(
        list.size(), [&](size_t i) { return list[i].hash; }, [&](size_t i) { return std::string_view(list[i].kind); },
        [&](size_t i) { return static_cast<int64_t>(list[i].time); }, pinned, c.policy, now);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.want) << c.name;
  }
  // 31 February 2025 is three days past the 28th and becomes 3 March; 2024 has a 29th, so the same
  // step gives 2 March. The hour is kept.
  EXPECT_EQ(monthsCutoff(localTime(2025, 3, 31, 12), 1), localTime(2025, 3, 3, 12));
  EXPECT_EQ(monthsCutoff(localTime(2024, 3, 31, 12), 1), localTime(2024, 3, 2, 12));

  // Mode names are case-sensitive, so "Keep" is no mode. Zero months, an empty hash list and a
  // default policy are incomplete too.
  for (const auto& p : {months(0), hashesPolicy({}), PrunePolicy{"Keep", 0, 1, {}, false}, PrunePolicy{}})
    EXPECT_FALSE(p.valid()) << p.mode;
  // Zero is a full rule for keep, unlike for months, because the head survives anyway.
  EXPECT_TRUE(keepPolicy(0).valid());
}

// --- application ---------------------------------------------------------------


TEST(Prune, KeepNRewritesKeepsABackupAndMovesPins) {
  BookStore b;
  auto v = b.history(5);  // v0 .. v4, v4 the head
  ASSERT_TRUE(b.svc->SetPinned(v[1].hex(), true));
  ASSERT_TRUE(b.svc->SetWords(v[3].hex(), 42));
  // The remote is written by git behind the service's back, so the repository is reopened before
  // the prune has to know about it.
  b.gitOut("config remote.srv.url /nowhere");
  ASSERT_TRUE(b.svc->reopenRepository());
  {
    // Both records name v4 as the head, but only the one for the pruned branch may disappear. This
    // shows that records are dropped by branch and not by commit.
    SyncStore s = loadSync(b.lib.git());
    s.set("Book", b.ref, "srv", v[4].hex(), "up_to_date", std::chrono::system_clock::now());
    s.set("Other", "refs/heads/quorvel/other-00000000", "srv", v[4].hex(), "ahead", std::chrono::system_clock::now());
    ASSERT_TRUE(s.save());
  }

  // Keep 2 covers v4 and v3, the pin saves v1, and so v2 and v0 go.
  auto preview = b.svc->PrunePreview(Context::background(), "Book", keepPolicy(2));
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ(preview->removed.size(), 2u);
  EXPECT_EQ(preview->removed[0].hash, v[2].hex());
  EXPECT_EQ(preview->removed[0].title, "v2");
  EXPECT_EQ(preview->removed[1].hash, v[0].hex());
  EXPECT_EQ(preview->kept, (std::vector<std::string>{v[4].hex(), v[3].hex(), v[1].hex()}));
  EXPECT_EQ(b.gitOut("rev-parse " + b.ref), v[4].hex()) << "a preview writes nothing";

  auto [res, st] = b.svc->Prune(Context::background(), "Book", keepPolicy(2));
  ASSERT_TRUE(st) << st.error().message();
  // The preview and the prune have to agree, and both name the kept versions by their old hashes.
  EXPECT_EQ(res.kept, preview->kept);
  EXPECT_EQ(res.newHead, b.gitOut("rev-parse " + b.ref));
  auto now = b.log(b.ref);
  ASSERT_EQ(now.size(), 3u);
  // Trees, titles and trailers survive; every kept version has a new hash
  // because the oldest kept one lost its parent.
  for (size_t i = 0; i < now.size(); ++i) {
    // The log runs newest first, so positions 0, 1 and 2 hold the new forms of v4, v3 and v1.
    int old = std::vector<int>{4, 3, 1}[i];
    EXPECT_EQ(b.gitOut("rev-parse " + now[i] + "^{tree}"), b.gitOut("rev-parse " + v[old].hex() + "^{tree}"));
    EXPECT_EQ(b.gitOut("cat-file commit " + now[i]).substr(46 + (i + 1 < now.size() ? 48 : 0)),
              b.gitOut("cat-file commit " + v[old].hex()).substr(46 + (old > 0 ? 48 : 0)))
        << "author, committer and message are unchanged";
  }
  // rev-list prints the commit followed by its parents, so a lone hash means a root commit.
  EXPECT_EQ(b.gitOut("rev-list --parents -1 " + now[2]), now[2]) << "the oldest kept version has no parent";

  // The old head is kept by a backup that holds every old commit.
  ASSERT_TRUE(res.backupRef.starts_with("refs/quorvel/backup/" + *refName("Book") + "/"));
  EXPECT_EQ(b.gitOut("rev-parse " + res.backupRef), v[4].hex());
  auto backups = b.svc->ListBackups("Book");
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 1u);
  // All five count, v4, v3 and v1 included, because their old forms are no longer on the branch.
  EXPECT_EQ((*backups)[0].versions, 5);
  EXPECT_FALSE((*backups)[0].pinned) << "the pin moved with its version";
  auto listed = b.svc->ListBackupVersions("Book", res.backupRef);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[0].Hash, v[4].hex());
  EXPECT_EQ((*listed)[4].Title, "v0");

  // Pins and word counts follow their versions.
  HashSet pinned = b.svc->pinnedSnapshot();
  EXPECT_EQ(pinned, HashSet{now[2]});
  auto meta = b.svc->metaSnapshot();
  EXPECT_EQ(meta[now[1]].words, 42);
  EXPECT_FALSE(meta.count(v[3].hex()));

  // Servers are told, and the branch's sync records are gone.
  auto intents = loadRewriteIntents(b.lib.git());
  // The expected head is the one the sync record held for the server before the prune. It has to
  // be saved in the intent, since the record itself is removed.
  ASSERT_EQ(intents.intents.size(), 1u);
  EXPECT_EQ(intents.intents[0].ExpectedServerHead, v[4].hex());
  EXPECT_EQ(intents.intents[0].RewrittenHead, now[0]);
  auto sync = loadSync(b.lib.git());
  ASSERT_EQ(sync.records.size(), 1u);
  EXPECT_EQ(sync.records[0].Path, "Other");
  EXPECT_FALSE(b.lib.exists(".git/quorvel-pending-prune.json"));
  EXPECT_EQ(b.gitOut("for-each-ref refs/quorvel/pending"), "");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");

  // A second prune before any push keeps the first old head as expected.
  auto [res2, st2] = b.svc->Prune(Context::background(), "Book", keepPolicy(1));
  // The intent is replaced, not added to. The server still has v4, so the expected head must stay
  // there while the rewritten head moves on; naming the first prune's result would expect a head
  // that was never pushed.
  ASSERT_TRUE(st2) << st2.error().message();
  intents = loadRewriteIntents(b.lib.git());
  ASSERT_EQ(intents.intents.size(), 1u);
  EXPECT_EQ(intents.intents[0].ExpectedServerHead, v[4].hex());
  EXPECT_EQ(intents.intents[0].RewrittenHead, res2.newHead);
}

// Removes a version from the middle of a line, where older commits stay as they are and newer ones
// are written again. The chain is v0, v1, v2, a foreign commit, v4 and v5.
TEST(Prune, MiddleRemovalKeepsOlderHashesAndFixesTrailers) {
  BookStore b;
  auto t = [&](int i) { return b.blobTree("v" + std::to_string(i)); };
  // -0000 is a zone git writes for unknown offsets; it must survive.
  Hash v0 = b.rawCommit(t(0), {}, BookStore::message("v0", kKindManual), 1700000000, "-0000");
  Hash v1 = b.rawCommit(t(1), {v0}, BookStore::message("v1", kKindManual), 1700000100, "-0000");
  Hash v2 = b.rawCommit(t(2), {v1}, BookStore::message("back to v1", kKindRestore, v1.hex()), 1700000200, "-0000");
  // A foreign commit with a signature header.
  std::string foreign = "tree " + t(3).hex() + "\nparent " + v2.hex() +
                        "\nauthor A <a@x> 1700000300 -0000\ncommitter A <a@x> 1700000300 -0000\n"
                        "gpgsig -----BEGIN PGP SIGNATURE-----\n abc\n -----END PGP SIGNATURE-----\n\n"
                        "Foreign title\n\nbody  with  spaces\n";
  // Stored as raw bytes so that the signature header and the double spaces in the body reach the
  // object exactly as written above.
  auto f = storeObject(b.repo(), ObjectType::Commit, bytesEncoder(foreign));
  ASSERT_TRUE(f);
  Hash v4 = b.rawCommit(t(4), {*f}, BookStore::message("back to v0", kKindRestore, v0.hex()), 1700000400, "-0000");
  Hash v5 = b.rawCommit(t(5), {v4}, BookStore::message("v5", kKindManual), 1700000500, "-0000");
  b.setBranch(v5);

  // Removing v1 (a restore names it) and the head attempt change nothing for v0.
  auto [res, st] = b.svc->Prune(Context::background(), "Book", hashesPolicy({v1.hex(), v5.hex()}));
  ASSERT_TRUE(st) << st.error().message();
  // Two hashes were asked for, but v5 is the head and is passed over without an error.
  ASSERT_EQ(res.removed.size(), 1u);
  auto now = b.log(b.ref);
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(now[4], v0.hex()) << "a version older than every removed one keeps its hash";
  EXPECT_EQ(b.gitOut("rev-parse " + now[3] + "^"), v0.hex()) << "v2 hangs on v0 now";
  std::string v2new = b.gitOut("cat-file commit " + now[3]);
  EXPECT_EQ(v2new.find("Quorvel-Restored-From"), std::string::npos) << "the removed version is no longer named";
  std::string fnew = b.gitOut("cat-file commit " + now[2]);
  // A signature covers the commit's bytes, parent line included, so it could not verify once the
  // parent changes and is left out.
  EXPECT_EQ(fnew.find("gpgsig"), std::string::npos);
  // The blank line and title directly after the committer line show that the header went without a
  // trace and that the body kept its spacing.
  EXPECT_NE(fnew.find("committer A <a@x> 1700000300 -0000\n\nForeign title\n\nbody  with  spaces"), std::string::npos);
  std::string v4new = b.gitOut("cat-file commit " + now[1]);
  // The trailer stays because v0 was neither removed nor rewritten, so its hash still names a
  // commit on the branch.
  EXPECT_NE(v4new.find("Quorvel-Restored-From: " + v0.hex()), std::string::npos);
  EXPECT_NE(v4new.find("author Quorvel Editor <editor@quorvel.invalid> 1700000400 -0000"), std::string::npos);

  // The backup counts the removed version and the old forms of the four
  // rewritten ones; v0 is still on the branch.
  auto backups = b.svc->ListBackups("Book");
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 1u);
  EXPECT_EQ((*backups)[0].versions, 5);
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
}

// Two lines leave the root and meet in a merge: r, a1, a2 on the first and r, b1 on the second.
// Both must still meet after one of them loses a commit.
TEST(Prune, AMergeKeepsBothLines) {
  BookStore b;
  auto t = [&](int i) { return b.blobTree("m" + std::to_string(i)); };
  auto msg = [](const char* s) { return BookStore::message(s, kKindManual); };
  Hash r = b.rawCommit(t(0), {}, msg("root"), 1700000000);
  Hash a1 = b.rawCommit(t(1), {r}, msg("a1"), 1700000100);
  Hash a2 = b.rawCommit(t(2), {a1}, msg("a2"), 1700000200);
  Hash b1 = b.rawCommit(t(3), {r}, msg("b1"), 1700000150);
  Hash m = b.rawCommit(t(4), {a2, b1}, msg("merge"), 1700000300);
  Hash h = b.rawCommit(t(5), {m}, msg("head"), 1700000400);
  b.setBranch(h);

  // The hash matches no commit, so nothing is selected and kept shows the whole listing in its
  // order. That order follows neither time nor ancestry: b1 is newer than a1 and a child of r, yet
  // comes after both.
  auto preview = b.svc->PrunePreview(Context::background(), "Book", hashesPolicy({"none"}));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kept, (std::vector<std::string>{h.hex(), m.hex(), a2.hex(), a1.hex(), r.hex(), b1.hex()}))
      << "the first parent's line is listed to its end first";

  // Dropping a1 hangs a2 on r, which changes a2 and with it the merge and the head. Neither r nor
  // b1 has a1 among its ancestors.
  auto [res, st] = b.svc->Prune(Context::background(), "Book", hashesPolicy({a1.hex()}));
  ASSERT_TRUE(st) << st.error().message();
  std::string mNew = b.gitOut("rev-parse " + b.ref + "^");
  auto parents = b.gitOut("rev-list --parents -1 " + mNew);
  std::string a2New = b.gitOut("rev-parse " + mNew + "^1"), b1New = b.gitOut("rev-parse " + mNew + "^2");
  EXPECT_EQ(parents, mNew + " " + a2New + " " + b1New);
  EXPECT_EQ(b1New, b1.hex()) << "the untouched line keeps its hashes";
  EXPECT_EQ(b.gitOut("rev-parse " + a2New + "^"), r.hex());
  EXPECT_EQ(b.log(b.ref).size(), 5u);
}

// A rewrite can spread through a trailer as well as through a parent. Removing b0 gives b1 a new
// parent and hash; a1 keeps its parent r but names b1, so it has to change too, and the merge
// follows both.
TEST(Prune, ATrailerNamingAVersionWrittenLaterGetsItsFinalHash) {
  BookStore b;
  auto t = [&](int i) { return b.blobTree("f" + std::to_string(i)); };
  auto msg = [](const char* s) { return BookStore::message(s, kKindManual); };
  Hash r = b.rawCommit(t(0), {}, msg("root"), 1700000000);
  Hash b0 = b.rawCommit(t(1), {r}, msg("b0"), 1700000050);
  Hash b1 = b.rawCommit(t(2), {b0}, msg("b1"), 1700000060);
  // On the first line, a restore of b1 from the second line, which is
  // written after it.
  Hash a1 = b.rawCommit(t(3), {r}, BookStore::message("a1", kKindRestore, b1.hex()), 1700000100);
  Hash m = b.rawCommit(t(4), {a1, b1}, msg("merge"), 1700000300);
  b.setBranch(m);

  auto [res, st] = b.svc->Prune(Context::background(), "Book", hashesPolicy({b0.hex()}));
  ASSERT_TRUE(st) << st.error().message();
  std::string a1New = b.gitOut("rev-parse " + b.ref + "^1"), b1New = b.gitOut("rev-parse " + b.ref + "^2");
  EXPECT_NE(b1New, b1.hex());
  // The new hash of b1 must be known before a1 is written, although a1 comes first in the listing.
  // Otherwise the trailer would name a commit that has left the branch.
  EXPECT_NE(b.gitOut("cat-file commit " + a1New).find("Quorvel-Restored-From: " + b1New), std::string::npos);
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
}

// Planning and applying are called separately here to change the repository in between. A plan
// holds for the head and the pins it was made with, and applying it checks both again.
TEST(Prune, ChangesBetweenPlanAndApplyRefuse) {
  BookStore b;
  auto v = b.history(4);
  {
    auto planned = b.svc->planPrune("Book", keepPolicy(1));
    ASSERT_TRUE(planned && planned->plan);
    // The new head goes straight onto the branch without the service, as another program would do
    // it.
    Hash extra = b.rawCommit(b.blobTree("x"), {v[3]}, BookStore::message("x", kKindManual), 1800000000);
    b.setBranch(extra);
    auto [res, st] = b.svc->applyPrunePlan(Context::background(), *planned->plan);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kNewerElsewhere));
    EXPECT_NE(st.error().message().find("gained a version"), std::string::npos) << st.error().message();
    EXPECT_EQ(b.gitOut("rev-parse " + b.ref), extra.hex());
  }
  {
    // A fresh plan is needed because the head is now the extra commit. It selects v1, and the pin
    // set afterwards must stop it.
    auto planned = b.svc->planPrune("Book", keepPolicy(1));
    ASSERT_TRUE(planned && planned->plan);
    ASSERT_TRUE(b.svc->SetPinned(v[1].hex(), true));
    auto [res, st] = b.svc->applyPrunePlan(Context::background(), *planned->plan);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("was pinned"), std::string::npos) << st.error().message();
  }
  // The book's branch lies under refs/heads, so this pattern would list backup and pending refs
  // only.
  EXPECT_EQ(b.gitOut("for-each-ref refs/quorvel"), "") << "nothing was written";

  auto bad = b.svc->PrunePreview(Context::background(), "Book", hashesPolicy({}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the retention rule is not complete");
  auto none = b.svc->PrunePreview(Context::background(), "Other", keepPolicy(1));
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), kNoVersionsYet));
  // Nothing selected: no rewrite and no failure.
  auto [same, st] = b.svc->Prune(Context::background(), "Book", keepPolicy(50));
  ASSERT_TRUE(st);
  EXPECT_TRUE(same.removed.empty());
  // Callers must read an empty head as "not rewritten" and not look it up as a commit.
  EXPECT_TRUE(same.newHead.empty());
}

// --- crashes and recovery ---------------------------------------------------------

// Run by the crash test in a child process.
TEST(PruneCrash, Child) {
  // In an ordinary run there is no parent process, and the test skips itself.
  if (!quorvel::testing::crashChild()) GTEST_SKIP();
  auto svc = Service::Open(quorvel::testing::crashDir());
  ASSERT_TRUE(svc);
  auto [res, st] = (*svc)->Prune(Context::background(), "Book", keepPolicy(2));
  ASSERT_TRUE(st) << st.error().message();
}

// The child is started by its test name, so renaming PruneCrash.Child means changing the string
// below as well. Each step gets a new repository, and the outcome must be the whole old history or
// the whole new one, never a mixture.
TEST(PruneCrash, EveryStepRollsForwardOrLeavesTheOldHistory) {
  for (size_t step = 0; step < kPruneSteps.size(); ++step) {
    SCOPED_TRACE(std::string(kPruneSteps[step]));
    BookStore b;
    auto v = b.history(5);
    ASSERT_TRUE(b.svc->SetPinned(v[3].hex(), true));
    b.gitOut("config remote.srv.url /nowhere");
    {
      SyncStore s = loadSync(b.lib.git());
      s.set("Book", b.ref, "srv", v[4].hex(), "up_to_date", std::chrono::system_clock::now());
      ASSERT_TRUE(s.save());
    }
    // The store is closed before the child opens the same library and opened again only after it
    // has died.
    b.close();
    auto run = quorvel::testing::runCrashChild("PruneCrash.Child", std::string(kPruneSteps[step]), b.lib.root());
    // Fails when the child gets through without being killed, for instance when a listed step is
    // never reached; the checks below would then prove nothing about crashes.
    ASSERT_TRUE(run.killed) << run.output;

    b.open();
    ASSERT_TRUE(b.svc->RecoverPending());
    EXPECT_FALSE(b.lib.exists(".git/quorvel-pending-prune.json"));
    std::string head = b.gitOut("rev-parse " + b.ref);
    // The boundary is a plain index into kPruneSteps: steps 0 to 2 leave the old history, 3 and
    // later the new one. Adding or moving a step before the journal means changing this number.
    bool journaled = step >= 3;  // from the journal on, recovery finishes the prune
    if (!journaled) {
      EXPECT_EQ(head, v[4].hex());
      EXPECT_EQ(b.svc->pinnedSnapshot(), HashSet{v[3].hex()});
      EXPECT_EQ(loadSync(b.lib.git()).records.size(), 1u);
    } else {
      auto now = b.log(b.ref);
      ASSERT_EQ(now.size(), 2u);
      EXPECT_EQ(b.svc->pinnedSnapshot(), HashSet{now[1]}) << "the pin follows its version";
      EXPECT_TRUE(loadSync(b.lib.git()).records.empty());
      auto intents = loadRewriteIntents(b.lib.git());
      ASSERT_EQ(intents.intents.size(), 1u);
      EXPECT_EQ(intents.intents[0].ExpectedServerHead, v[4].hex());
      EXPECT_EQ(intents.intents[0].RewrittenHead, now[0]);
      EXPECT_EQ(b.gitOut("for-each-ref refs/quorvel/pending"), "");
      // Exactly one line is expected whichever step was hit, so recovery must not add a second
      // backup to one already written.
      EXPECT_EQ(b.gitOut("for-each-ref --format='%(objectname)' refs/quorvel/backup"), v[4].hex());
    }
    EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");
  }
}

// Recovery applies a journal only while the branch is still at its old head and the new head
// exists. In each case here the journal is removed, even after a failure, so it cannot come up
// again at the next start.
TEST(PruneRecovery, JournalsThatCannotFinish) {
  BookStore b;
  auto v = b.history(3);
  b.gitOut("config remote.srv.url /nowhere");
  // A failed assertion in here leaves only the lambda, and the test goes on.
  auto journal = [&](const std::string& oldHead, const std::string& newHead) {
    OrderedJson j = OrderedJson::object();
    j["path"] = "Book";
    j["ref"] = b.ref;
    j["oldHead"] = oldHead;
    j["newHead"] = newHead;
    ASSERT_TRUE(writeJournal(b.lib.git(), kJournalPrune, dumpJSON(j)));
  };
  // The branch moved on to a third commit: the journal goes, nothing else.
  journal(v[0].hex(), v[1].hex());
  ASSERT_TRUE(recoverPrune(b.lib.git()));
  EXPECT_EQ(b.gitOut("rev-parse " + b.ref), v[2].hex());
  EXPECT_FALSE(b.lib.exists(".git/quorvel-pending-prune.json"));

  // The rewritten head is gone: nothing applied, the failure says so.
  std::string missing(40, '7');
  // The old head matches the branch this time, so only the absent commit keeps the branch from
  // being moved.
  journal(v[2].hex(), missing);
  auto st = recoverPrune(b.lib.git());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("was never finished"), std::string::npos) << st.error().message();
  EXPECT_EQ(b.gitOut("rev-parse " + b.ref), v[2].hex());
  EXPECT_FALSE(b.lib.exists(".git/quorvel-pending-prune.json"));

  // Not JSON: cleared.
  ASSERT_TRUE(writeJournal(b.lib.git(), kJournalPrune, "{"));
  // An unreadable journal names no branch to finish, so clearing it counts as success, unlike the
  // absent head above.
  ASSERT_TRUE(recoverPrune(b.lib.git()));
  EXPECT_FALSE(b.lib.exists(".git/quorvel-pending-prune.json"));
}

}  // namespace
}  // namespace quorvel::versions

namespace quorvel::versions {
namespace {

using testing::BookStore;
using testing::keepPolicy;

// Keep 2 leaves v4 and v3 on the branch, so v0 can be reached only through the backup ref.
TEST(Backups, RestoringAVersionOnlyABackupHolds) {
  BookStore b;
  auto v = b.history(5);
  auto [res, st] = b.svc->Prune(Context::background(), "Book", keepPolicy(2));
  ASSERT_TRUE(st) << st.error().message();

  struct Refusal {
    std::string ref, hash, text;
  };
  b.lib.write("Other/a.md", "x");
  // This backup does hold v0, so the refusal below can only come from its belonging to another
  // path.
  auto other = b.svc->writePruneBackup(b.repo(), "refs/heads/quorvel/" + *refName("Other"), v[0]);
  ASSERT_TRUE(other);
  std::string upper = v[0].hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case hash has the right length and passes as a hash, but is compared as written and
  // not found. Cutting one digit leaves 39, which is refused for its form.
  std::vector<Refusal> refusals = {
      {res.backupRef, upper, "is not in that backup"},
      {res.backupRef, v[0].hex().substr(1), "is not a version hash"},
      {*other, v[0].hex(), "is not a backup of"},
      {res.backupRef + "x", v[0].hex(), "cannot be read"},
  };
  for (const auto& r : refusals) {
    auto [safety, version, rst] = b.svc->RestoreFromBackup("Book", r.ref, r.hash);
    ASSERT_FALSE(rst) << r.text;
    EXPECT_NE(rst.error().message().find(r.text), std::string::npos) << rst.error().message();
  }
  // The working file matches none of the versions, which is why the restore below has to save it
  // first.
  EXPECT_EQ(b.lib.read("Book/a.md"), "text") << "a refusal writes nothing";

  auto [safety, version, rst] = b.svc->RestoreFromBackup("Book", res.backupRef, v[0].hex());
  ASSERT_TRUE(rst) << rst.error().message();
  EXPECT_EQ(b.lib.read("Book/a.md"), "v0");
  EXPECT_FALSE(safety.empty()) << "the working files differed, so they were saved first";
  // The restore is a new commit on top of the branch; the pruned commit itself is not put back.
  EXPECT_EQ(b.gitOut("rev-parse " + b.ref), version);
  EXPECT_NE(b.gitOut("cat-file commit " + version).find("Quorvel-Kind: restore"), std::string::npos);
  EXPECT_EQ(b.log(b.ref).size(), 4u) << "two kept versions, the safety version and the restore";
}

}  // namespace
}  // namespace quorvel::versions
