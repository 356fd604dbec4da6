// Refreshing the upload status on demand: every configured server's copy of
// the requested books is fetched into the tracking refs at once (one task
// per server), the sync states are recorded, and each server gets a row
// saying whether that worked, a Russian reason when not, and which books
// have newer versions there.
#pragma once

#include <chrono>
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

// One book's refresh on one server ends 15 s after it holds the store's
// write lock. Only tests change it: a refresh that must succeed on a busy
// test machine gets room no real server needs.
std::chrono::milliseconds bookRefreshLimit();
void setBookRefreshLimitForTesting(std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds kBookRefreshLimit{15000};

}  // namespace quorvel::versions
