// Refreshing the upload status on demand: every configured server's copy of
// the requested books is fetched into the tracking refs at once (one task
// per server), the sync states are recorded, and each server gets a row
// saying whether that worked, a Russian reason when not, and which books
// have newer versions there.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::versions {

struct RemoteStatus {
  std::string remote;
  bool ok = true;
  std::string reason;
  std::vector<std::string> newer;
};
OrderedJson remoteStatusToJSON(const RemoteStatus& s);

// The Russian reason of a failed refresh; addresses keep no credentials.
std::string refreshReason(const Error& err);

}  // namespace quorvel::versions
