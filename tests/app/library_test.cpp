// The library runtime on real stores: start, switch, abort, loops, the move
// gate, and the .env endpoint driving a real switch.
#include "app_library.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/handlers/appenv.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-move-versions.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/versions_current.h"
#include "core/log.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/service.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::app {
namespace {

using testing::TempDir;

// Tells whether some other service holds the library at `root` by trying to open a second one.
// Only a kAlreadyOpen refusal counts as held; a different error gives false. A probe that does
// open is closed again, or the probe itself would keep the folder locked for the rest of the test.
bool lockedByAnother(const std::string& root) {
  auto probe = versions::Service::Open(root);
  if (!probe) return probe.error().is(versions::kAlreadyOpen);
  (void)(*probe)->Close();
  return false;
}

TEST(LibraryRuntime, SwitchPublishesTheNewLibraryAndFreesTheOld) {
  TempDir a, b;
  std::shared_ptr<versions::Service> pusherFor;
  // Set before Start so that the first library's service is seen too. The callback writes to the
  // local `pusherFor` by reference, so the installer has to be cleared before this test returns.
  setRemoteSyncInstaller([&](const std::shared_ptr<versions::Service>& svc) { pusherFor = svc; });
  LibraryRuntime rt;
  ASSERT_TRUE(rt.Start(a.path()));
  EXPECT_EQ(handlers::DocumentsDir(), a.path());
  EXPECT_EQ(handlers::CurrentVersionService(), rt.service());
  EXPECT_EQ(pusherFor, rt.service());
  EXPECT_TRUE(lockedByAnother(a.path()));
  const std::string epoch = handlers::LibraryEpoch();

  auto sw = rt.Prepare(b.path());
  ASSERT_TRUE(sw) << sw.error().message();
  // Nothing is published before the commit; a second switch is refused.
  EXPECT_EQ(handlers::DocumentsDir(), a.path());
  EXPECT_EQ(handlers::LibraryEpoch(), epoch);
  // `sw` is still neither committed nor aborted here, and that alone makes the runtime refuse,
  // even for the same target folder.
  auto second = rt.Prepare(b.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(versions::kLibraryBusy));

  ASSERT_TRUE((*sw)->Commit());
  EXPECT_EQ(handlers::DocumentsDir(), b.path());
  EXPECT_EQ(rt.root(), b.path());
  EXPECT_EQ(handlers::CurrentVersionService(), rt.service());
  EXPECT_EQ(pusherFor, rt.service());
  EXPECT_NE(handlers::LibraryEpoch(), epoch);
  EXPECT_FALSE(lockedByAnother(a.path()));  // the old library is free at once
  EXPECT_TRUE(lockedByAnother(b.path()));
  EXPECT_TRUE(HistoryUnavailable().empty());
  rt.Stop();
  EXPECT_FALSE(lockedByAnother(b.path()));

  // A stopped runtime switches like any other: there is just no old store.
  sw = rt.Prepare(a.path());
  ASSERT_TRUE(sw) << sw.error().message();
  ASSERT_TRUE((*sw)->Commit());
  EXPECT_EQ(rt.root(), a.path());
  EXPECT_EQ(handlers::DocumentsDir(), a.path());
  EXPECT_EQ(pusherFor, rt.service());
  EXPECT_TRUE(lockedByAnother(a.path()));
  rt.Stop();
  setRemoteSyncInstaller({});
}

// Two ways a switch can come to nothing: the caller aborts a prepared one, or Prepare itself
// fails. In both, the runtime must keep the same service object, not just the same path, and must
// stay able to switch.
TEST(LibraryRuntime, AbortAndRefusedPrepareLeaveTheOldLibrary) {
  TempDir a, b, held;
  LibraryRuntime rt;
  ASSERT_TRUE(rt.Start(a.path()));
  auto old = rt.service();
  {
    auto sw = rt.Prepare(b.path());
    ASSERT_TRUE(sw);
    (*sw)->Abort();
  }
  EXPECT_FALSE(lockedByAnother(b.path()));
  EXPECT_TRUE(old->BeginSwitch());  // the old store's switch flag was ended
  // Ends the flag the check above has just set, so that it does not stand in the way of the
  // Prepare calls below.
  old->EndSwitch();
  EXPECT_EQ(handlers::DocumentsDir(), a.path());

  // A folder another holder keeps is refused after the retries.
  auto other = versions::Service::Open(held.path());
  ASSERT_TRUE(other);
  auto start = std::chrono::steady_clock::now();
  auto sw = rt.Prepare(held.path());
  ASSERT_FALSE(sw);
  EXPECT_TRUE(sw.error().is(versions::kAlreadyOpen));
  // The lower bound shows that Prepare kept trying before it gave up: an immediate refusal would
  // return well under 800 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_EQ(rt.service(), old);
  // The prepared switch is a temporary, dropped at the end of this statement with neither Commit
  // nor Abort.
  EXPECT_TRUE(rt.Prepare(b.path()));  // and the runtime can switch again
  (void)(*other)->Close();
}

TEST(LibraryRuntime, NewLibraryFoldersAreMadeWithMode0755) {
  TempDir tmp;
  // With a umask of 0 the folders show exactly the mode that was asked for: a request for 0777
  // stays 0777 and fails below, while under a common umask of 022 it would pass as 0755. The umask
  // belongs to the whole process, so it is restored before the first ASSERT, which could return
  // early and leave it at 0.
  const mode_t saved = ::umask(0);
  LibraryRuntime rt;
  auto started = rt.Start(tmp / "a/one");
  auto sw = rt.Prepare(tmp / "b/two");
  ::umask(saved);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(sw) << sw.error().message();
  (*sw)->Abort();
  // The parents count as well: `a` and `b` did not exist before, so Start and Prepare made both
  // levels of each path.
  for (const char* rel : {"a", "a/one", "b", "b/two"})
    EXPECT_EQ(std::filesystem::status(tmp / rel).permissions(), std::filesystem::perms(0755)) << rel;
  rt.Stop();
}

// The first holder lives in this same process, so the lock must also keep apart two services of
// one program, not only two programs.
TEST(LibraryRuntime, SecondInstanceRunsWithoutHistory) {
  TempDir a;
  auto first = versions::Service::Open(a.path());
  ASSERT_TRUE(first);
  LibraryRuntime rt;
  auto st = rt.Start(a.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(versions::kAlreadyOpen));
  (void)(*first)->Close();
}

// Goes through startVersionLayer and the shared libraryRuntime() instead of a local runtime. The
// call returns nothing that is checked here: a failure shows as the note's text and as a null
// service.
TEST(LibraryRuntime, StartUpFailuresBecomeTheHistoryNote) {
  TempDir tmp;
  testing::writeText(tmp / "file", "a file where the library should be");
  std::filesystem::create_directories(tmp / "held");
  auto other = versions::Service::Open(tmp / "held");
  ASSERT_TRUE(other);
  struct Case {
    std::string root, note;
  } cases[] = {
      {tmp / "held",
       "История версий недоступна: библиотеку открыло другое окно редактора. Закройте его и "
       "запустите редактор снова."},
      {tmp / "file/lib",
       "История версий недоступна: не удалось открыть хранилище: mkdir " + (tmp / "file") + ": "},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so that a note left by the previous one cannot satisfy the check.
    setHistoryUnavailable("");
    startVersionLayer(c.root);
    // Only the beginning is compared. In the second case `file` is a regular file, so making the
    // folder fails at that parent, and whatever follows the last colon is left open.
    EXPECT_TRUE(HistoryUnavailable().starts_with(c.note)) << HistoryUnavailable();
    EXPECT_EQ(libraryRuntime().service(), nullptr);
  }
  // The note is shared by the whole process, and the switch test above expects it to be empty.
  setHistoryUnavailable("");
  (void)(*other)->Close();
}

TEST(LibraryRuntime, CommitWaitsForRunningMoves) {
  TempDir a, b;
  LibraryRuntime rt;
  ASSERT_TRUE(rt.Start(a.path()));
  // A store side that plans something keeps the move at the gate until the
  // handler closes its session.
  handlers::MoveHooks hooks;
  // The plan's content does not matter to this test; a non-null pointer is enough to stand for a
  // move that has work to do.
  hooks.prepare = [](const Context&, const std::string&, const std::string&)
      -> Result<handlers::MovePlan> { return std::make_shared<int>(1); };
  hooks.apply = [](const Context&, const handlers::MovePlan&) -> Status { return {}; };
  handlers::InstallMoveHooks(hooks);
  http::Response w(nullptr, false);
  auto move = handlers::beginMove(Context::background(), w, "x", "y");
  ASSERT_TRUE(move.proceed);
  ASSERT_TRUE(move.session);

  auto sw = rt.Prepare(b.path());
  ASSERT_TRUE(sw);
  // Commit blocks until the move's session is closed, and this thread is the one that closes it,
  // so calling Commit here directly would never return.
  auto commit = std::async(std::launch::async, [&] { return (*sw)->Commit(); });
  EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(handlers::DocumentsDir(), a.path());  // the move finishes on the old library
  move.session->close();
  move.session->close();  // a second close releases nothing more
  ASSERT_TRUE(commit.get());
  EXPECT_EQ(handlers::DocumentsDir(), b.path());
  rt.Stop();
}

// Feeds each loop a repeating list of errors and checks which of them reach the log. The loops
// differ: kLibraryBusy is quiet for housekeeping but logged for autosave, and kForeignStore is the
// other way round. The wrapped entries check that a quiet error is still recognised inside a
// wrapper.
TEST(LibraryRuntime, LoopsRunTheirWorkUntilStopped) {
  // Each loop's quiet failures leave no line; any other is logged.
  const std::vector<Error> housekeepingResults = {
      wrap(Error(versions::kServiceClosed), "housekeeping"),
      Error(versions::kLibraryBusy),
      Error(versions::kHousekeepingNotNeeded),
      Error(versions::kForeignStore),
  };
  const std::vector<Error> autosaveResults = {
      Error(versions::kServiceClosed),
      wrap(Error(versions::kForeignStore), "autosave"),
      Error(versions::kLibraryBusy),
  };
  // Counted on the loops' threads and read on this one, hence atomic. Each count also picks the
  // next error: housekeeping turns 0 to 3 walk its four entries, and turn 4 starts again at the
  // first.
  std::atomic<int> housekeeping{0}, ticks{0};
  setLibraryLoopTiming({std::chrono::milliseconds(30), std::chrono::milliseconds(30),
                        std::chrono::milliseconds(20)});
  setLibraryLoopWork({[&](const Context&, versions::Service&) -> Status {
                        return fail(housekeepingResults[housekeeping++ % housekeepingResults.size()]);
                      },
                      [&](const Context&, versions::Service&) -> Status {
                        return fail(autosaveResults[ticks++ % autosaveResults.size()]);
                      }});
  TempDir a;
  const std::string logPath = a / "test.log";
  log::setOutput(std::fopen(logPath.c_str(), "a"));
  LibraryRuntime rt;
  ASSERT_TRUE(rt.Start(a / "lib"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rt.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int h = housekeeping, t = ticks;
  // Four turns reach the last entry of the longer list, so every error in both lists has been
  // returned at least once.
  EXPECT_GE(h, 4);
  EXPECT_GE(t, 4);
  // This pause is several times longer than any of the loop intervals set above, so a loop that
  // outlived Stop would raise its counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(housekeeping, h);
  EXPECT_EQ(ticks, t);
  // The work functions refer to this test's locals, so they are replaced before those go out of
  // scope, and only after Stop has ended the loops.
  setLibraryLoopWork({});
  setLibraryLoopTiming({});
  log::setOutput(nullptr);

  const std::string logged = testing::readText(logPath);
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = logged.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(logged.substr(pos + 20, nl - pos - 20));  // after the time stamp
  const std::string loudHousekeeping =
      "Версии: обслуживание хранилища: the .git directory was not created by this app";
  const std::string loudAutosave = "Версии: автосохранение: the library is busy with maintenance or a switch";
  // This proves the silence of the quiet errors, since any extra line fails; the two searches
  // after it prove that both loud ones were really logged.
  for (const auto& l : lines) EXPECT_TRUE(l == loudHousekeeping || l == loudAutosave) << l;
  EXPECT_NE(std::find(lines.begin(), lines.end(), loudHousekeeping), lines.end()) << logged;
  EXPECT_NE(std::find(lines.begin(), lines.end(), loudAutosave), lines.end()) << logged;
}

TEST(LibraryRuntime, MaintenanceCompactsTheStoreByDefault) {
  TempDir a;
  const std::string root = a / "lib";
  std::filesystem::create_directories(root);
  {
    // A store with 500 loose objects the refs reach.
    auto svc = versions::Service::Open(root);
    ASSERT_TRUE(svc);
    {
      // The store is set up with the write mutex held, and the inner block releases it before the
      // objects are written.
      std::lock_guard w((*svc)->writeMutex());
      ASSERT_TRUE((*svc)->ensureStoreLocked());
    }
    auto repo = (*svc)->Repository();
    std::vector<versions::TreeEntry> entries;
    // Each blob has its own text because git names objects by content: equal blobs would collapse
    // into one loose object and never reach 500.
    for (int i = 0; i < 500; ++i) {
      auto b = versions::writeBlob(*repo, "blob " + std::to_string(i));
      ASSERT_TRUE(b);
      entries.push_back({0100644, "f" + std::to_string(i), *b});
    }
    auto tree = versions::storeObject(*repo, versions::ObjectType::Tree,
                                      versions::bytesEncoder(versions::encodeTree(entries)));
    ASSERT_TRUE(tree);
    versions::CommitFields c;
    c.tree = *tree;
    c.author = c.committer = versions::Signature{"A", "a@x", 1700000000, 0};
    c.message = "bulk\n";
    auto commit = versions::storeObject(*repo, versions::ObjectType::Commit,
                                        versions::bytesEncoder(versions::encodeCommit(c)));
    ASSERT_TRUE(commit);
    // Gives the commit a ref, and through it the tree and all 500 blobs.
    ASSERT_TRUE(versions::setRef(*repo, "refs/heads/bulk", *commit));
    (void)(*svc)->Close();
  }
  ASSERT_GE(versions::countLoose(root), 500);
  setLibraryLoopWork(defaultLibraryLoopWork());
  // Only the first interval is short; the other two far exceed the 30 second limit below.
  setLibraryLoopTiming({std::chrono::milliseconds(10), std::chrono::hours(6), std::chrono::hours(1)});
  LibraryRuntime rt;
  ASSERT_TRUE(rt.Start(root));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Leaves as soon as the count falls below 500, possibly while loose files are still being
  // removed. The later count of 0 therefore relies on Stop letting the running pass finish.
  while (versions::countLoose(root) >= 500 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rt.Stop();
  setLibraryLoopTiming({});
  EXPECT_EQ(versions::countLoose(root), 0);
  // A loose count of 0 would also fit objects that were simply deleted; a pack file shows that
  // they were moved.
  bool packed = false;
  for (const auto& e : std::filesystem::directory_iterator(root + "/.git/objects/pack"))
    packed = packed || e.path().extension() == ".pack";
  EXPECT_TRUE(packed);
}

TEST(LibraryRuntime, EnvEndpointSwitchesTheLibrary) {
  TempDir root;
  testing::writeText(root / ".env", "# keep me\nDOCUMENTS_DIR=" + (root / "one") + "\n");
  LibraryRuntime rt;
  ASSERT_TRUE(rt.Start(root / "one"));
  handlers::AppEnvHandlers env;
  env.dir = root.path();
  // The endpoint drives this very runtime, which is why the request below changes `rt.root()`.
  env.switcher = &rt;
  http::Router router;
  router.handle("/api/appenv", [&](http::Request& r, http::Response& w) { env.Serve(r, w); });
  router.handle("/guarded", handlers::LibraryRoute(2, [](http::Request&, http::Response& w) { w.write("ok"); }));
  // Declared after the router, the handlers and the runtime, so it is destroyed before them: the
  // routes hold references to those objects.
  testing::TestServer server(router);
  const std::string before = handlers::LibraryEpoch();

  auto reply = testing::request(server.port(), "PUT", "/api/appenv", {{"Content-Type", "application/json"}},
                                nlohmann::json{{"DOCUMENTS_DIR", root / "two"}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("X-Quorvel-Library-Switched"), "true");
  // The reply carries the new epoch, so a client can go on with it at once.
  const std::string after = reply.header("X-Quorvel-Library-Epoch");
  EXPECT_EQ(after, handlers::LibraryEpoch());
  EXPECT_NE(after, before);
  EXPECT_EQ(rt.root(), root / "two");
  EXPECT_NE(testing::readText(root / ".env").find("# keep me\n"), std::string::npos);
  // A request that still names the old library's epoch is turned away with 409 before the
  // handler's "ok", while the new epoch gets through.
  EXPECT_EQ(testing::request(server.port(), "GET", "/guarded", {{"X-Quorvel-Library-Epoch", before}}).status, 409);
  EXPECT_EQ(testing::request(server.port(), "GET", "/guarded", {{"X-Quorvel-Library-Epoch", after}}).status, 200);
  rt.Stop();
}

}  // namespace
}  // namespace quorvel::app
