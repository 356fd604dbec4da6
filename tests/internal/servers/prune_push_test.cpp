// A device's own prunes, reclaims and renames carried to real servers (a
// folder, smart HTTP and SSH on 127.0.0.1): no other writer ever touches
// the server, so each push must go through, and leave the server, the
// tracking ref and the sync record naming the same head, with both stores
// whole.
#include <gtest/gtest.h>

#include <string>

#include "internal/library/atomic.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/sync/transfer.h"
#include "tests/internal/servers/live_servers_fixture.h"
#include "tests/internal/versions/prune_fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::GitServers;
using testing::git;
using testing::TempLibrary;

enum class ServerKind { folder, http, ssh };

class PrunePush : public testing::LiveServersFixture {
 protected:
  void TearDown() override {
    InstallRemoteSync(nullptr);
    device_.reset();
    LiveServersFixture::TearDown();
  }

  // A new device (library) with the server "srv" of the given kind, empty;
  // `store` is the server's git folder.
  void start(ServerKind kind) {
    InstallRemoteSync(nullptr);
    device_ = std::make_unique<testing::OtherLibrary>();
    lib_ = &device_->lib;
    dev = device_->svc;
    static int serial = 0;
    const std::string repo = "prune-push-" + std::to_string(++serial) + ".git";
    Result<RemoteInfo> saved = fail(Error("no server"));
    switch (kind) {
      case ServerKind::folder:
        shelf_ = std::make_unique<TempLibrary>();
        store = shelf_->git();
        saved = dev->saveRemote(false, RemoteSpec{"srv", shelf_->root()});
        break;
      case ServerKind::http:
        servers_->makeRepo(repo);
        store = servers_->repos() + "/" + repo;
        saved = dev->saveRemote(
            false, RemoteSpec{"srv", servers_->httpURL(repo), GitServers::kUser, GitServers::kPassword});
        break;
      case ServerKind::ssh:
        servers_->makeRepo(repo);
        store = servers_->repos() + "/" + repo;
        saved = dev->saveRemote(false, RemoteSpec{"srv", servers_->sshURL(repo)});
        break;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    InstallRemoteSync(newGitRemoteSync(dev));
  }

  void version(const std::string& book, const std::string& text) {
    lib_->write(book + "/chapter.md", text);
    ASSERT_TRUE(dev->Watch(book));
    auto [made, st] = dev->CreateVersion(book, "");
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string pruneKeep(const std::string& book, int keep) {
    auto [pruned, st] = dev->Prune(Context::background(), book, testing::keepPolicy(keep));
    EXPECT_TRUE(st) << st.error().message();
    return pruned.backupRef;
  }
  void reclaim(const std::string& book, const std::string& backup) {
    auto [res, st] = dev->Reclaim(book, {backup});
    ASSERT_TRUE(st) << st.error().message();
  }
  Status push(const std::string& book) {
    auto [r, st] = dev->pushPaths(Context::background(), "srv", {book}, false);
    return st;
  }
  void rename(const std::string& from, const std::string& to) {
    auto plan = dev->PrepareMove(Context::background(), from, to);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_TRUE(library::moveFile(lib_->path(from), lib_->path(to)));
    auto st = dev->ApplyMove(Context::background(), **plan);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string local(const std::string& book) { return git(lib_->git(), "rev-parse " + localBranch(*refName(book))); }
  std::string onServer(const std::string& book) {
    return git(store, "rev-parse --verify -q " + localBranch(*refName(book)));
  }
  std::string tracking(const std::string& book) {
    return git(lib_->git(), "rev-parse --verify -q " + trackingRef("srv", *refName(book)));
  }
  std::string recorded(const std::string& book) {
    auto rows = dev->SyncStates();
    if (!rows) return "<" + rows.error().message() + ">";
    for (const auto& r : *rows)
      if (r.Path == book && r.Remote == "srv") return r.Head + " " + r.State;
    return "<no record>";
  }
  // The push went through and everything names the library's head.
  void expectPushedWhole(const std::string& book) {
    auto st = push(book);
    ASSERT_TRUE(st) << st.error().message();
    const std::string head = local(book);
    EXPECT_EQ(onServer(book), head);
    EXPECT_EQ(tracking(book), head);
    EXPECT_EQ(recorded(book), head + " up_to_date");
    EXPECT_EQ(quorvel::testing::gitFsckProblems(lib_->git()), "");
    EXPECT_EQ(quorvel::testing::gitFsckProblems(store), "");
  }

  std::string store;
  std::shared_ptr<Service> dev;
  TempLibrary* lib_ = nullptr;

 private:
  std::unique_ptr<TempLibrary> shelf_;
  std::unique_ptr<testing::OtherLibrary> device_;
};

struct PrunePushServer {
  const char* name;
  ServerKind kind;
};
const PrunePushServer kPrunePushServers[] = {{"folder", ServerKind::folder}, {"http", ServerKind::http}, {"ssh", ServerKind::ssh}};

// The versions the prune removed were reachable only from its backup: once
// the writer reclaims it, the head the pending removal expects the server
// to hold is known by its name alone, and the push must still carry it.
TEST_F(PrunePush, AReclaimAfterAPruneLeavesTheDevicesOwnPushGoingThrough) {
  for (const auto& c : kPrunePushServers) {
    SCOPED_TRACE(c.name);
    start(c.kind);
    for (int i = 1; i <= 4; ++i) version("book", "правка " + std::to_string(i));
    auto st = push("book");
    ASSERT_TRUE(st) << st.error().message();
    version("book", "правка 5");
    version("book", "правка 6");
    // Another book pruned and reclaimed: the store is packed, the book's
    // unpushed versions with it.
    for (int i = 1; i <= 3; ++i) version("notes", "заметка " + std::to_string(i));
    reclaim("notes", pruneKeep("notes", 1));
    reclaim("book", pruneKeep("book", 2));
    ASSERT_EQ(git(lib_->git(), "rev-list --count " + localBranch(*refName("book"))), "2");
    expectPushedWhole("book");
    auto kept = dev->Housekeeping(Context::background(), true);
    EXPECT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(quorvel::testing::gitFsckProblems(lib_->git()), "");
  }
}

// A push that carries a prune replaces the server's branch by force; the
// tracking ref follows it there, as after any other push.
TEST_F(PrunePush, APushCarryingAPruneMovesTheTrackingRefToTheNewHead) {
  for (const auto& c : kPrunePushServers) {
    SCOPED_TRACE(c.name);
    start(c.kind);
    version("book", "один");
    version("book", "два");
    version("book", "три");
    auto st = push("book");
    ASSERT_TRUE(st) << st.error().message();
    const std::string before = tracking("book");
    pruneKeep("book", 1);
    expectPushedWhole("book");
    EXPECT_NE(tracking("book"), before);
  }
}

// A book pushed, renamed, pruned, pushed under its new name and renamed
// back: the server's copy under the old name is this device's own older
// history, and the push replaces it rather than calling it another
// device's.
TEST_F(PrunePush, ABookRenamedBackAfterAPruneIsPushedOverItsOldCopy) {
  for (const auto& c : kPrunePushServers) {
    if (c.kind == ServerKind::ssh) continue;
    SCOPED_TRACE(c.name);
    start(c.kind);
    for (int i = 1; i <= 3; ++i) version("book", "правка " + std::to_string(i));
    auto st = push("book");
    ASSERT_TRUE(st) << st.error().message();
    rename("book", "novel");
    pruneKeep("novel", 1);
    expectPushedWhole("novel");
    rename("novel", "book");
    expectPushedWhole("book");
    // A fetch finds nothing to part over.
    auto fetched = dev->FetchPaths(Context::background(), "srv", {"book"});
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(recorded("book"), local("book") + " up_to_date");
    version("book", "после всего");
    expectPushedWhole("book");
  }
}

}  // namespace
}  // namespace quorvel::versions
