// Renaming a folder server: what moves with the name, what is refused, and
// a rename killed at every step and then repeated.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/versions/store/branch.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/sync/syncstate.h"
#include "tests/internal/servers/servers_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/process.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::shellQuote;

std::string branchOf(const std::string& book) { return std::string(kBranchRefPrefix) + *refName(book); }
// The server's tracking ref of a book's branch under `server`.
std::string trackingOf(const std::string& server, const std::string& book) {
  return "refs/remotes/" + server + "/" + branchOf(book).substr(std::string_view("refs/heads/").size());
}

void run(const std::string& gitDir, const std::string& args) {
  int st = 0;
  auto out = git(gitDir, args, &st);
  ASSERT_EQ(st, 0) << args << ": " << out;
}

// A library whose folder server "a" has tracking refs of two books, a
// symbolic ref, a catalogue ref, a rewrite intent, a sync record and a place
// in the autosave list; a deleted server "b" (another folder) left a
// tracking ref and a sync record, and a stray intent names it; server "c"
// has a record of its own.
struct Library {
  std::string root, folder, h1, h2;

  void fill(Service& svc, const std::string& otherFolder) {
    for (const auto& [book, text] : {std::pair{"One", "one"}, {"Two", "two"}}) {
      fs::create_directories(root + "/" + book);
      quorvel::testing::writeText(root + "/" + book + "/a.md", text);
      auto [r, st] = svc.CreateVersion(book, "");
      ASSERT_TRUE(st) << st.error().message();
    }
    const std::string g = root + "/.git";
    h1 = git(g, "rev-parse " + branchOf("One"));
    h2 = git(g, "rev-parse " + branchOf("Two"));
    ASSERT_TRUE(svc.saveRemote(false, RemoteSpec{"a", folder, "ann", "", "", false}));
    ASSERT_TRUE(svc.saveRemote(false, RemoteSpec{"b", otherFolder, "", "", "", false}));
    run(g, "update-ref " + trackingOf("b", "Stale") + " " + h1);
    ASSERT_TRUE(svc.DeleteRemote("b"));

    run(g, "update-ref " + trackingOf("a", "One") + " " + h1);
    run(g, "update-ref " + trackingOf("a", "Two") + " " + h2);
    run(g, "symbolic-ref refs/remotes/a/HEAD " + branchOf("One"));
    run(g, "update-ref refs/quorvel/index/a " + h1);
    RewriteIntentStore intents = loadRewriteIntents(g);
    intents.put(*newRewriteIntent("One", branchOf("One"), "a", *Hash::fromHex(h1), *Hash::fromHex(h2)));
    intents.put(*newRewriteIntent("Two", branchOf("Two"), "b", *Hash::fromHex(h2), *Hash::fromHex(h1)));
    ASSERT_TRUE(intents.save());
    SyncStore records = loadSync(g);
    auto at = std::chrono::system_clock::now();
    records.set("One", branchOf("One"), "a", h1, "behind", at);
    records.set("Two", branchOf("Two"), "b", h2, "diverged", at);
    records.set("Two", branchOf("Two"), "c", h2, "ahead", at);
    ASSERT_TRUE(records.save());
    ASSERT_TRUE(svc.SetAutosaveSettings(false, 60, 20, {}, true, {"a", "c"}));
  }

  // Everything of "a" is under "b", once, and nothing the deleted "b" left
  // is. After a crash between removing the old remote and its options, the
  // options may stay behind.
  void expectRenamed(Service& svc, bool oldOptionsMayStay = false) const {
    const std::string g = root + "/.git";
    EXPECT_EQ(git(g, "for-each-ref --format='%(refname) %(objectname)' refs/remotes refs/quorvel/index"),
              "refs/quorvel/index/a " + h1 + "\nrefs/remotes/a/HEAD " + h1 + "\n" + trackingOf("b", "One") + " " +
                  h1 + "\n" + trackingOf("b", "Two") + " " + h2);
    EXPECT_EQ(git(g, "symbolic-ref refs/remotes/a/HEAD"), branchOf("One"));
    EXPECT_EQ(git(g, "config --get-all remote.b.url"), folder);
    EXPECT_EQ(git(g, "config --get-all remote.b.fetch"), "+refs/heads/*:refs/remotes/b/*");
    EXPECT_EQ(git(g, "config --get-regexp '^quorvel[.]b[.]'"),
              "quorvel.b.username ann\nquorvel.b.prefix quorvel/\nquorvel.b.local true\nquorvel.b.mirror true");
    EXPECT_EQ(git(g, "config --get-regexp '^remote[.]a[.]'"), "");
    if (!oldOptionsMayStay) {
      EXPECT_EQ(git(g, "config --get-regexp '^quorvel[.]a[.]'"), "");
    }

    auto intents = loadRewriteIntents(g).intents;
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0].Remote, "b");
    EXPECT_EQ(intents[0].Ref, branchOf("One"));
    std::vector<std::string> records;
    for (const auto& r : loadSync(g).records) records.push_back(r.Path + " " + r.Remote + " " + r.State);
    EXPECT_EQ(records, (std::vector<std::string>{"One b behind", "Two c ahead"}));
    EXPECT_EQ(svc.GetAutosaveSettings().pushServers, (std::vector<std::string>{"b", "c"}));
  }
};

struct RemoteRename : testing::ServersFixture {
  quorvel::testing::TempDir shelf, otherShelf;
  Library before;

  void SetUp() override {
    ServersFixture::SetUp();
    before.root = lib.root();
    before.folder = shelf.path();
    before.fill(*svc, otherShelf.path());
  }
};

TEST_F(RemoteRename, EverythingKeptUnderTheNameMoves) {
  ASSERT_TRUE(keyring->store(kSecretService, "a", "label", "folder-pw"));
  auto info = svc->RenameRemote(" a ", "b ");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "b");
  EXPECT_EQ(info->url, shelf.path());
  EXPECT_TRUE(info->local);
  EXPECT_TRUE(info->hasSecret);
  before.expectRenamed(*svc);
  EXPECT_EQ(stored("b"), "folder-pw");
  EXPECT_EQ(stored("a"), "<none>");
  // The server is known only by its new name.
  auto list = svc->ListRemotes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "b");

  // Done once, a repeat finds no server of the old name and wipes nothing.
  auto again = svc->RenameRemote("a", "b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), kNoSuchServer));
  before.expectRenamed(*svc);
  EXPECT_EQ(stored("b"), "folder-pw");
}

// A keyring that holds entries but answers no look-up (locked, or too slow).
struct SilentKeyring : MemoryCredentialStore {
  Result<std::string> lookup(const std::string&, const std::string&) override {
    return fail(Error(kKeyringUnavailable));
  }
};

TEST_F(RemoteRename, APasswordThatCannotBeReadStaysUnderTheOldName) {
  auto silent = std::make_shared<SilentKeyring>();
  ASSERT_TRUE(silent->store(kSecretService, "a", "label", "folder-pw"));
  svc->setSecrets(std::make_shared<KeyringSecrets>(silent));
  auto info = svc->RenameRemote("a", "b");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(*silent->has(kSecretService, "a"));
  EXPECT_FALSE(*silent->has(kSecretService, "b"));
}

TEST_F(RemoteRename, EveryAddressMovesInItsOrder) {
  run(lib.git(), "config --add remote.a.url " + shellQuote(otherShelf.path()));
  auto info = svc->RenameRemote("a", "c");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->url, shelf.path());
  EXPECT_EQ(git(lib.git(), "config --get-all remote.c.url"), shelf.path() + "\n" + otherShelf.path());
  EXPECT_EQ(git(lib.git(), "config --get-all remote.c.fetch"), "+refs/heads/*:refs/remotes/c/*");
}

TEST_F(RemoteRename, RefusalsChangeNothing) {
  ASSERT_TRUE(save(false, "web", "https://example.org/books.git"));
  ASSERT_TRUE(save(false, "elsewhere", otherShelf.path()));
  const std::string g = lib.git();
  const std::string cfg = config();
  const std::string refs = git(g, "for-each-ref");
  const std::string sync = lib.read(".git/quorvel-sync.json");
  struct Case {
    std::string what, from, to;
    const ErrorKind* kind;
  } cases[] = {
      {"capital letters", "a", "Books", &kBadServerName},
      {"a space inside", "a", "my books", &kBadServerName},
      {"65 characters", "a", std::string(65, 'x'), &kBadServerName},
      {"a device name", "a", "com1", &kBadServerName},
      {"a leading hyphen", "a", "-books", &kBadServerName},
      {"empty", "a", "  ", &kBadServerName},
      {"an unknown server", "zzz", "books", &kNoSuchServer},
      {"a git server", "web", "books", &kOnlyAttachedRename},
      {"the name of another folder's server", "a", "elsewhere", &kServerNameTaken},
  };
  for (const auto& c : cases) {
    auto r = svc->RenameRemote(c.from, c.to);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(is(r.error(), *c.kind)) << c.what << ": " << r.error().message();
    EXPECT_EQ(config(), cfg) << c.what;
    EXPECT_EQ(git(g, "for-each-ref"), refs) << c.what;
    EXPECT_EQ(lib.read(".git/quorvel-sync.json"), sync) << c.what;
  }
  // Its own name answers the server as it is, for a git server too.
  for (const auto& name : {"a", "web"}) {
    auto same = svc->RenameRemote(name, std::string(" ") + name);
    ASSERT_TRUE(same) << name << ": " << same.error().message();
    EXPECT_EQ(same->name, name);
  }
  EXPECT_EQ(config(), cfg);
  // The name is checked before anything else, even on a closed service.
  ASSERT_TRUE(svc->Close());
  auto closed = svc->RenameRemote("a", "Bad");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), kBadServerName));
  EXPECT_TRUE(is(svc->RenameRemote("a", "good").error(), kServiceClosed));
}

TEST_F(RemoteRename, ANameOfTheSameFolderIsReplaced) {
  ASSERT_TRUE(save(false, "b", shelf.path() + "/"));
  // A password under the new name stays when the old name has none.
  ASSERT_TRUE(keyring->store(kSecretService, "b", "label", "left-over"));
  auto info = svc->RenameRemote("a", "b");
  ASSERT_TRUE(info) << info.error().message();
  before.expectRenamed(*svc);
  EXPECT_EQ(stored("b"), "left-over");
  EXPECT_EQ(stored("a"), "<none>");
}

// --- killed at every step, then repeated ------------------------------------------

TEST(RemoteRenameCrashChild, Run) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP() << "runs only as a crash child";
  auto svc = Service::Open(quorvel::testing::crashDir() + "/lib");
  ASSERT_TRUE(svc) << svc.error().message();
  (*svc)->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
  auto r = (*svc)->RenameRemote("a", "b");
  ASSERT_TRUE(r) << r.error().message();
}

TEST(RemoteRenameCrash, ARepeatAfterAnyStepFinishesTheRename) {
  quorvel::testing::TempDir prepared, shelf, otherShelf;
  Library before{prepared.path() + "/lib", shelf.path(), "", ""};
  {
    fs::create_directories(before.root);
    auto svc = Service::Open(before.root);
    ASSERT_TRUE(svc) << svc.error().message();
    (*svc)->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
    before.fill(**svc, otherShelf.path());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE((*svc)->Close());
  }
  const std::string steps[] = {"remote-rename.remote",      "remote-rename.options",    "remote-rename.refs-cleared",
                               "remote-rename.ref-set",     "remote-rename.ref-set#2",  "remote-rename.ref-removed",
                               "remote-rename.intents",     "remote-rename.records",    "remote-rename.settings",
                               "remote-rename.password",    "remote-rename.old-remote"};
  for (const auto& step : steps) {
    SCOPED_TRACE("killed at " + step);
    quorvel::testing::TempDir dir;
    fs::copy(prepared.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto crashed = quorvel::testing::runCrashChild("RemoteRenameCrashChild.Run", step, dir.path());
    ASSERT_TRUE(crashed.killed) << "exit " << crashed.exitCode << "\n" << crashed.output;

    Library now = before;
    now.root = dir.path() + "/lib";
    auto svc = Service::Open(now.root);
    ASSERT_TRUE(svc) << svc.error().message();
    (*svc)->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
    auto repeated = (*svc)->RenameRemote("a", "b");
    const bool oldGone = step == "remote-rename.old-remote";
    if (oldGone) {
      ASSERT_FALSE(repeated);
      EXPECT_TRUE(is(repeated.error(), kNoSuchServer)) << repeated.error().message();
    } else {
      ASSERT_TRUE(repeated) << repeated.error().message();
    }
    now.expectRenamed(**svc, oldGone);
    ASSERT_TRUE((*svc)->Close());
    EXPECT_EQ(quorvel::testing::gitFsckProblems(now.root + "/.git"), "");
  }
}

}  // namespace
}  // namespace quorvel::versions
