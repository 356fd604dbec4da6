// Upload status: on which configured servers a version already is, judged
// from the server heads last recorded in the sync-state file and the local
// ancestry of commits; and how many versions reached no server yet. No
// server is contacted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "internal/versions/store/create.h"
#include "internal/versions/store/history.h"
#include "internal/versions/sync/syncstate.h"

namespace quorvel::versions {

struct PendingUpload {
  int count = 0;
  bool capped = false;
};
OrderedJson pendingUploadToJSON(const PendingUpload& p);

inline constexpr int kPendingLimit = 100;

// Server name -> recorded head of `ref` (the zero hash when none).
std::map<std::string, Hash> headsFrom(const SyncStore& sync, const std::string& ref,
                                      const std::vector<std::string>& servers);

// Every commit reachable from `head`; none when the walk cannot start (no
// repository, the zero hash, a head the local store does not hold).
std::optional<HashUSet> reachableFrom(GitRepo* repo, const Hash& head);

// The status of versions of one branch within one call; each server's
// reachable set is computed at most once.
class UploadResolver {
 public:
  UploadResolver(GitRepo* repo, std::vector<std::string> servers, std::map<std::string, Hash> heads)
      : repo_(repo), servers_(std::move(servers)), heads_(std::move(heads)) {}
  UploadStatus status(const Hash& commit);
  const std::optional<HashUSet>& reachable(const std::string& server);

 private:
  GitRepo* repo_;
  std::vector<std::string> servers_;
  std::map<std::string, Hash> heads_;
  std::map<std::string, std::optional<HashUSet>> memo_;
};

// The pending versions of one branch from `localHead`, stopping at `limit`
// and, in a straight history, at the first commit some server holds.
std::pair<int, bool> countPendingOnPath(GitRepo& repo, const std::vector<std::string>& servers,
                                        const std::map<std::string, Hash>& heads, int limit, const Hash& localHead);

}  // namespace quorvel::versions
