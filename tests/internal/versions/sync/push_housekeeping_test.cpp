// A push does not hold the store's write lock: between reading the books'
// heads and pointing the tracking refs at them, a prune may rewrite a book
// and a reclaim delete every object nothing else names. The versions sent
// must stay until the tracking refs name them: a tracking ref naming what
// went fails every later repack, and a fetch then takes the server's
// versions for ones the library already holds.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "internal/versions/history/repack.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/transfer.h"
#include "tests/internal/servers/servers_fixture.h"
#include "tests/internal/versions/prune_fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::GitServers;
using testing::git;

// What the step hook does: the pushed book's versions pruned, then the
// backup reclaimed, as a writer (or the autosave pass's housekeeping) may
// do while the push runs.
Service* hookSvc = nullptr;
bool hookRan = false;
std::string hookProblem;
void pruneAndReclaimAfterSend(std::string_view step) {
  if (step != kPushStepSent || hookRan) return;
  hookRan = true;
  auto [pruned, st] = hookSvc->Prune(Context::background(), "book", testing::keepPolicy(1));
  if (!st) {
    hookProblem = "prune: " + st.error().message();
    return;
  }
  auto [res, rst] = hookSvc->Reclaim("book", {pruned.backupRef});
  if (!rst) hookProblem = "reclaim: " + rst.error().message();
}

// Every ref of the store that names an object the store lacks.
std::string refsToMissingObjects(const std::string& gitDir) {
  std::istringstream refs(git(gitDir, "for-each-ref --format='%(objectname) %(refname)'"));
  std::string out, hash, name;
  while (refs >> hash >> name) {
    int status = 0;
    git(gitDir, "cat-file -e " + hash, &status);
    if (status != 0) out += name + " ";
  }
  return out;
}

using PushRaces = testing::WithGitServers<testing::ServersFixture>;

TEST_F(PushRaces, APruneAndReclaimWhileAPushIsInFlightLeaveEveryRefWhole) {
  struct Case {
    const char* name;
    bool pushedBefore;  // an earlier push left the tracking ref at an older version
    bool headLoose;     // the version sent is younger than the last repack
  } cases[] = {
      {"the first push of the book", false, false},
      {"a push after an earlier one", true, false},
      // Unheld, the reclaim would spare the young loose commit but not its
      // parents.
      {"a version sent that is not yet packed", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OtherLibrary o;
    auto& lib = o.lib;
    auto& svc = o.svc;
    const std::string repoName = "push-race-" + std::to_string(n++) + ".git";
    servers_->makeRepo(repoName);
    ASSERT_TRUE(svc->saveRemote(
        false, RemoteSpec{"web", servers_->httpURL(repoName), GitServers::kUser, GitServers::kPassword, "", false}));
    auto version = [&](const std::string& text) {
      lib.write("book/ch.md", text);
      auto [made, st] = svc->CreateVersion("book", "");
      ASSERT_TRUE(st) << st.error().message();
    };
    version("Первая редакция.\n");
    version("Вторая редакция.\n");
    if (c.pushedBefore) {
      auto [r, st] = svc->pushPaths(Context::background(), "web", {"book"}, false);
      ASSERT_TRUE(st) << st.error().message();
    }
    version("Третья редакция.\n");
    // The versions packed, as after a background run: the reclaim's repack
    // then keeps only what a ref reaches.
    if (c.headLoose) ASSERT_TRUE(svc->Housekeeping(Context::background(), true));
    version("Четвёртая редакция.\n");
    if (!c.headLoose) ASSERT_TRUE(svc->Housekeeping(Context::background(), true));
    const std::string branch = std::string(kBranchRefPrefix) + *refName("book");
    const std::string tracking = trackingRef("web", *refName("book"));
    const std::string sent = git(lib.git(), "rev-parse " + branch);

    hookSvc = svc.get();
    hookRan = false;
    hookProblem.clear();
    setCrashHook(pruneAndReclaimAfterSend);
    auto [r, st] = svc->pushPaths(Context::background(), "web", {"book"}, false);
    setCrashHook(nullptr);
    ASSERT_TRUE(hookRan);
    ASSERT_EQ(hookProblem, "");
    EXPECT_TRUE(st) << st.error().message();
    // The server holds the version sent, and so does the tracking ref.
    EXPECT_EQ(git(lib.git(), "rev-parse " + tracking), sent);
    EXPECT_EQ(git(lib.git(), "for-each-ref refs/quorvel/pending-push/"), "") << "the push left what held its heads";
    EXPECT_EQ(refsToMissingObjects(lib.git()), "");
    EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
    auto kept = svc->Housekeeping(Context::background(), true);
    EXPECT_TRUE(kept) << kept.error().message();

    // The next fetch brings what the server holds and points the tracking
    // ref at it.
    auto fetched = svc->FetchPaths(Context::background(), "web", {"book"});
    EXPECT_TRUE(fetched) << fetched.error().message();
    if (!fetched) continue;
    EXPECT_EQ(git(lib.git(), "rev-parse " + tracking), sent);
    EXPECT_EQ(git(lib.git(), "cat-file -t " + sent), "commit");
    EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
  }
}

}  // namespace
}  // namespace quorvel::versions
