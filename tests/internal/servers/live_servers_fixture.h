// A library with an open version service and the test git servers, started
// once per test suite and ended by their pids afterwards.
#pragma once

#include "tests/internal/servers/servers_fixture.h"

namespace quorvel::versions::testing {

struct LiveServersFixture : WithGitServers<ServersFixture> {};

}  // namespace quorvel::versions::testing
