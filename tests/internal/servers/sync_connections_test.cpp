// How a transfer reaches its server: a push over SSH opens one connection
// for all its steps and closes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/versions/branch.h"
#include "internal/versions/transfer.h"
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

TEST_F(SyncConnections, APushOverSshPaysOneHandshakeAndLeavesNoConnectionOpen) {
  // Every `ssh` the program starts goes through a wrapper that notes its
  // arguments.
  TempLibrary bin;
  const std::string log = bin.root() + "/ssh.log";
  bin.write("ssh", "#!/bin/sh\necho \"$*\" >>'" + log + "'\nexec /usr/bin/ssh \"$@\"\n");
  std::filesystem::permissions(bin.root() + "/ssh", std::filesystem::perms::owner_all);
  ScopedEnv path({{"PATH", bin.root() + ":" + std::string(std::getenv("PATH"))}});

  servers_->makeRepo("one.git");
  ASSERT_TRUE(save(false, "keys", servers_->sshURL("one.git")));
  lib.write("book/chapter.md", "Первая глава.\n");
  ASSERT_TRUE(svc->Watch("book"));
  ASSERT_TRUE(svc->CreateVersion("book", "Первая").second);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(log);
    if (round == 1) {
      lib.write("book/chapter.md", "Первая глава, исправленная.\n");
      ASSERT_TRUE(svc->CreateVersion("book", "Вторая").second);
    }
    auto [result, st] = svc->pushPaths(Context::background(), "keys", {"book"}, false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testing::git(servers_->repos() + "/one.git", "rev-parse refs/heads/quorvel/" + *refName("book")),
              testing::git(lib.git(), "rev-parse refs/heads/quorvel/" + *refName("book")));

    // One ssh makes the connection; every other one rides on it.
    auto calls = linesOf(log);
    std::vector<std::string> handshakes, sessions;
    for (const auto& c : calls) (c.find("ControlMaster=no") == std::string::npos ? handshakes : sessions).push_back(c);
    ASSERT_EQ(handshakes.size(), 1u) << ::testing::PrintToString(calls);
    EXPECT_NE(handshakes[0].find(" -M "), std::string::npos) << handshakes[0];
    EXPECT_GE(sessions.size(), 2u) << ::testing::PrintToString(calls);
    // The connection and its private folder are gone with the push.
    auto at = handshakes[0].find("ControlPath=");
    ASSERT_NE(at, std::string::npos);
    std::string socket = handshakes[0].substr(at + 12, handshakes[0].find(' ', at) - at - 12);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path())) << socket;
  }
}

}  // namespace
}  // namespace quorvel::versions
