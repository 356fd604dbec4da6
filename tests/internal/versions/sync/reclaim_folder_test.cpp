// Prunes and reclaims beside versions and pushes to a folder server: a
// reclaim keeps every object that a ref, or an object it leaves in place,
// still needs, and no push, fetch or take points a ref at a version whose
// history the store does not hold whole. Each case ends with the git
// command's full check of the library's store and of the server's.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/versions/errors.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/sync/transfer.h"
#include "tests/internal/versions/bring_fixture.h"
#include "tests/internal/versions/prune_fixture.h"

namespace quorvel::versions {
namespace {

using testing::git;
using testing::TempLibrary;

// One library with a folder server ("shelf").
struct Device {
  TempLibrary lib, shelf;
  std::shared_ptr<Service> svc;
  Device() {
    auto s = Service::Open(lib.root());
    EXPECT_TRUE(s) << s.error().message();
    svc = *s;
    testing::addShelf(*svc, shelf.root());
    // A push that carries a prune replaces the server's head through it.
    InstallRemoteSync(newGitRemoteSync(svc));
  }
  ~Device() {
    InstallRemoteSync(nullptr);
    (void)svc->Close();
  }

  std::string version(const std::string& book, const std::string& text) {
    lib.write(book + "/ch.md", text);
    auto [made, st] = svc->CreateVersion(book, "");
    EXPECT_TRUE(st) << st.error().message();
    return testing::refAt(lib.git(), testing::branchOf(book));
  }
  Status push(const std::string& book) {
    return svc->pushPaths(Context::background(), testing::kShelf, {book}, false).second;
  }
  // Prunes all but the newest version and reclaims the backup.
  void pruneAndReclaim(const std::string& book) {
    auto [pruned, st] = svc->Prune(Context::background(), book, testing::keepPolicy(1));
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_FALSE(pruned.backupRef.empty());
    auto [res, rst] = svc->Reclaim(book, {pruned.backupRef});
    ASSERT_TRUE(rst) << rst.error().message();
  }
  std::string serverBranch(const std::string& book) {
    return testing::refAt(shelf.git(), "refs/heads/" + std::string(kDefaultPrefix) + *refName(book));
  }
  std::string tracking(const std::string& book) {
    return testing::refAt(lib.git(), trackingRef(testing::kShelf, *refName(book)));
  }
};

TEST(ReclaimBesidePushes, TheReportedSequenceLeavesBothStoresWhole) {
  Device d;
  d.version("R", "Первая редакция.\n");
  d.version("R", "Вторая редакция.\n");
  ASSERT_TRUE(d.push("R"));
  d.pruneAndReclaim("R");
  // H's parent is the pruned head, packed by the reclaim; H itself is young
  // and loose.
  const std::string h = d.version("R", "Третья редакция.\n");
  auto pushed = d.push("R");
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(d.serverBranch("R"), h);
  d.pruneAndReclaim("R");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
  pushed = d.push("R");
  EXPECT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.shelf.git()), "");

  // Everything the writer does next still works.
  const std::string next = d.version("R", "Четвёртая редакция.\n");
  pushed = d.push("R");
  EXPECT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(d.serverBranch("R"), next);
  d.pruneAndReclaim("R");
  auto fetched = d.svc->FetchPaths(Context::background(), testing::kShelf, {"R"});
  EXPECT_TRUE(fetched) << fetched.error().message();
  auto taken = d.svc->TakeRemote(Context::background(), testing::kShelf, "R");
  EXPECT_TRUE(taken) << taken.error().message();
  auto listed = d.svc->AllVersions("R", "", false, 0, 50);
  EXPECT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.lib.git()), "");
  EXPECT_EQ(quorvel::testing::gitFsckProblems(d.shelf.git()), "");
}

}  // namespace
}  // namespace quorvel::versions
