// How a transfer reaches its server: a push over SSH opens one connection
// for all its steps, lists nothing again after sending and closes it; a
// fetch from a folder takes the server's packs and loose objects as they
// are and leaves a sound store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/versions/store/branch.h"
#include "internal/versions/sync/transfer.h"
#include "tests/internal/servers/live_servers_fixture.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::ScopedEnv;
using testing::LiveServersFixture;
using testing::TempLibrary;

class SyncConnections : public LiveServersFixture {};

// The lines of a file (none when it is missing).
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(SyncConnections, APushOverSshPaysOneHandshakeListsNothingAgainAndLeavesNoConnectionOpen) {
  // Every `ssh` the program starts goes through a wrapper that notes its
  // arguments.
  TempLibrary bin;
  const std::string log = bin.root() + "/ssh.log";
  bin.write("ssh", "#!/bin/sh\necho \"$*\" >>'" + log + "'\nexec /usr/bin/ssh \"$@\"\n");
  std::filesystem::permissions(bin.root() + "/ssh", std::filesystem::perms::owner_all);
  ScopedEnv path({{"PATH", bin.root() + ":" + std::string(std::getenv("PATH"))}});

  servers_->makeRepo("one.git");
  const std::string store = servers_->repos() + "/one.git";
  const std::string catalogue = "refs/heads/quorvel/index";
  ASSERT_TRUE(save(false, "keys", servers_->sshURL("one.git")));
  lib.write("book/chapter.md", "Первая глава.\n");
  ASSERT_TRUE(svc->Watch("book"));
  ASSERT_TRUE(svc->CreateVersion("book", "Первая").second);
  struct Round {
    const char* name;
    bool catalogueMovedElsewhere;  // another program published the server's catalogue since
    size_t catalogueFetches;
  } rounds[] = {
      {"into an empty server", false, 0},
      {"the catalogue as this library left it", false, 0},
      {"the catalogue moved by another program", true, 1},
  };
  int n = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    std::filesystem::remove(log);
    if (n++ > 0) {
      lib.write("book/chapter.md", "Глава, правка " + std::to_string(n) + ".\n");
      ASSERT_TRUE(svc->CreateVersion("book", "Правка").second);
    }
    std::string theirs;
    if (round.catalogueMovedElsewhere) {
      theirs = testing::git(store, "-c user.name=t -c user.email=t@t commit-tree -m theirs " + catalogue + "^{tree}");
      testing::git(store, "update-ref " + catalogue + " " + theirs);
    }
    auto [result, st] = svc->pushPaths(Context::background(), "keys", {"book"}, false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testing::git(store, "rev-parse refs/heads/quorvel/" + *refName("book")),
              testing::git(lib.git(), "rev-parse refs/heads/quorvel/" + *refName("book")));
    // The catalogue was published over what the server held.
    EXPECT_EQ(testing::git(store, "rev-parse " + catalogue), testing::git(lib.git(), "rev-parse refs/quorvel/index/keys"));
    if (!theirs.empty()) EXPECT_NE(testing::git(store, "rev-parse " + catalogue), theirs);

    // One ssh makes the connection; every other one rides on it.
    auto calls = linesOf(log);
    std::vector<std::string> handshakes, sessions;
    for (const auto& c : calls) (c.find("ControlMaster=no") == std::string::npos ? handshakes : sessions).push_back(c);
    ASSERT_EQ(handshakes.size(), 1u) << ::testing::PrintToString(calls);
    EXPECT_NE(handshakes[0].find(" -M "), std::string::npos) << handshakes[0];
    // A session sends the books and one the catalogue; the server's
    // branches are known from the push itself, and the catalogue is fetched
    // only when it is not the one this library holds.
    size_t sends = 0, reads = 0;
    for (const auto& c : sessions) {
      sends += c.find("git-receive-pack") != std::string::npos;
      reads += c.find("git-upload-pack") != std::string::npos;
    }
    EXPECT_EQ(sends, 2u) << ::testing::PrintToString(calls);
    EXPECT_EQ(reads, round.catalogueFetches) << ::testing::PrintToString(calls);
    // The catalogue's session was started while the books were sent: before
    // the catalogue it publishes was even read.
    if (reads > 0) {
      size_t lastSend = 0, firstRead = sessions.size();
      for (size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i].find("git-receive-pack") != std::string::npos) lastSend = i;
        if (sessions[i].find("git-upload-pack") != std::string::npos) firstRead = std::min(firstRead, i);
      }
      EXPECT_LT(lastSend, firstRead) << ::testing::PrintToString(calls);
    }
    // The connection and its private folder are gone with the push.
    auto at = handshakes[0].find("ControlPath=");
    ASSERT_NE(at, std::string::npos);
    std::string socket = handshakes[0].substr(at + 12, handshakes[0].find(' ', at) - at - 12);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path())) << socket;
  }
}

// A git work folder with `files` chapters of incompressible text, committed.
std::string commitChapters(const std::string& dir, const std::string& sub, int files, unsigned seed) {
  std::mt19937 rng(seed);
  std::filesystem::create_directories(dir + "/" + sub);
  for (int i = 0; i < files; ++i) {
    std::string text;
    for (int k = 0; k < 10000; ++k) text.push_back(static_cast<char>('a' + rng() % 26));
    std::ofstream(dir + "/" + sub + "/chapter-" + std::to_string(i) + ".md") << text;
  }
  return testing::runCommand("cd " + dir + " && git add -A && git -c user.name=t -c user.email=t@t commit -q -m " +
                             sub + " && git rev-parse HEAD");
}

TEST_F(SyncConnections, AFolderFetchTakesTheServersObjectsAsTheyAreAndLeavesASoundStore) {
  const std::string n = *refName("book");
  const std::string branch = "refs/heads/quorvel/" + n;
  const std::string tracking = "refs/remotes/shelf/quorvel/" + n;
  struct Case {
    const char* name;
    int bookFiles;       // chapters of the book on the server
    int otherFiles;      // chapters of another book pushed with it
    const char* stored;  // how the wanted objects reach the library: "pack" (the
                         // server's own pack), "loose" (the server's loose files)
                         // or "packed anew" (a new pack of just what it lacks)
  } cases[] = {
      {"a large push, kept as one pack", 150, 0, "pack"},
      {"a small push, kept as loose objects", 3, 0, "loose"},
      {"a small book in a large pack of another", 3, 250, "packed anew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempLibrary shelf, work, reader;
    ASSERT_TRUE(save(false, "shelf", shelf.root()));
    const std::string w = "git -C " + work.root() + " ";
    testing::runCommand(w + "init -q");
    if (c.otherFiles) {
      // Another book first, then the book alone on top of it.
      commitChapters(work.root(), "other", c.otherFiles, 7);
      testing::runCommand(w + "branch other && " + w + "rm -rq other && " + w +
                          "-c user.name=t -c user.email=t@t commit -q -m solo");
    }
    std::string head = commitChapters(work.root(), "book", c.bookFiles, 11);
    head.pop_back();
    // The git command writes the server's store: one pack for a large push,
    // loose objects for a small one. Its objects are stored without
    // compression, which a pack built anew would not repeat.
    testing::runCommand(w + "-c pack.compression=0 push -q " + shelf.git() + " HEAD:" + branch +
                        (c.otherFiles ? " other:refs/heads/quorvel/other" : ""));
    std::vector<std::string> serverPacks;
    for (const auto& e : std::filesystem::directory_iterator(shelf.git() + "/objects/pack"))
      if (e.path().extension() == ".pack") serverPacks.push_back(e.path().filename().string());
    ASSERT_EQ(serverPacks.size(), std::string(c.stored) == "loose" ? 0u : 1u);

    // A library that holds the other book already asks only for this one.
    auto opened = Service::Open(reader.root());
    ASSERT_TRUE(opened);
    auto& r = **opened;
    ASSERT_TRUE(r.saveRemote(false, RemoteSpec{"shelf", shelf.root(), "", "", "", false}));
    if (c.otherFiles)
      testing::runCommand("git --git-dir=" + reader.git() + " fetch -q " + shelf.git() +
                          " refs/heads/quorvel/other:refs/remotes/shelf/quorvel/other");
    auto got = r.FetchPaths(Context::background(), "shelf", {"book"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got->Fetched, std::vector<std::string>{"book"});
    EXPECT_EQ(testing::git(reader.git(), "rev-parse " + tracking), head);
    EXPECT_EQ(testing::runCommand("git --git-dir=" + reader.git() + " fsck --full --no-dangling 2>&1 && echo ok"),
              "ok\n");
    std::string stored = c.stored;
    // The server's pack itself, byte for byte.
    bool hasServerPack = !serverPacks.empty() && quorvel::testing::exists(reader.git() + "/objects/pack/" + serverPacks[0]) &&
                         quorvel::testing::readText(reader.git() + "/objects/pack/" + serverPacks[0]) ==
                             quorvel::testing::readText(shelf.git() + "/objects/pack/" + serverPacks[0]);
    bool headLoose = std::filesystem::exists(reader.git() + "/objects/" + head.substr(0, 2) + "/" + head.substr(2));
    if (stored == "pack") {
      EXPECT_TRUE(hasServerPack);
    } else if (stored == "packed anew") {
      EXPECT_FALSE(hasServerPack);
    } else {
      EXPECT_TRUE(headLoose);
    }
    // No temporaries stay behind.
    for (const auto& e : std::filesystem::recursive_directory_iterator(reader.git() + "/objects"))
      EXPECT_EQ(e.path().filename().string().rfind("tmp_", 0), std::string::npos) << e.path();

    // Nothing new: a success that changes nothing.
    auto again = r.FetchPaths(Context::background(), "shelf", {"book"});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(testing::git(reader.git(), "rev-parse " + tracking), head);
    (void)r.Close();
  }
}

}  // namespace
}  // namespace quorvel::versions
