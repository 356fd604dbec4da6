/*
 * Checks how saved versions are read back: as a book's version list, its sources, a search over
 * all versions and the history of one document. The tests save through the service or build
 * commits by hand, then compare what the service returns with the hashes they hold or with git's
 * own output. Commits made with st.commit belong to no branch until setRef moves the branch to
 * them, so that call must come before the reading.
 */
#include "internal/versions/store/history.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "internal/versions/store/branch.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/records_fixture.h"

namespace quorvel::versions {
namespace {

// Builds a commit message with the title and the encoded trailers. The path in them is compared
// with the book whose branch holds the commit, so another path yields a version listed as
// external, even with kind manual. The encode result is used unchecked and must succeed.
std::string message(const std::string& title, const std::string& path, const std::string& kind = "dir") {
  Metadata m;
  m.Version = 2;
  m.Kind = "manual";
  m.Path = path;
  m.PathKind = kind;
  return *m.encode(title);
}

std::vector<std::string> hashes(const std::vector<Version>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.Hash);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(History, ListVersionsFollowsTheBook) {
  testing::RecordsStore st;
  st.lib.write("Book/a.md", "один");
  st.lib.write("Book/Notes/n.md", "заметка");
  for (const char* text : {"один два", "один два три"}) {
    auto [r, s] = st.svc->CreateVersion("Book", "");
    ASSERT_TRUE(s) << s.error().message();
    // Writing after the save means each pass stores the text of the pass before: the loop saves
    // "один" and "один два", and leaves "один два три" for the third save, which therefore gains
    // one word.
    st.lib.write("Book/a.md", text);
  }
  auto [r3, s3] = st.svc->CreateVersion("Book", "третья");
  ASSERT_TRUE(s3) << s3.error().message();
  // Setting the rule adds no commit: three saves and the two commits below make the five versions
  // counted later.
  ASSERT_TRUE(st.svc->SetExclusions("Book", [] {
    Rules r;
    r.Path = "Book";
    r.Exclude = {"Notes"};
    return r;
  }()));
  // Another tool's commit, and a version of the program that names another path.
  const std::string ref = testing::branchRefOf("Book");
  Hash head = *Hash::fromHex(testing::git(st.lib.git(), "rev-parse " + ref));
  Hash tree = *Hash::fromHex(testing::git(st.lib.git(), "rev-parse " + ref + "^{tree}"));
  // Both commits reuse the last save's tree and are dated 10 and 20 seconds ahead, so they sort
  // above the three saves, which may share one second.
  Hash other = st.commit(tree, {head}, message("чужая", "Elsewhere"), nowSeconds() + 10);
  Hash foreign = st.commit(tree, {other}, "Правка вручную\n\nподробности\n", nowSeconds() + 20);
  st.setRef(ref, foreign);

  auto all = st.svc->ListVersions("Book", 1, 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(hashes(*all), lines(testing::git(st.lib.git(), "log --first-parent --format=%H " + ref)));
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0].Kind, "external");
  EXPECT_EQ((*all)[0].Title, "Правка вручную");
  EXPECT_FALSE((*all)[0].Restorable);
  EXPECT_EQ((*all)[1].Kind, "external");
  EXPECT_EQ((*all)[1].Title, "чужая");
  EXPECT_EQ((*all)[2].Title, "третья");
  EXPECT_TRUE((*all)[2].Restorable);
  EXPECT_EQ((*all)[2].Words, 1);  // the word delta stored by the save
  EXPECT_EQ((*all)[2].Upload.Total, 0);

  // A document inside the book lists the book's versions.
  auto inside = st.svc->ListVersions("Book/a.md", 1, 0);
  ASSERT_TRUE(inside);
  EXPECT_EQ(hashes(*inside), hashes(*all));
  EXPECT_EQ((*inside)[3].Path, "Book");
  // An excluded path and a path never saved list their own (empty) branch.
  for (const char* p : {"Book/Notes/n.md", "Other"}) {
    auto none = st.svc->ListVersions(p, 1, 0);
    ASSERT_TRUE(none) << p;
    EXPECT_TRUE(none->empty()) << p;
  }

  // Sources: the book; its newest commit has no trailers, so no title.
  auto src = st.svc->Sources("Book/a.md");
  ASSERT_TRUE(src);
  ASSERT_EQ(src->size(), 1u);
  EXPECT_EQ((*src)[0].Path, "Book");
  EXPECT_EQ((*src)[0].Ref, ref);
  EXPECT_EQ((*src)[0].Head, foreign.hex());
  EXPECT_EQ((*src)[0].Title, "");
  EXPECT_TRUE(st.svc->Sources("Book/Notes/n.md")->empty());

  // All versions: a lower-case Cyrillic query finds a capitalised title;
  // local only without servers keeps everything.
  auto found = st.svc->AllVersions("", "  правка ", false, 1, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 1);
  EXPECT_EQ(found->versions[0].Hash, foreign.hex());
  auto local = st.svc->AllVersions("Book", "", true, 1, 2);
  ASSERT_TRUE(local);
  // The total is taken before paging, so it stays 5 while the page holds two.
  EXPECT_EQ(local->total, 5);
  EXPECT_EQ(local->versions.size(), 2u);
  EXPECT_EQ(st.svc->AllVersions("Other", "", false, 1, 0)->total, 0);
}

TEST(History, WalkOrderTiesAndPages) {
  testing::RecordsStore st;
  auto t = st.tree({{"a", "1"}});
  Hash base = st.commit(t, {}, message("base", "Tie"), 100);
  Hash a = st.commit(t, {base}, message("a", "Tie"), 300);
  Hash b = st.commit(t, {base}, message("b", "Tie"), 300);
  Hash m = st.commit(t, {a, b}, message("m", "Tie"), 300);
  // The tip is dated 200, before its own parent at 300, so the order of the graph and the order of
  // time disagree.
  Hash c = st.commit(t, {m}, message("c", "Tie"), 200);
  st.setRef(testing::branchRefOf("Tie"), c);
  // Walk: c, m, a, base, b (first-parent line first); equal times keep it.
  const std::vector<std::string> order{m.hex(), a.hex(), b.hex(), c.hex(), base.hex()};
  struct Case {
    int page, size;
    std::vector<std::string> want;
  } cases[] = {
      {0, 2, {order[0], order[1]}}, {1, 2, {order[0], order[1]}}, {2, 2, {order[2], order[3]}},
      {3, 2, {order[4]}},           {4, 2, {}},                   {1, 0, order},
      {0, 0, order},                {-3, 0, order},               {2, 0, {}},
  };
  for (const auto& cs : cases) {
    auto got = st.svc->ListVersions("Tie", cs.page, cs.size);
    ASSERT_TRUE(got);
    EXPECT_EQ(hashes(*got), cs.want) << cs.page << "/" << cs.size;
  }
}

TEST(History, FileTimeline) {
  testing::RecordsStore st;
  st.lib.write("Book/keep.md", "k");
  ASSERT_TRUE(st.svc->Watch("Book"));
  // Each step is the whole tree of one commit, with paths relative to the book, so leaving a file
  // out deletes it: steps[3] drops a.md.
  struct Step {
    std::map<std::string, std::string> files;
  } steps[] = {{{{"a.md", "x"}}}, {{{"a.md", "y"}}}, {{{"a.md", "y"}, {"b.md", "b"}}}, {{{"b.md", "b"}}},
               {{{"b.md", "b"}, {"c.md", "c"}}}};
  std::vector<Hash> commits;
  for (size_t i = 0; i < std::size(steps); ++i) {
    std::vector<Hash> parents;
    if (!commits.empty()) parents.push_back(commits.back());
    commits.push_back(st.commit(st.tree(steps[i].files), parents, message("v" + std::to_string(i), "Book"), 1000 + i));
  }
  st.setRef(testing::branchRefOf("Book"), commits.back());
  auto tl = st.svc->FileTimeline("Book/a.md", "", false, 1, 0);
  ASSERT_TRUE(tl) << tl.error().message();
  ASSERT_EQ(tl->rows.size(), 5u);
  EXPECT_EQ(tl->total, 5);
  EXPECT_FALSE(tl->truncated);
  // newest first: c added (absent, unchanged), a deleted, b added, a modified, a created
  bool wantPresent[] = {false, false, true, true, true};
  bool wantChanged[] = {false, true, false, true, true};
  for (int i = 0; i < 5; ++i) {
    const auto& r = tl->rows[i];
    // Rows run newest first, so row i belongs to commit 4 - i: row 1 is commit 3, which removed
    // a.md and is both absent and changed.
    EXPECT_EQ(r.Hash, commits[4 - i].hex());
    EXPECT_EQ(r.Present, wantPresent[i]) << i;
    EXPECT_EQ(r.Changed, wantChanged[i]) << i;
    EXPECT_EQ(r.Source, "Book");
    EXPECT_EQ(r.Path, "Book/a.md");
    EXPECT_TRUE(r.Restorable);
    EXPECT_EQ(r.Blob, r.Present ? testing::git(st.lib.git(), "rev-parse " + r.Hash + ":a.md") : "");
  }
  auto changed = st.svc->FileTimeline("Book/a.md", "Book", true, 1, 2);
  ASSERT_TRUE(changed);
  // Commits 3, 1 and 0 changed a.md. They are filtered before paging, so the total is 3 and the
  // page of two holds commits 3 and 1.
  EXPECT_EQ(changed->total, 3);
  ASSERT_EQ(changed->rows.size(), 2u);
  EXPECT_EQ(changed->rows[0].Hash, commits[3].hex());
  EXPECT_TRUE(st.svc->FileTimeline("Book/a.md", "Other", false, 1, 0)->rows.empty());
  EXPECT_NE(dumpJSON(timelineToJSON(*changed)).find(R"("present":false,"restorable":true)"), std::string::npos);
}

TEST(History, TimelineStopsAtOneThousand) {
  testing::RecordsStore st;
  st.lib.write("Big/a.md", "a");
  ASSERT_TRUE(st.svc->Watch("Big"));
  // 1001 commits through fast-import, which writes one pack.
  std::string stream;
  // The data command takes a byte count, so lengths are computed from the strings: the message v10
  // with its newline counts 4, the content 10 counts 2. The content is the commit's number, so
  // each commit changes a.md, and the rising times fix the order.
  for (int i = 1; i <= 1001; ++i) {
    std::string msg = "v" + std::to_string(i) + "\n";
    stream += "commit " + testing::branchRefOf("Big") + "\nmark :" + std::to_string(i) + "\ncommitter Q <q@q> " +
              std::to_string(1000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg;
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    stream += "M 100644 inline a.md\ndata " + std::to_string(std::to_string(i).size()) + "\n" + std::to_string(i) + "\n\n";
  }
  st.lib.write("stream", stream);
  int status = 0;
  testing::runCommand("git --git-dir=" + testing::shellQuote(st.lib.git()) + " fast-import --quiet < " +
                          testing::shellQuote(st.lib.path("stream")),
                      &status);
  ASSERT_EQ(status, 0);
  auto tl = st.svc->FileTimeline("Big/a.md", "", false, 1, 0);
  ASSERT_TRUE(tl) << tl.error().message();
  EXPECT_TRUE(tl->truncated);
  EXPECT_EQ(tl->rows.size(), 1000u);
  // The newest thousand are kept, v1001 down to v2, and v1 is cut off.
  EXPECT_EQ(tl->rows.back().Title, "v2");
  // Exactly 1000: not truncated.
  st.setRef(testing::branchRefOf("Big"), *Hash::fromHex(testing::git(st.lib.git(), "rev-parse " + testing::branchRefOf("Big") + "~1")));
  tl = st.svc->FileTimeline("Big/a.md", "", false, 1, 0);
  ASSERT_TRUE(tl);
  EXPECT_FALSE(tl->truncated);
  EXPECT_EQ(tl->rows.size(), 1000u);
}

TEST(History, SmallRoutines) {
  struct Rel {
    // A path equal to its base gives its last name, not an empty string: a/b/ gives b. The empty
    // path gives a dot, and slashes alone give one slash.
    std::string base, path, want;
  } rels[] = {{"Book", "Book/a/b.md", "a/b.md"}, {"Book", "Book", "Book"}, {"a/b/", "a/b/", "b"},
              {"", "", "."},                     {"//", "//", "/"}};
  for (const auto& r : rels) EXPECT_EQ(relWithin(r.base, r.path).value_or("ERR"), r.want) << r.path;
  // Booklet begins with the letters of Book but is another folder, so a match must end at a slash.
  auto bad = relWithin("Book", "Booklet/a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"("Booklet/a" is not inside "Book")");

  // Rows of one save in two sources collapse into the first.
  auto row = [](std::string src, bool changed) {
    FileVersion f;
    f.Source = src;
    f.Present = true;
    f.Blob = std::string(40, 'b');
    f.Time = TimePoint(std::chrono::seconds(5));
    f.Changed = changed;
    return f;
  };
  // The first two rows share time and blob but come from A and B, so they become one row of A,
  // changed because one of them was. The third equals the first, yet a second row of the same
  // source stays a row of its own.
  auto rows = collapseSharedSaves({row("A", false), row("B", true), row("A", false)});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Changed);
  EXPECT_EQ(rows[1].Source, "A");
}

}  // namespace
}  // namespace quorvel::versions
