/*
 * Exercises the per-server sync records kept in .git/quorvel-sync.json, their effect on creating a
 * version, and the size estimate for a path. A record is identified by its ref and remote
 * together, and carries a head, a state and a fetch time. Changes made through set stay in memory
 * until save writes the file, and loadSync reads it back. CreateVersion works from the file, so
 * the tests save the store before calling it. The estimate tests use no sync records: they compare
 * files on disk with what a version already holds.
 */
#include "internal/versions/sync/syncstate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "tests/internal/versions/records_fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

TEST(SyncStore, SetGuardsAndReplaces) {
  TempLibrary lib;
  std::filesystem::create_directories(lib.git());
  SyncStore s = loadSync(lib.git());
  const std::string h1(40, '1'), h2(40, 'a');
  TimePoint t1{std::chrono::seconds(1000)}, t2{std::chrono::seconds(2000)};
  s.set("Book", "refs/heads/quorvel/book-1", "srv", h1, "equal", t1);
  ASSERT_EQ(s.records.size(), 1u);
  // An unknown state, an empty state, a 39-digit head and a head with a non-hex last digit. They
  // are set under the unused remote "other", so one that got through would add a second record and
  // show in the count.
  struct Bad {
    std::string head, state;
  } bad[] = {{h1, "sideways"}, {h1, ""}, {h1.substr(1), "ahead"}, {std::string(39, '1') + "g", "ahead"}};
  for (const auto& b : bad) s.set("Book", "refs/heads/quorvel/book-1", "other", b.head, b.state, t1);
  EXPECT_EQ(s.records.size(), 1u);
  // The same ref under another remote is a separate record, and an empty path is accepted.
  s.set("", "refs/heads/quorvel/book-1", "two", h2, "ahead", t1);
  s.set("Renamed", "refs/heads/quorvel/book-1", "srv", h2, "behind", t2);  // in place, path and time too
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].Path, "Renamed");
  EXPECT_EQ(s.records[0].State, "behind");
  EXPECT_EQ(s.records[0].FetchedAt, t2);
  ASSERT_TRUE(s.save());
  // The second record has no "path" key because its path is empty. Times are written in UTC: 2000
  // s after the epoch is 33 min 20 s, 1000 s is 16 min 40 s.
  EXPECT_EQ(lib.read(".git/quorvel-sync.json"),
            R"({"records":[{"path":"Renamed","ref":"refs/heads/quorvel/book-1","remote":"srv","head":")" + h2 +
                R"(","state":"behind","fetchedAt":"1970-01-01T00:33:20Z"},{"ref":"refs/heads/quorvel/book-1","remote":"two","head":")" +
                h2 + R"(","state":"ahead","fetchedAt":"1970-01-01T00:16:40Z"}]})");
  SyncStore back = loadSync(lib.git());
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[1].FetchedAt, t1);

  // Broken JSON, a wrong top-level type and a null list all load as an empty store.
  for (std::string damaged : {"{not json", "[1,2]", R"({"records":null})"}) {
    lib.write(".git/quorvel-sync.json", damaged);
    EXPECT_TRUE(loadSync(lib.git()).records.empty()) << damaged;
  }
}

TEST(SyncStore, Reconcile) {
  const std::string ref = "refs/heads/quorvel/book-1", other = "refs/heads/quorvel/other-2";
  Hash newHead = *Hash::fromHex(std::string(40, 'b')), older = *Hash::fromHex(std::string(40, 'c'));
  // Built anew for each case, since reconcile removes records in place.
  auto make = [&] {
    SyncStore s;
    s.records = {{"", ref, "one", newHead.hex(), "ahead", {}},
                 {"", ref, "two", older.hex(), "diverged", {}},
                 {"", other, "one", newHead.hex(), "ahead", {}},
                 {"", ref, "three", std::string(40, 'B'), "ahead", {}}};  // upper case never matches
    return s;
  };
  // The prefix "refs/heads/quorvel/" is 19 characters long, so the next five give "book-" or
  // "other".
  auto remotes = [](const SyncStore& s) {
    std::vector<std::string> out;
    for (const auto& r : s.records) out.push_back(r.Ref.substr(19, 5) + ":" + r.Remote);
    return out;
  };
  SyncStore a = make();
  // With no merged heads listed, a record goes when both its ref and its head match: "one" is
  // dropped, while the other branch keeps its record of the same head.
  EXPECT_TRUE(a.reconcile(ref, {}, newHead));
  EXPECT_EQ(remotes(a), (std::vector<std::string>{"book-:two", "other:one", "book-:three"}));
  SyncStore b = make();
  // Heads passed in the list count as matches too, so "two" goes along with "one".
  EXPECT_TRUE(b.reconcile(ref, {older}, newHead));
  EXPECT_EQ(remotes(b), (std::vector<std::string>{"other:one", "book-:three"}));
  SyncStore c = make();
  // A default-constructed new head drops nothing, and the result is false.
  EXPECT_FALSE(c.reconcile(ref, {}, Hash{}));
  EXPECT_EQ(c.records.size(), 4u);
}

// A save reads the records from the file: "behind" refuses it, "diverged"
// makes a merge commit naming the server head, and the merged record goes.
TEST(SyncStore, SaveRefusesBehindAndMergesDiverged) {
  testing::RecordsStore st;
  st.lib.write("Book/a.md", "Один два три.");
  auto [r1, s1] = st.svc->CreateVersion("Book", "первая");
  ASSERT_TRUE(s1) << s1.error().message();
  Hash h1 = *Hash::fromHex(r1.Versions[0].Hash);
  // A child of h1 that the local branch does not point to; it plays the version saved on another
  // computer.
  Hash fork = st.commit(st.tree({{"a.md", "Один два три, с другого компьютера."}}), {h1}, "fork\n", 2000000000);
  const std::string ref = testing::branchRefOf("Book");

  SyncStore sync = loadSync(st.lib.git());
  sync.set("Book", ref, "srv", fork.hex(), "behind", std::chrono::system_clock::now());
  ASSERT_TRUE(sync.save());
  st.lib.write("Book/a.md", "Один два три четыре.");
  auto [r2, s2] = st.svc->CreateVersion("Book", "");
  ASSERT_FALSE(s2);
  EXPECT_TRUE(is(s2.error(), kNewerElsewhere));
  // The refused save left the branch on h1.
  EXPECT_EQ(testing::git(st.lib.git(), "rev-parse " + ref), h1.hex());

  // The local history moves on: the server head now diverges from it.
  sync.records.clear();
  // Clearing the list in memory is not enough: until the file is rewritten, the "behind" record
  // would go on refusing the save.
  ASSERT_TRUE(sync.save());
  auto [r2b, s2b] = st.svc->CreateVersion("Book", "");
  ASSERT_TRUE(s2b) << s2b.error().message();
  // h2 and the fork are now both children of h1, which is what "diverged" describes.
  const std::string h2 = r2b.Versions[0].Hash;

  sync.set("Book", ref, "srv", fork.hex(), "diverged", std::chrono::system_clock::now());
  // Same head, different branch: this record shows that the cleanup after a merge goes by ref and
  // not by head alone.
  sync.set("Book", testing::branchRefOf("Other"), "srv", fork.hex(), "diverged", std::chrono::system_clock::now());
  ASSERT_TRUE(sync.save());
  st.lib.write("Book/a.md", "Один два три четыре пять.");
  auto [r3, s3] = st.svc->CreateVersion("Book", "слияние");
  ASSERT_TRUE(s3) << s3.error().message();
  const std::string merged = r3.Versions[0].Hash;
  // Parent order matters: the local head comes first, the server's second.
  EXPECT_EQ(testing::git(st.lib.git(), "log -1 --format=%P " + merged), h2 + " " + fork.hex());
  EXPECT_NE(testing::git(st.lib.git(), "log -1 --format=%B " + merged).find("Quorvel-Remote-Heads: " + fork.hex()),
            std::string::npos);
  // Compared with the local head alone: one word added.
  EXPECT_EQ(r3.Versions[0].Words, 1);
  EXPECT_EQ(st.svc->metaSnapshot().at(merged).words, 1);
  // The merged record is dropped; the other branch's stays.
  auto after = loadSync(st.lib.git());
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(after.records[0].Ref, testing::branchRefOf("Other"));
}

TEST(Estimate, SizesAndRefusals) {
  testing::RecordsStore st;
  st.lib.write("Book/a.html", "<p>текст</p>");
  st.lib.write("Book/sub/b.html", "<p>ещё</p>");
  // Read by the version well after their last change: the cache trusts them.
  testing::waitPastChange(st.lib.root(), "Book/a.html");
  testing::waitPastChange(st.lib.root(), "Book/sub/b.html");
  auto [r, s] = st.svc->CreateVersion("Book", "");
  ASSERT_TRUE(s) << s.error().message();
  Rules none;
  // Builds rules with a given path and exclusions, for the refusals below.
  auto named = [](std::string path, std::vector<std::string> exclude) {
    Rules r;
    r.Path = std::move(path);
    r.Exclude = std::move(exclude);
    return r;
  };
  // Both files are already in the version unchanged, so nothing is left to add.
  EXPECT_EQ(st.svc->Estimate("Book", "dir", none), 0);
  st.lib.write("Book/pic.png", std::string(1234, 'x'));
  st.lib.write("Book/new.html", "12345");
  ::symlink("a.html", st.lib.path("Book/link").c_str());
  // The new files count by their size in bytes, 1234 + 5 = 1239; the versioned files and the
  // symlink add nothing.
  EXPECT_EQ(st.svc->Estimate("Book", "dir", none), 1234 + 5);
  Rules images;
  images.MediaImages = true;
  images.Exclude = {"new.html"};
  // The image rule leaves out pic.png and the exclusion leaves out new.html, which brings 1239
  // down to 0.
  EXPECT_EQ(st.svc->Estimate("Book", "dir", images), 0);
  EXPECT_EQ(st.svc->Estimate("Book/new.html", "file", none), 5);
  EXPECT_EQ(st.svc->Estimate("Book/a.html", "file", none), 0);

  // Each case expects the exact message. Rules naming another path are refused even with no
  // exclusions, while an empty rules path passes that check and lets "../x" reach its own.
  struct Case {
    std::string path, kind;
    Rules rules;
    std::string want;
  } cases[] = {
      {"Book", "file", none, "Book is not a file"},
      {"Book/a.html", "dir", none, "Book/a.html is not a folder"},
      {"Book", "tree", none, "unknown path kind \"tree\""},
      {"Book", "dir", named("Other", {}),
       "an exclusion is relative to the watched path: rules name \"Other\", path is \"Book\""},
      {"Book", "dir", named("", {"../x"}), "excluded path \"../x\""},
  };
  for (const auto& c : cases) {
    auto got = st.svc->Estimate(c.path, c.kind, c.rules);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A path that does not exist and the library root are both refused.
  EXPECT_FALSE(st.svc->Estimate("Missing", "dir", none));
  EXPECT_FALSE(st.svc->Estimate(".", "dir", none));
  // Callers can recognise the mismatch by its error kind, without comparing message text.
  EXPECT_TRUE(is(st.svc->Estimate("Book", "dir", named("x", {})).error(), kExclusionRelative));
}

}  // namespace
}  // namespace quorvel::versions
