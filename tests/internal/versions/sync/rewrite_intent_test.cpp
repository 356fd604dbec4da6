/*
 * Checks the on-disk record of history rewrites that servers have yet to receive. The first test
 * drives the record through the service, reloading the JSON file after each recorded rewrite to
 * see how repeated rewrites merge and when the file disappears. The second writes the file by hand
 * to show which entries survive loading, then checks the refusals of the intent constructor. An
 * entry is matched by its ref and remote together, so one branch holds a separate intent for each
 * server.
 */
#include "internal/versions/sync/rewrite_intent.h"

#include <gtest/gtest.h>

#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "tests/internal/versions/records_fixture.h"

namespace quorvel::versions {
namespace {

// The character must be a hex digit, since the parse result is dereferenced unchecked: '1' gives
// the hash of forty ones.
Hash hashOf(char c) { return *Hash::fromHex(std::string(40, c)); }

TEST(RewriteIntents, RecordedMergedAndDropped) {
  testing::RecordsStore st;
  const std::string file = st.lib.git() + "/quorvel-rewrite-intent.json";
  const std::string ref = "refs/heads/quorvel/" + *refName("Book");

  // No server: nothing recorded, no file.
  ASSERT_TRUE(st.svc->recordRewriteIntent("Book", hashOf('1'), hashOf('2')));
  EXPECT_FALSE(st.lib.exists(".git/quorvel-rewrite-intent.json"));

  // With two remotes configured, a single call has to record two intents.
  testing::git(st.lib.git(), "remote add zeta http://127.0.0.1:1/z");
  testing::git(st.lib.git(), "remote add alpha http://127.0.0.1:1/a");
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(st.svc->recordRewriteIntent("Book", hashOf('1'), hashOf('2')));
  auto s = loadRewriteIntents(st.lib.git());
  ASSERT_EQ(s.intents.size(), 2u);
  for (const auto& i : s.intents) {
    EXPECT_EQ(i.Ref, ref);
    EXPECT_EQ(i.ExpectedServerHead, hashOf('1').hex());
    EXPECT_EQ(i.RewrittenHead, hashOf('2').hex());
    // The second of slack allows for a stored time coarser than the clock's.
    EXPECT_GE(i.UpdatedAt, before - std::chrono::seconds(1));
  }
  TimePoint first = s.intents[0].UpdatedAt;

  // A second prune before a push keeps the expected head.
  ASSERT_TRUE(st.svc->recordRewriteIntent("Book", hashOf('2'), hashOf('3')));
  // The loaded store is a snapshot, so it is read again to see the merge: 1 to 2 followed by 2 to
  // 3 becomes 1 to 3, because the server still holds 1.
  s = loadRewriteIntents(st.lib.git());
  ASSERT_EQ(s.intents.size(), 2u);
  EXPECT_EQ(s.intents[0].ExpectedServerHead, hashOf('1').hex());
  EXPECT_EQ(s.intents[0].RewrittenHead, hashOf('3').hex());
  EXPECT_GE(s.intents[0].UpdatedAt, first);

  // The same rewrite again changes only the path.
  TimePoint moved = s.intents[0].UpdatedAt;
  // The rewritten head 3 equals the recorded one, which makes this the same rewrite; the differing
  // expected head 9 must be ignored and the time left alone.
  auto again = *newRewriteIntent("Book renamed", ref, s.intents[0].Remote, hashOf('9'), hashOf('3'));
  s.put(again);
  EXPECT_EQ(s.intents[0].Path, "Book renamed");
  EXPECT_EQ(s.intents[0].ExpectedServerHead, hashOf('1').hex());
  EXPECT_EQ(s.intents[0].UpdatedAt, moved);

  // Dropping the branch's intents removes the file with the last one.
  ASSERT_TRUE(st.svc->dropRewriteIntents("refs/heads/quorvel/other-00000000"));
  EXPECT_TRUE(st.lib.exists(".git/quorvel-rewrite-intent.json"));
  ASSERT_TRUE(st.svc->dropRewriteIntents(ref));
  EXPECT_FALSE(st.lib.exists(".git/quorvel-rewrite-intent.json"));
  RewriteIntentStore empty = loadRewriteIntents(st.lib.git());
  EXPECT_TRUE(empty.save());  // no file to remove is fine
}

TEST(RewriteIntents, LoadKeepsOnlyUsableEarliest) {
  testing::TempLibrary lib;
  std::filesystem::create_directories(lib.git());
  const std::string h1 = std::string(40, '1'), h2 = std::string(40, '2'), zero(40, '0');
  // Values are joined into the JSON unescaped, so they must hold no quotes or backslashes.
  auto intent = [](std::string ref, std::string remote, std::string exp, std::string rew, std::string at) {
    return R"({"path":"B","ref":")" + ref + R"(","remote":")" + remote + R"(","expectedServerHead":")" + exp +
           R"(","rewrittenHead":")" + rew + R"(","updatedAt":")" + at + R"("})";
  };
  // Of the seven entries, three share "r" on "s" and collapse into the second one; the blank
  // remote, the 39-digit hash and the all-zero head are dropped, which leaves that one and "q".
  lib.write(".git/quorvel-rewrite-intent.json",
            R"({"intents":[)" + intent("r", "s", h1, h2, "2026-01-02T00:00:00Z") + "," +
                intent("r", "s", h2, h1, "2026-01-01T00:00:00.5Z") + "," +  // earlier: wins
                intent("r", "s", h1, h1, "2026-01-01T00:00:00.5Z") + "," +  // equal time: the first stays
                intent("r", "", h1, h2, "2026-01-01T00:00:00Z") + "," + intent("r", "t", h1.substr(1), h2, "2026-01-01T00:00:00Z") +
                "," + intent("r", "u", zero, h2, "2026-01-01T00:00:00Z") + "," +
                intent("q", "s", h1, h2, "2026-01-03T00:00:00Z") + "]}");
  auto s = loadRewriteIntents(lib.git());
  ASSERT_EQ(s.intents.size(), 2u);
  EXPECT_EQ(s.intents[0].ExpectedServerHead, h2);
  EXPECT_EQ(s.intents[1].Ref, "q");

  // A file that does not parse loads as an empty store.
  lib.write(".git/quorvel-rewrite-intent.json", "{nope");
  EXPECT_TRUE(loadRewriteIntents(lib.git()).intents.empty());

  auto bad = newRewriteIntent("B", "r", "s", Hash{}, *Hash::fromHex(h2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(rewrite intent for "r" on "s" names no server head to replace)");
  auto none = newRewriteIntent("B", "", "s", *Hash::fromHex(h1), *Hash::fromHex(h2));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(rewrite intent needs both a ref and a server, got ""/"s")");
}

}  // namespace
}  // namespace quorvel::versions
