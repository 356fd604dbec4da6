// Fetching and pushing books between two libraries through one server, over
// every kind of server: HTTP with Basic auth, HTTPS, SSH and a folder.
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/versions/store/branch.h"
#include "internal/versions/sync/transfer.h"
#include "tests/internal/servers/live_servers_fixture.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::GitServers;
using quorvel::testing::SilentListener;
using testing::LiveServersFixture;
using testing::OtherLibrary;
using testing::TempLibrary;

class TransferTest : public LiveServersFixture {
 protected:
  static void saveVersion(Service& s, const TempLibrary& l, const std::string& book, const std::string& text) {
    l.write(book + "/chapter.md", text);
    (void)s.Watch(book);
    auto [res, st] = s.CreateVersion(book, text);
    ASSERT_TRUE(st) << st.error().message();
  }
  static std::string headOf(Service& s, const std::string& ref) {
    auto h = resolveRef(*s.Repository(), ref);
    return h ? h->hex() : "";
  }
  // The recorded state of `book` on `server`, with its head.
  static std::pair<std::string, std::string> stateOf(Service& s, const std::string& server, const std::string& book) {
    auto rows = s.SyncStates();
    EXPECT_TRUE(rows);
    for (const auto& r : *rows)
      if (r.Remote == server && r.Path == book) return {r.State, r.Head};
    return {"none", ""};
  }
  static std::string syncFile(const TempLibrary& l) {
    std::error_code ec;
    if (!std::filesystem::exists(l.git() + "/quorvel-sync.json", ec)) return "";
    return l.read(".git/quorvel-sync.json");
  }
};

TEST_F(TransferTest, TwoLibrariesShareABookThroughEveryKindOfServer) {
  const std::string n = *refName("book");
  const std::string local = "refs/heads/quorvel/" + n;
  TempLibrary shelf;
  struct Case {
    const char* name;
    std::string url;
    const char* secret;
    const char* user;
    std::string bare;  // where the server keeps the books
  } cases[] = {
      {"web", servers_->httpURL("web.git"), GitServers::kPassword, GitServers::kUser, servers_->repos() + "/web.git"},
      {"secure", servers_->httpsURL("secure.git"), GitServers::kPassword, GitServers::kUser,
       servers_->repos() + "/secure.git"},
      {"keys", servers_->sshURL("keys.git"), "", "", servers_->repos() + "/keys.git"},
      {"shelf", shelf.root(), "", "", shelf.git()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "shelf") servers_->makeRepo(std::string(c.name) + ".git");
    TempLibrary fresh;
    auto aOpen = Service::Open(fresh.root());
    ASSERT_TRUE(aOpen);
    auto& a = **aOpen;
    a.setSecrets(std::make_shared<KeyringSecrets>(keyring));
    OtherLibrary b;
    for (Service* s : {&a, b.svc.get()}) {
      RemoteSpec spec{c.name, c.url, c.user, c.secret, "", false};
      auto saved = s->saveRemote(false, spec);
      ASSERT_TRUE(saved) << saved.error().message();
    }
    saveVersion(a, fresh, "book", "one");
    saveVersion(a, fresh, "notes", "draft");

    // Local only: the server does not hold the book yet; fetching says so
    // and records nothing.
    auto got = a.FetchPaths(Context::background(), c.name, {"book"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(dumpJSON(fetchResultToJSON(*got)), R"({"fetched":[],"missing":["book"]})");
    EXPECT_EQ(classifyRef(*a.Repository(), *Hash::fromHex(headOf(a, local)), Hash{}), "local_only");
    EXPECT_EQ(syncFile(fresh), "");

    // Up to date after the push; the server's branch is the library's.
    auto [pushed, st] = a.pushPaths(Context::background(), c.name, {"book"}, false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(dumpJSON(fetchResultToJSON(pushed)), R"({"fetched":null,"pushed":["book"]})");
    std::string one = headOf(a, local);
    EXPECT_EQ(testing::git(c.bare, "rev-parse refs/heads/quorvel/" + n), one);
    EXPECT_EQ(stateOf(a, c.name, "book"), std::make_pair(std::string("up_to_date"), one));
    EXPECT_TRUE(a.remoteUsedAt(c.name));
    // The first push gave the empty server the library's main branch too.
    EXPECT_EQ(testing::git(c.bare, "rev-parse refs/heads/main"), headOf(a, "refs/heads/main"));
    // A folder server keeps a readable copy of every book pushed to it.
    if (std::string(c.name) == "shelf") EXPECT_EQ(shelf.read("book/chapter.md"), "one");

    // The other library fetches what the server holds and hears of the
    // book it lacks; the book arrives as the server's alone.
    got = b.svc->FetchPaths(Context::background(), c.name, {"book", "notes"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(dumpJSON(fetchResultToJSON(*got)), R"({"fetched":["book"],"missing":["notes"]})");
    EXPECT_EQ(stateOf(*b.svc, c.name, "book"), std::make_pair(std::string("remote_only"), one));
    // It takes the server's copy and saves a version on top, then pushes.
    testing::git(b.lib.git(), "update-ref " + local + " " + one);
    saveVersion(*b.svc, b.lib, "book", "two");
    std::tie(pushed, st) = b.svc->pushPaths(Context::background(), c.name, {"book"}, false);
    ASSERT_TRUE(st) << st.error().message();
    std::string two = headOf(*b.svc, local);
    EXPECT_EQ(stateOf(*b.svc, c.name, "book"), std::make_pair(std::string("up_to_date"), two));

    // Behind: the first library sees the newer version, and may take it.
    got = a.FetchPaths(Context::background(), c.name, {"book"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(stateOf(a, c.name, "book"), std::make_pair(std::string("behind"), two));
    testing::git(fresh.git(), "update-ref " + local + " " + two);
    ASSERT_TRUE(a.FetchPaths(Context::background(), c.name, {"book"}));
    EXPECT_EQ(stateOf(a, c.name, "book").first, "up_to_date");

    // Diverged: both save on top of "two"; the second push is refused,
    // leaves the server as it was and shows the divergence.
    saveVersion(a, fresh, "book", "three here");
    saveVersion(*b.svc, b.lib, "book", "three there");
    std::tie(pushed, st) = b.svc->pushPaths(Context::background(), c.name, {"book"}, false);
    ASSERT_TRUE(st) << st.error().message();
    std::string theirs = headOf(*b.svc, local);
    std::tie(pushed, st) = a.pushPaths(Context::background(), c.name, {"book"}, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kNewerElsewhere)) << st.error().message();
    EXPECT_TRUE(pushed.Pushed.empty());
    EXPECT_EQ(dumpJSON(fetchResultToJSON(pushed)), R"({"fetched":["book"]})");
    EXPECT_EQ(testing::git(c.bare, "rev-parse refs/heads/quorvel/" + n), theirs);
    EXPECT_EQ(stateOf(a, c.name, "book"), std::make_pair(std::string("diverged"), theirs));
    (void)a.Close();
  }
}

TEST_F(TransferTest, APushTheServerRefusesIsAConflictAndRecordsNothing) {
  // The server declines the update after the library's own checks passed:
  // the git library then reports success with the refusal in the per-ref
  // status only.
  servers_->makeRepo("hooked.git");
  std::string bare = servers_->repos() + "/hooked.git";
  {
    std::ofstream hook(bare + "/hooks/pre-receive");
    hook << "#!/bin/sh\nexit 1\n";
  }
  std::filesystem::permissions(bare + "/hooks/pre-receive", std::filesystem::perms::owner_all);
  ASSERT_TRUE(save(false, "hooked", servers_->sshURL("hooked.git")));
  saveVersion(*svc, lib, "book", "one");
  std::string before = syncFile(lib);
  auto [pushed, st] = svc->pushPaths(Context::background(), "hooked", {"book"}, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kNewerElsewhere)) << st.error().message();
  EXPECT_TRUE(pushed.Pushed.empty());
  EXPECT_EQ(syncFile(lib), before);
  EXPECT_EQ(testing::runCommand("git --git-dir=" + bare + " for-each-ref"), "");
  EXPECT_EQ(stateOf(*svc, "hooked", "book").first, "none");
}

TEST_F(TransferTest, AStalledServerEndsAtTheDeadline) {
  setTransferLimits(TransferLimits{std::chrono::seconds(2), std::chrono::seconds(30), std::chrono::seconds(60)});
  SilentListener silent;
  ASSERT_TRUE(save(false, "stalled", "http://127.0.0.1:" + std::to_string(silent.port()) + "/git/book.git"));
  saveVersion(*svc, lib, "book", "one");
  auto start = std::chrono::steady_clock::now();
  auto got = svc->FetchPaths(Context::background(), "stalled", {"book"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), kTransferTimeout)) << got.error().message();
  EXPECT_EQ(got.error().message().rfind("fetch from \"stalled\": ", 0), 0u) << got.error().message();
  auto [pushed, st] = svc->pushPaths(Context::background(), "stalled", {"book"}, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kTransferTimeout)) << st.error().message();
  EXPECT_EQ(st.error().message().rfind("push to \"stalled\": ", 0), 0u) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(syncFile(lib), "");
}

}  // namespace
}  // namespace quorvel::versions
