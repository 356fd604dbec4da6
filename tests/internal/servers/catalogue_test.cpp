// The server catalogue and the remote pusher against real servers on
// 127.0.0.1 (smart HTTP, SSH) and a folder server, checked with the git
// command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/versions/lockfile.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/sync/folderpush.h"
#include "internal/versions/sync/catalogue.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/sync/pushref.h"
#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/sync/upload_refresh.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include "tests/internal/servers/live_servers_fixture.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;

// What the test does when a publish reaches a named step.
std::function<void(std::string_view)> publishStepAction;
void onPublishStep(std::string_view step) {
  if (publishStepAction) publishStepAction(step);
}

using quorvel::testing::GitServers;
using testing::LiveServersFixture;
using testing::TempLibrary;

class Catalogue : public LiveServersFixture {
 protected:
  struct Server {
    std::string name;
    std::string bare;  // where the server's refs are, for the git command
  };
  // One server of each kind, each with a store of its own.
  std::vector<Server> servers(const std::string& tag) {
    std::vector<Server> out;
    servers_->makeRepo(tag + "-web.git");
    EXPECT_TRUE(save(false, "web", servers_->httpURL(tag + "-web.git"), GitServers::kPassword, GitServers::kUser));
    out.push_back({"web", servers_->repos() + "/" + tag + "-web.git"});
    servers_->makeRepo(tag + "-keys.git");
    EXPECT_TRUE(save(false, "keys", servers_->sshURL(tag + "-keys.git")));
    out.push_back({"keys", servers_->repos() + "/" + tag + "-keys.git"});
    EXPECT_TRUE(save(false, "shelf", shelf_.root()));
    out.push_back({"shelf", shelf_.git()});
    return out;
  }

  Hash saveBook(const std::string& path, const std::string& text) {
    lib.write(path + "/text.md", text);
    EXPECT_TRUE(svc->Watch(path));
    auto [r, st] = svc->CreateVersion(path, "v");
    EXPECT_TRUE(st) << st.error().message();
    return head(path);
  }
  Hash head(const std::string& path) {
    auto h = readRef(*svc->Repository(), std::string(kBranchRefPrefix) + *refName(path));
    return h && *h ? **h : Hash{};
  }
  // The ordinary push of a book's branch, never forced.
  Status pushBook(const std::string& server, const std::string& path) {
    auto info = svc->remoteInfo(server, *svc->Repository());
    std::string ref = std::string(kBranchRefPrefix) + *refName(path);
    return pushRefs(Context::background(), *svc->Repository(), *info, svc->remoteAuth(server, *info),
                    {PushSpec{ref + ":" + ref, std::nullopt}});
  }

  TempLibrary shelf_;
};


TEST_F(Catalogue, APushPublishesTheCatalogueOnceAndReadsBack) {
  Hash book = saveBook("book", "first");
  for (const auto& s : servers("publish")) {
    ASSERT_TRUE(pushBook(s.name, "book")) << s.name;
    auto st = svc->withCatalogue(Context::background(), s.name, {{"book", book}}, std::nullopt);
    ASSERT_TRUE(st) << s.name << ": " << st.error().message();

    // What another client sees with the git command.
    std::string text = testing::git(s.bare, "show refs/heads/quorvel/index:index.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << s.name << ": " << text;
    EXPECT_EQ(j["format"], 1);
    ASSERT_EQ(j["paths"].size(), 1u) << s.name;
    EXPECT_EQ(j["paths"][0]["path"], "book");
    EXPECT_EQ(j["paths"][0]["head"], book.hex());
    EXPECT_EQ(j["paths"][0]["versions"].size(), 1u);
    EXPECT_EQ(testing::git(s.bare, "rev-list --count refs/heads/quorvel/index"), "1") << s.name;
    EXPECT_EQ(testing::git(s.bare, "log -1 --format=%an%n%B refs/heads/quorvel/index"),
              "Quorvel Editor\nКаталог версий на сервере\n");
    EXPECT_EQ(text.back(), '}');

    // Nothing changed: the server's catalogue stays the same commit.
    std::string before = testing::git(s.bare, "rev-parse refs/heads/quorvel/index");
    ASSERT_TRUE(svc->withCatalogue(Context::background(), s.name, {{"book", book}}, std::nullopt));
    EXPECT_EQ(testing::git(s.bare, "rev-parse refs/heads/quorvel/index"), before) << s.name;

    auto read = svc->fetchIndex(Context::background(), s.name);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->first.paths.size(), 1u);
    EXPECT_EQ(read->first.paths[0].head, book.hex());
  }
  // The folder store's HEAD now names the catalogue branch.
  EXPECT_EQ(testing::git(shelf_.git(), "symbolic-ref HEAD"), "refs/heads/quorvel/index");

  // A book deleted from the server leaves the catalogue at the next read.
  testing::git(servers_->repos() + "/publish-web.git", "update-ref -d refs/heads/quorvel/" + *refName("book"));
  auto read = svc->fetchIndex(Context::background(), "web");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->first.paths.empty());
}

TEST_F(Catalogue, AnEmptyServerReadsAsAnEmptyCatalogue) {
  for (const auto& s : servers("empty")) {
    auto read = svc->fetchIndex(Context::background(), s.name);
    ASSERT_TRUE(read) << s.name << ": " << read.error().message();
    EXPECT_TRUE(read->first.paths.empty());
    EXPECT_FALSE(read->first.updated);
    EXPECT_NE(encodeIndex(read->first)->find("\"updated\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  }
  auto none = svc->fetchIndex(Context::background(), "nobody");
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), kNoSuchServer));
}

// A server that is alive but trickles its answer a byte at a time: reading
// its catalogue lists its branches and fetches the catalogue branch, and
// both spend one deadline of the operation, not one each.
struct CatalogueDeadline : testing::ServersFixture {
  void TearDown() override {
    setTransferLimits(TransferLimits{});
    ServersFixture::TearDown();
  }
};

TEST_F(CatalogueDeadline, ATricklingServerCostsTheOperationOneDeadline) {
  quorvel::testing::TricklingServer slow(std::chrono::milliseconds(100));
  ASSERT_TRUE(save(false, "slow", "http://127.0.0.1:" + std::to_string(slow.port()) + "/git/book.git"));
  Hash book = [&] {
    lib.write("book/text.md", "text");
    EXPECT_TRUE(svc->Watch("book"));
    EXPECT_TRUE(svc->CreateVersion("book", "v").second);
    auto h = readRef(*svc->Repository(), std::string(kBranchRefPrefix) + *refName("book"));
    return h && *h ? **h : Hash{};
  }();
  const auto budget = std::chrono::milliseconds(1500);
  setTransferLimits(TransferLimits{budget, std::chrono::seconds(1), std::chrono::seconds(1)});
  struct Case {
    const char* what;
    std::function<Status()> run;
  };
  const Case cases[] = {
      {"reading the catalogue",
       [&]() -> Status {
         auto r = svc->fetchIndex(Context::background(), "slow");
         if (!r) return fail(r.error());
         return {};
       }},
      {"publishing after a push", [&] { return svc->pushIndex(Context::background(), "slow", {{"book", book}}, {}); }},
  };
  for (const auto& c : cases) {
    const int before = slow.requests();
    const auto start = std::chrono::steady_clock::now();
    auto st = c.run();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(is(st.error(), kTransferTimeout)) << c.what << ": " << st.error().message();
    // The listing ran out of time, so the fetch was never tried.
    EXPECT_EQ(slow.requests() - before, 1) << c.what;
    EXPECT_LT(took, budget * 3 / 2) << c.what;
  }
}

// The read's deadline is spent on the network, not on waiting for another
// transfer of the same server to let go of it.
TEST_F(Catalogue, WaitingForTheServersLockIsNotSpentFromTheReadsDeadline) {
  servers_->makeRepo("lock-web.git");
  ASSERT_TRUE(save(false, "web", servers_->httpURL("lock-web.git"), GitServers::kPassword, GitServers::kUser));
  // The read itself has time to spare on a busy machine; the other transfer
  // holds the server for longer than the whole deadline.
  const auto deadline = std::chrono::seconds(8);
  setTransferLimits(TransferLimits{deadline, deadline, deadline});
  std::promise<void> held;
  std::thread other([&] {
    std::lock_guard lk(remoteLock("web"));
    held.set_value();
    std::this_thread::sleep_for(deadline + std::chrono::seconds(1));
  });
  held.get_future().wait();
  auto read = svc->fetchIndex(Context::background(), "web");
  other.join();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->first.paths.empty());
}

TEST_F(Catalogue, WorkFromAnotherCloneStopsThePushAndTheLeaseGuardsForcedHeads) {
  Hash mine = saveBook("book", "mine");
  std::string branch = "refs/heads/quorvel/" + *refName("book");
  InstallRemoteSync(newGitRemoteSync(svc));
  for (const auto& s : servers("lease")) {
    ASSERT_TRUE(pushBook(s.name, "book")) << s.name;
    // Another clone adds a version on top and pushes it.
    TempLibrary other;
    testing::runCommand("git clone -q --bare " + s.bare + " " + other.root() + "/c.git");
    std::string c = other.root() + "/c.git";
    std::string tree = testing::git(c, "rev-parse " + branch + "^{tree}");
    std::string theirs = testing::git(c, "-c user.name=o -c user.email=o@o commit-tree " + tree + " -p " + branch +
                                             " -m other");
    testing::git(c, "update-ref " + branch + " " + theirs);
    testing::runCommand("git --git-dir=" + c + " push -q " + s.bare + " " + branch);
    ASSERT_EQ(testing::git(s.bare, "rev-parse " + branch), theirs) << s.name;

    // The ordinary push is refused by the server's per-ref answer.
    Hash next = saveBook("book", "mine again " + s.name);
    auto st = pushBook(s.name, "book");
    ASSERT_FALSE(st) << s.name;
    EXPECT_TRUE(is(st.error(), kNewerElsewhere)) << s.name << ": " << st.error().message();
    EXPECT_TRUE(isNonFastForward(st.error()));
    EXPECT_EQ(testing::git(s.bare, "rev-parse " + branch), theirs);

    // A forced head whose lease saw the old server head is refused...
    auto pusher = remoteSyncValue();
    ASSERT_TRUE(pusher);
    st = pusher->PushNewHead(Context::background(), branch, next, s.name, mine);
    ASSERT_FALSE(st) << s.name;
    EXPECT_TRUE(is(st.error(), kNewerElsewhere)) << s.name << ": " << st.error().message();
    EXPECT_EQ(testing::git(s.bare, "rev-parse " + branch), theirs);
    // ...and goes through when the server is still where the decision saw it.
    st = pusher->PushNewHead(Context::background(), branch, next, s.name, *Hash::fromHex(theirs));
    ASSERT_TRUE(st) << s.name << ": " << st.error().message();
    EXPECT_EQ(testing::git(s.bare, "rev-parse " + branch), next.hex());
    EXPECT_EQ(testing::git(lib.git(), "for-each-ref refs/quorvel/pending-push/"), "");
    mine = next;
  }
  InstallRemoteSync(nullptr);
}

TEST_F(Catalogue, PusherEdgeCases) {
  auto pusher = newGitRemoteSync(svc);
  EXPECT_TRUE(pusher->PushBackup(Context::background(), "", "nobody"));
  Hash missing = *Hash::fromHex("0123456789abcdef0123456789abcdef01234567");
  saveBook("book", "x");
  ASSERT_TRUE(save(false, "shelf", shelf_.root()));
  auto st = pusher->PushNewHead(Context::background(), "refs/heads/quorvel/x", missing, "shelf", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is missing locally"), std::string::npos);
  EXPECT_EQ(testing::git(lib.git(), "for-each-ref refs/quorvel/pending-push/"), "");
  st = pusher->PushNewHead(Context::background(), "refs/heads/quorvel/x", head("book"), "nobody", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kNoSuchServer));

  // A leftover temporary ref is swept when the library opens again.
  testing::git(lib.git(), "update-ref refs/quorvel/pending-push/" + head("book").hex() + " " + head("book").hex());
  ASSERT_TRUE(svc->RecoverPending());
  EXPECT_EQ(testing::git(lib.git(), "for-each-ref refs/quorvel/pending-push/"), "");
}

// What a prune leaves: the branch rewritten onto a new root with the same
// tree and message, and an intent per server.
Hash rewriteLikeAPrune(Service& svc, const TempLibrary& lib, const std::string& path, const Hash& old) {
  std::string branch = std::string(kBranchRefPrefix) + *refName(path);
  lib.write(".msg", testing::git(lib.git(), "log -1 --format=%B " + old.hex()));
  std::string fresh = testing::git(lib.git(), "-c user.name=t -c user.email=t@t commit-tree " + old.hex() +
                                                  "^{tree} -F " + lib.root() + "/.msg");
  std::filesystem::remove(lib.root() + "/.msg");
  testing::git(lib.git(), "update-ref " + branch + " " + fresh);
  Hash h = *Hash::fromHex(fresh);
  std::lock_guard lk(svc.writeMutex());
  EXPECT_TRUE(svc.recordRewriteIntent(path, old, h));
  return h;
}

TEST_F(Catalogue, AfterAPruneTheHeadIsForcedExactlyOnce) {
  saveBook("book", "one");
  Hash old = saveBook("book", "two");
  auto list = servers("prune");
  for (const auto& s : list) {
    auto [r, st] = svc->pushPaths(Context::background(), s.name, {"book"}, false);
    ASSERT_TRUE(st) << s.name << ": " << st.error().message();
  }
  std::string branch = std::string(kBranchRefPrefix) + *refName("book");
  Hash fresh = rewriteLikeAPrune(*svc, lib, "book", old);

  // Without a pusher the rewrite waits.
  InstallRemoteSync(nullptr);
  auto [none, waiting] = svc->mirrorRewrites(Context::background(), "web", {"book"});
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(is(waiting.error(), kNoServerLayer));

  InstallRemoteSync(newGitRemoteSync(svc));
  for (const auto& s : list) {
    auto [forced, st] = svc->mirrorRewrites(Context::background(), s.name, {"book"});
    ASSERT_TRUE(st) << s.name << ": " << st.error().message();
    EXPECT_EQ(forced, std::vector<std::string>{"book"}) << s.name;
    EXPECT_EQ(testing::git(s.bare, "rev-parse " + branch), fresh.hex()) << s.name;
    // Carried: a second propagation forces nothing, and the push is plain.
    auto [again, st2] = svc->mirrorRewrites(Context::background(), s.name, {"book"});
    ASSERT_TRUE(st2);
    EXPECT_TRUE(again.empty()) << s.name;
    auto [r, pushed] = svc->pushPaths(Context::background(), s.name, {"book"}, false);
    EXPECT_TRUE(pushed) << s.name << ": " << pushed.error().message();
  }
  EXPECT_FALSE(lib.exists(".git/quorvel-rewrite-intent.json"));

  // A server whose head moved on elsewhere since the prune stops the push,
  // and keeps stopping it.
  Hash older = fresh;
  Hash newest = rewriteLikeAPrune(*svc, lib, "book", older);
  TempLibrary other;
  std::string c = other.root() + "/c.git";
  testing::runCommand("git clone -q --bare " + list[0].bare + " " + c);
  std::string theirs = testing::git(c, "-c user.name=o -c user.email=o@o commit-tree " + branch + "^{tree} -p " +
                                           branch + " -m elsewhere");
  testing::git(c, "update-ref " + branch + " " + theirs);
  testing::runCommand("git --git-dir=" + c + " push -q " + list[0].bare + " " + branch);
  for (int i = 0; i < 2; ++i) {
    auto [r, st] = svc->pushPaths(Context::background(), list[0].name, {"book"}, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kNewerElsewhere)) << st.error().message();
    EXPECT_NE(st.error().message().find("has versions this machine does not have"), std::string::npos);
    EXPECT_EQ(testing::git(list[0].bare, "rev-parse " + branch), theirs);
  }
  EXPECT_TRUE(lib.exists(".git/quorvel-rewrite-intent.json"));
  (void)newest;
  InstallRemoteSync(nullptr);
}

// Another device's push holds the catalogue's ref just when this one
// publishes: a network server refuses with "failed to update ref" (an update
// hook plays the other push's lock, once), a folder server's push lock is
// taken (held by the test for a moment). The catalogue is published again
// and lists the head the books' push left.
TEST_F(Catalogue, ACatalogueRefusedWhileAnotherPushHeldItsRefIsPublishedAgain) {
  const std::string held = std::string(kBranchRefPrefix) + "index";
  for (const auto& s : servers("busy")) {
    saveBook("book", "one " + s.name);
    auto [first, pushed] = svc->pushPaths(Context::background(), s.name, {"book"}, false);
    ASSERT_TRUE(pushed) << s.name << ": " << pushed.error().message();

    std::thread release;
    if (s.name == "shelf") {
      publishStepAction = [&](std::string_view step) {
        if (step != "catalogue-publish" || release.joinable()) return;
        auto lk = tryLockFile(s.bare + "/" + kFolderPushLockName);
        ASSERT_TRUE(lk) << lk.error().message();
        release = std::thread([lk = std::move(*lk)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          (void)lk.release();
        });
      };
      setCrashHook(onPublishStep);
    } else {
      const std::string hook = s.bare + "/hooks/update";
      std::ofstream(hook) << "#!/bin/sh\n"
                             "[ \"$1\" = " << held << " ] || exit 0\n"
                             "if [ -e held-once ]; then rm -f " << held << ".lock; else\n"
                             "  touch held-once " << held << ".lock; fi\n";
      fs::permissions(hook, fs::perms::owner_all);
    }
    Hash two = saveBook("book", "two " + s.name);
    auto [r, st] = svc->pushPaths(Context::background(), s.name, {"book"}, false);
    setCrashHook(nullptr);
    if (release.joinable()) release.join();
    ASSERT_TRUE(st) << s.name << ": " << st.error().message();
    if (s.name != "shelf") EXPECT_TRUE(fs::exists(s.bare + "/held-once")) << s.name << ": the ref was never held";

    auto j = nlohmann::json::parse(testing::git(s.bare, "show " + held + ":index.json"), nullptr, false);
    ASSERT_EQ(j["paths"].size(), 1u) << s.name << ": " << j;
    EXPECT_EQ(j["paths"][0]["head"], two.hex()) << s.name;
  }
}

TEST_F(Catalogue, TheRefreshGivesARowPerServer) {
  Hash book = saveBook("book", "one");
  auto list = servers("refresh");
  for (const auto& s : list) {
    auto [r, st] = svc->pushPaths(Context::background(), s.name, {"book"}, false);
    ASSERT_TRUE(st) << s.name << ": " << st.error().message();
  }
  ASSERT_TRUE(save(false, "wrong", servers_->httpURL("refresh-web.git"), "nope", GitServers::kUser));
  // Newer work on one server only.
  std::string branch = std::string(kBranchRefPrefix) + *refName("book");
  TempLibrary other;
  std::string c = other.root() + "/c.git";
  testing::runCommand("git clone -q --bare " + list[1].bare + " " + c);
  std::string theirs = testing::git(c, "-c user.name=o -c user.email=o@o commit-tree " + branch + "^{tree} -p " +
                                           branch + " -m elsewhere");
  testing::git(c, "update-ref " + branch + " " + theirs);
  testing::runCommand("git --git-dir=" + c + " push -q " + list[1].bare + " " + branch);

  auto rows = svc->RefreshUploadStatus(Context::background(), {});
  std::string got;
  for (const auto& r : rows) got += dumpJSON(remoteStatusToJSON(r)) + "\n";
  EXPECT_EQ(got,
            "{\"remote\":\"keys\",\"ok\":true,\"newer\":[\"book\"]}\n"
            "{\"remote\":\"shelf\",\"ok\":true}\n"
            "{\"remote\":\"web\",\"ok\":true}\n"
            "{\"remote\":\"wrong\",\"ok\":false,\"reason\":\"сервер отклонил учётные данные\"}\n");
  (void)book;

  // Paths that cannot be cleaned: every server gets the failure, nobody is asked.
  rows = svc->RefreshUploadStatus(Context::background(), {"../outside"});
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) EXPECT_FALSE(r.ok);
}

TEST(RefreshReason, MasksCredentialsAndNamesTheCause) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"authentication required but no callback set", "сервер отклонил учётные данные"},
      {"  ", "сервер не ответил"},
      {"failed to connect to https://bob:pw@host/x", "сервер недоступен: failed to connect to https://***@host/x"},
      {"unable to authenticate", "сервер отклонил учётные данные"},
  };
  for (const auto& c : cases) EXPECT_EQ(refreshReason(Error(c.text)), c.want) << c.text;
}

TEST(CatalogueFormat, SizeRuleMergeAndDecode) {
  auto entry = [](const std::string& path, int versions, size_t titleBytes, const std::string& time) {
    IndexEntry e{path, "file", "refs/heads/quorvel/" + path, std::string(40, 'a'), {}, {}, {}, false};
    for (int i = 0; i < versions; ++i) e.versions.push_back({std::string(40, 'b'), std::string(titleBytes, 'x'), time, "manual"});
    return e;
  };
  // Two long histories over the limit: both lose versions, both are marked.
  RemoteIndex big;
  big.paths = {entry("a", 100, 24000, "2026-01-02T00:00:00Z"), entry("b", 100, 24000, "2026-01-01T00:00:00Z")};
  auto text = encodeIndex(big);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_LE(text->size(), kIndexSizeLimit);
  auto back = decodeIndex(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->paths[0].truncated && back->paths[1].truncated);
  EXPECT_LT(back->paths[0].versions.size(), 100u);
  // One version each and still too large: refused.
  RemoteIndex single;
  single.paths = {entry("a", 1, 5000000, "2026-01-01T00:00:00Z")};
  auto refused = encodeIndex(single);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the index does not fit in 4194304 bytes");

  // Merge: fresh entries replace, newest first, equal times by path.
  RemoteIndex fresh, existing;
  fresh.paths = {entry("c", 1, 1, "2026-01-01T00:00:00Z")};
  existing.paths = {entry("c", 2, 1, "2020-01-01T00:00:00Z"), entry("b", 1, 1, "2026-01-01T00:00:00Z"),
                    entry("z", 1, 1, "2027-01-01T00:00:00Z")};
  auto merged = MergeIndex(fresh, existing);
  ASSERT_EQ(merged.paths.size(), 3u);
  EXPECT_EQ(merged.paths[0].path, "z");
  EXPECT_EQ(merged.paths[1].path, "b");
  EXPECT_EQ(merged.paths[2].path, "c");
  EXPECT_EQ(merged.paths[2].versions.size(), 1u);

  // HTML-safe strings, format check.
  RemoteIndex odd;
  odd.paths = {entry("<&>", 0, 0, "")};
  EXPECT_NE(encodeIndex(odd)->find("\\u003c\\u0026\\u003e"), std::string::npos);
  auto v2 = decodeIndex(R"({"format":2,"paths":[]})");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "the index is format 2, this build reads 1");
}

}  // namespace
}  // namespace quorvel::versions
