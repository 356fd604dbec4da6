// Backups of replaced heads and the space they keep: the records of the
// backup listing and of a reclaim, the reachability maps both are built on,
// and the sizes of the object store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// One backup of a path. The three times are absent when no commit of the
// backup is unique to it (written as the JSON writer's zero time).
struct Backup {
  std::string ref;
  std::string hash;
  int versions = 0;
  bool pinned = false;
  std::optional<std::pair<int64_t, int>> oldest;  // Unix seconds, zone offset in minutes
  std::optional<std::pair<int64_t, int>> newest;
};
OrderedJson backupToJSON(const Backup& b);

struct ReclaimResult {
  std::string path;
  std::vector<std::string> removed;
  int64_t beforeBytes = 0;
  int64_t afterBytes = 0;
  int64_t freedBytes = 0;
  std::string serverNote;
  // Not sent: every chosen backup is gone but the compaction failed; asked
  // again for the same backups, a reclaim finishes it.
  bool compactionLeft = false;
};
OrderedJson reclaimResultToJSON(const ReclaimResult& r);

// The crash-test step of a reclaim right after the chosen backups are
// deleted, before the store is compacted.
inline constexpr std::string_view kReclaimStepDeleted = "reclaim-deleted";
inline constexpr std::string_view kReclaimServerNote =
    "Место освобождается только на этом компьютере. Если удаление ещё не отправлено, на сервере версии "
    "останутся до следующей отправки.";

// Commit -> (committer time, zone offset) of every commit reachable from the
// starts; a commit that cannot be read is left out with what lies behind it.
using ReachableMap = std::unordered_map<Hash, std::pair<int64_t, int>, HashHasher>;
ReachableMap reachableCommits(GitRepo& repo, const std::vector<Hash>& starts);
// The same, growing `into` (commits already there are not walked again).
void reachableInto(GitRepo& repo, const std::vector<Hash>& starts, ReachableMap& into);

// Every ref of the store that names an object directly: name -> target.
Result<std::vector<std::pair<std::string, Hash>>> listDirectRefs(GitRepo& repo);

// The sum of the sizes of the files below `objectsDir`, at any depth.
int64_t objectDirSize(const std::string& objectsDir);
// The loose objects below `<root>/.git/objects`.
int64_t countLoose(const std::string& root);

}  // namespace quorvel::versions
