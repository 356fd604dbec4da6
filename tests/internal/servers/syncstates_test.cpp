// The sync-state listing: recorded states first, then books whose pruned
// history still waits to reach a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/versions/store/branch.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/sync/syncstate.h"
#include "internal/versions/sync/transfer.h"
#include "tests/internal/servers/servers_fixture.h"

namespace quorvel::versions {
namespace {

using testing::ServersFixture;

class SyncStatesTest : public ServersFixture {
 protected:
  std::string commitBook(const std::string& text) {
    lib.write("book/chapter.md", text);
    (void)svc->Watch("book");
    auto [res, st] = svc->CreateVersion("book", text);
    EXPECT_TRUE(st) << st.error().message();
    return testing::git(lib.git(), "rev-parse " + branch());
  }
  std::string branch() { return "refs/heads/quorvel/" + *refName("book"); }
  void intent(const std::string& server, const std::string& expected, const std::string& rewritten) {
    auto store = loadRewriteIntents(svc->storeDir());
    auto i = newRewriteIntent("book", branch(), server, *Hash::fromHex(expected), *Hash::fromHex(rewritten));
    ASSERT_TRUE(i);
    store.put(*i);
    ASSERT_TRUE(store.save());
  }
  std::string listing() {
    auto rows = svc->SyncStates();
    EXPECT_TRUE(rows);
    OrderedJson j = OrderedJson::array();
    for (const auto& r : *rows) j.push_back(syncStateToJSON(r));
    return dumpJSON(j);
  }
};

TEST_F(SyncStatesTest, RecordsComeFirstThenPendingRewrites) {
  EXPECT_EQ(listing(), "[]");
  std::string old = commitBook("one");
  std::string now = commitBook("two");
  const std::string n = *refName("book");

  // A rewrite waiting for a server the book was never fetched from is
  // shown as ahead of it, judged against the head it expects to replace.
  intent("far", old, now);
  EXPECT_TRUE(svc->rewritePendingFor(branch(), "far"));
  EXPECT_FALSE(svc->rewritePendingFor(branch(), "near"));
  std::string far = R"({"path":"book","ref":")" + branch() + R"(","remote":"far","state":"ahead","head":")" + old +
                    R"(","fetchedAt":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(listing(), "[" + far + "]");

  // A record of the same branch and server replaces the intent's row; a
  // record without a path shows the watched book's path.
  {
    SyncStore store = loadSync(svc->storeDir());
    store.set("", branch(), "far", now, "up_to_date", TimePoint{});
    store.set("", "refs/heads/quorvel/gone-12345678", "far", now, "behind", TimePoint{});
    ASSERT_TRUE(store.save());
  }
  auto rows = *svc->SyncStates();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Path, "book");
  EXPECT_EQ(rows[0].State, "up_to_date");
  EXPECT_EQ(rows[1].Path, "");

  // The server's copy as last fetched holds a version outside both
  // histories: the rewrite may not replace it, so it gives no row.
  std::string other = testing::runCommand("git --git-dir=" + lib.git() + " -c user.name=t -c user.email=t@t "
                                          "commit-tree " + now + "^{tree} -m alone");
  other.pop_back();
  testing::git(lib.git(), "update-ref refs/remotes/mid/quorvel/" + n + " " + other);
  intent("mid", old, now);
  EXPECT_FALSE(svc->rewritePendingFor(branch(), "mid"));
  EXPECT_EQ(svc->SyncStates()->size(), 2u);
  // Once it holds the expected head again, the rewrite may go.
  testing::git(lib.git(), "update-ref refs/remotes/mid/quorvel/" + n + " " + old);
  EXPECT_TRUE(svc->rewritePendingFor(branch(), "mid"));
  EXPECT_EQ(svc->SyncStates()->size(), 3u);
}

TEST_F(SyncStatesTest, ClassifyingTwoHeads) {
  std::string one = commitBook("one");
  std::string two = commitBook("two");
  auto h = [](const std::string& s) { return *Hash::fromHex(s); };
  std::string sameTree = testing::runCommand("git --git-dir=" + lib.git() + " -c user.name=t -c user.email=t@t "
                                             "commit-tree " + two + "^{tree} -m copy");
  sameTree.pop_back();
  std::string otherTree = testing::runCommand("git --git-dir=" + lib.git() + " -c user.name=t -c user.email=t@t "
                                              "commit-tree " + one + "^{tree} -m apart");
  otherTree.pop_back();
  std::string missing(40, 'a');
  struct Case {
    std::string local, server, state;
  } cases[] = {
      {"", "", "up_to_date"},        {"", one, "remote_only"},          {one, "", "local_only"},
      {two, two, "up_to_date"},      {two, missing, "unrelated"},       {two, one, "ahead"},
      {one, two, "behind"},          {two, sameTree, "rewritten_same_content"},
      {two, otherTree, "diverged"},
  };
  for (const auto& c : cases) {
    Hash l = c.local.empty() ? Hash{} : h(c.local), s = c.server.empty() ? Hash{} : h(c.server);
    EXPECT_EQ(classifyRef(*svc->Repository(), l, s), c.state) << c.local << " " << c.server;
  }
}

}  // namespace
}  // namespace quorvel::versions
