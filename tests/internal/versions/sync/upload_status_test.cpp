#include "internal/versions/sync/upload_status.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/versions/sync/remote_conn.h"
#include "tests/internal/versions/records_fixture.h"

namespace quorvel::versions {
namespace {

// A straight history of `n` commits above `parent` on a tree of its own.
std::vector<Hash> chain(testing::RecordsStore& st, Hash parent, int n, int64_t t0) {
  std::vector<Hash> out;
  Hash tree = st.tree({{"a", "x"}});
  for (int i = 0; i < n; ++i) {
    std::vector<Hash> parents;
    if (!parent.isZero()) parents.push_back(parent);
    parent = st.commit(tree, parents, "v" + std::to_string(i) + "\n", t0 + i);
    out.push_back(parent);
  }
  return out;
}

void record(testing::RecordsStore& st, const std::string& path, const std::string& server, const std::string& head) {
  SyncStore s = loadSync(st.lib.git());
  s.set(path, testing::branchRefOf(path), server, head, "ahead", std::chrono::system_clock::now());
  ASSERT_TRUE(s.save());
}

TEST(UploadStatus, FromSyncRecords) {
  testing::RecordsStore st;
  st.lib.write("Book/a.md", "a");
  ASSERT_TRUE(st.svc->Watch("Book"));
  auto uploaded = chain(st, Hash{}, 3, 1000);
  auto local = chain(st, uploaded.back(), 2, 2000);
  st.setRef(testing::branchRefOf("Book"), local.back());

  // No server configured: empty statuses, nothing pending.
  auto none = st.svc->ListVersions("Book", 1, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].Upload.Total, 0);
  EXPECT_EQ(st.svc->PendingUploadCount().count, 0);

  // Configured in another order than byte order; a record on "zeta" only.
  testing::git(st.lib.git(), "remote add zeta http://127.0.0.1:1/z");
  testing::git(st.lib.git(), "remote add Alpha http://127.0.0.1:1/A");
  record(st, "Book", "zeta", uploaded.back().hex());
  auto v = st.svc->ListVersions("Book", 1, 0);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 5u);
  EXPECT_EQ(dumpJSON(uploadStatusToJSON((*v)[0].Upload)),
            R"({"uploaded":[],"absent":["zeta"],"unknown":["Alpha"],"total":2})");
  EXPECT_EQ(dumpJSON(uploadStatusToJSON((*v)[2].Upload)),
            R"({"uploaded":["zeta"],"absent":[],"unknown":["Alpha"],"total":2})");
  auto p = st.svc->PendingUploadCount();
  EXPECT_EQ(p.count, 2);
  EXPECT_FALSE(p.capped);

  // A recorded head the local store does not hold: unknown everywhere.
  record(st, "Book", "Alpha", std::string(40, 'e'));
  v = st.svc->ListVersions("Book", 1, 0);
  EXPECT_EQ((*v)[4].Upload.Unknown, std::vector<std::string>{"Alpha"});
  // Local-only listing drops what zeta holds.
  auto only = st.svc->AllVersions("", "", true, 1, 0);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->total, 2);

  // A server holding the local head: nothing pending, whatever the others hold.
  record(st, "Book", "Alpha", local.back().hex());
  EXPECT_EQ(st.svc->PendingUploadCount().count, 0);
}

TEST(UploadStatus, PendingCounts) {
  testing::RecordsStore st;
  testing::git(st.lib.git(), "remote add srv http://127.0.0.1:1/s");
  for (const char* book : {"Five", "Many", "Merge"}) {
    st.lib.write(std::string(book) + "/a.md", "a");
    ASSERT_TRUE(st.svc->Watch(book));
  }
  // 5 local versions above 20 uploaded ones.
  auto up = chain(st, Hash{}, 20, 1000);
  auto five = chain(st, up.back(), 5, 2000);
  st.setRef(testing::branchRefOf("Five"), five.back());
  record(st, "Five", "srv", up.back().hex());
  EXPECT_EQ(st.svc->PendingUploadCount().count, 5);

  // A merge joins the server's line: uploaded commits below it no longer
  // stop the count, so the local side line is counted too.
  auto base = chain(st, Hash{}, 2, 3000);
  auto side = chain(st, base.back(), 3, 3100);       // local only
  auto server = chain(st, base.back(), 1, 3200);     // on the server
  Hash tree = st.tree({{"a", "x"}});
  Hash merge = st.commit(tree, {server.back(), side.back()}, "merge\n", 3300);
  st.setRef(testing::branchRefOf("Merge"), merge);
  record(st, "Merge", "srv", server.back().hex());
  // merge + 3 side commits
  EXPECT_EQ(st.svc->PendingUploadCount().count, 5 + 4);

  // 130 versions on no server: capped at 100.
  auto many = chain(st, Hash{}, 130, 4000);
  st.setRef(testing::branchRefOf("Many"), many.back());
  auto capped = st.svc->PendingUploadCount();
  EXPECT_EQ(capped.count, 100);
  EXPECT_TRUE(capped.capped);
  EXPECT_EQ(dumpJSON(pendingUploadToJSON(capped)), R"({"count":100,"capped":true})");
}

// The servers are the names of the store's remote.<name>.url and
// remote.<name>.pushurl entries, whatever else the configuration holds.
TEST(UploadStatus, ServerNamesFromTheConfiguration) {
  testing::RecordsStore st;
  const std::string git = st.lib.git();
  testing::git(git, "remote add zeta http://127.0.0.1:1/z");
  testing::git(git, "config remote.pushonly.pushurl http://127.0.0.1:1/p");
  testing::git(git, "config remote.dotted.name.url http://127.0.0.1:1/d");
  testing::git(git, "config remote.fetchonly.fetch '+refs/heads/*:refs/remotes/fetchonly/*'");
  testing::git(git, "config quorvel.zeta.prefix quorvel/");
  auto names = st.svc->remoteNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"dotted.name", "pushonly", "zeta"}));
}

// The libgit2 calls behind every listing of versions and every transfer
// keep nothing: libgit2's own listing of remotes and its address rewriting
// leaked about 20 KB for each configuration entry on each call. An unnamed
// remote keeps the configured address as it is.
TEST(UploadStatus, ServerCallsKeepNoMemory) {
  testing::RecordsStore st;
  const std::string git = st.lib.git();
  testing::git(git, "remote add nas http://127.0.0.1:1/lib.git");
  testing::git(git, "config quorvel.nas.prefix quorvel/");
  testing::git(git, "config url.http://127.0.0.1:2/.insteadOf http://127.0.0.1:1/");
  auto handle = st.repo->borrow();
  ASSERT_TRUE(handle);
  git_remote* remote = nullptr;
  ASSERT_EQ(createAnonymousRemote(&remote, handle->get(), "http://127.0.0.1:1/lib.git"), 0);
  EXPECT_STREQ(git_remote_url(remote), "http://127.0.0.1:1/lib.git");
  git_remote_free(remote);

  const std::pair<const char*, std::function<void()>> calls[] = {
      {"server names", [&] { EXPECT_EQ(st.svc->serverNames(), std::vector<std::string>{"nas"}); }},
      {"an unnamed remote",
       [&] {
         git_remote* r = nullptr;
         ASSERT_EQ(createAnonymousRemote(&r, handle->get(), "http://127.0.0.1:1/lib.git"), 0);
         git_remote_free(r);
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 10; ++i) call();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 300; ++i) call();
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after > before ? after - before : 0, 512u << 10) << "bytes kept by 300 calls";
  }
}

}  // namespace
}  // namespace quorvel::versions
