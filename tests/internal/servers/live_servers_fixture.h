// A library with an open version service and the test git servers, started
// once per test suite and ended by their pids afterwards. Each test finds
// its home folder (known_hosts), ssh agent and certificate authority pointed
// at those servers and the transfer limits at their defaults.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/versions/transport.h"
#include "tests/internal/servers/servers_fixture.h"
#include "tests/support/git_servers.h"

namespace quorvel::versions::testing {

struct LiveServersFixture : quorvel::testing::WithGitServers<ServersFixture> {
  // A test suite that adds its own set-up checks IsSkipped() after this.
  void SetUp() override {
    WithGitServers::SetUp();
    if (IsSkipped()) return;
    env_ = std::make_unique<quorvel::testing::ScopedEnv>(std::vector<std::pair<std::string, std::string>>{
        {"HOME", servers_->home()}, {"SSH_AUTH_SOCK", servers_->agentSocket()}});
    setTransportCAFile(servers_->caFile());
    setTransferLimits(TransferLimits{});
  }
  void TearDown() override {
    setTransferLimits(TransferLimits{});
    setTransportCAFile("");
    env_.reset();
    ServersFixture::TearDown();
  }

  std::unique_ptr<quorvel::testing::ScopedEnv> env_;
};

}  // namespace quorvel::versions::testing
