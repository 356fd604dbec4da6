// Pruning a versioned path's history: the retention rule, the selection of
// the versions to remove, the plan a preview shows and the application
// carries out, and the journal that lets an interrupted application finish
// at the next start. The removed versions stay reachable from a backup ref.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/pins.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/trailers.h"

namespace quorvel::versions {

inline constexpr std::string_view kPruneKeep = "keep";
inline constexpr std::string_view kPruneMonths = "months";
inline constexpr std::string_view kPruneHashes = "hashes";

inline constexpr std::string_view kBackupRefPrefix = "refs/quorvel/backup/";
inline constexpr std::string_view kPendingRefPrefix = "refs/quorvel/pending/";

// The rule of one prune. `ignorePins` is set only by the deletion of a
// single version.
struct PrunePolicy {
  std::string mode;
  int months = 0;
  int keep = 0;
  std::vector<std::string> hashes;
  bool ignorePins = false;

  // A known mode with its own setting complete.
  bool valid() const;
};

// A short description of one version.
struct VersionRef {
  std::string hash;
  std::string title;
  std::string kind;
  TimePoint time{};
  int offsetMinutes = 0;
};
OrderedJson versionRefToJSON(const VersionRef& v);

// The answer of a preview, a prune and a single-version deletion.
struct PruneResult {
  std::string path;
  std::vector<VersionRef> removed;
  std::vector<std::string> kept;  // hashes as they were before the rewrite
  std::string backupRef;
  std::string newHead;
  int64_t freedBytes = 0;
};
OrderedJson pruneResultToJSON(const PruneResult& r);

// One entry of the prune listing.
struct PruneVersion {
  CommitInfo commit;
  Metadata meta;
  bool ours = false;
  // The kind selection looks at: the trailer kind, or "external".
  std::string_view kind() const { return ours ? std::string_view(meta.Kind) : kKindExternal; }
};

using HashKeepSet = std::unordered_set<Hash, HashHasher>;

struct PrunePlan {
  std::string path;
  std::string ref;
  Hash oldHead;
  Hash newHead;
  PruneResult result;
  std::vector<PruneVersion> versions;  // listing order: the head first
  HashKeepSet keep;
  bool respectPins = true;
};

// planPrune's answer: a plan when something would be removed.
struct PrunePlanned {
  std::optional<PrunePlan> plan;
  PruneResult result;
};

// The rewritten chain: old hash -> new hash of every kept version, and the
// new head.
struct PrunedChain {
  HashRemap remap;
  Hash newHead;
};

// The protected kinds that "keep" and "months" never select.
bool protectedKind(std::string_view kind);

// The "months" cutoff: `now` in the local zone with its month lowered by
// `months`, day and time of day kept, an overflowing day carried forward.
std::time_t monthsCutoff(std::time_t now, int months);

// The selection rules over any listing (the head first), given accessors of
// an entry's 40-hex hash, kind and committer time (Unix seconds).
std::unordered_set<std::string> selectPruned(size_t count, const std::function<std::string(size_t)>& hashOf,
                                             const std::function<std::string_view(size_t)>& kindOf,
                                             const std::function<int64_t(size_t)>& timeOf, const HashSet& pinned,
                                             const PrunePolicy& policy, std::time_t now);

// "" stays ""; a mapped hash becomes its new hash, a removed one "", any
// other text stays as it is.
std::string rewriteHash(const std::string& text, const HashRemap& remap, const HashSet& removed);
// The re-encoded message of a kept version of ours.
Result<std::string> pruneMessage(const HashRemap& remap, const HashSet& removed, const PruneVersion& v);

// Breadth-first from `starts`: the first commit found in `keep` (starts
// themselves included). `parentsOf` gives a commit's parents, none when it
// cannot be read.
std::optional<Hash> nearestKeptAncestor(const std::vector<Hash>& starts, const HashKeepSet& keep,
                                        const std::function<std::optional<std::vector<Hash>>(const Hash&)>& parentsOf);

// 8 lower-case hex digits from the cryptographic source; 4 from the clock
// when that fails.
std::string randToken();

// The branch name N of a branch ref (the whole ref without the prefix).
std::string branchNameOfRef(std::string_view ref);

// A commit as stored: the author and committer lines are kept byte for byte,
// so that a rewrite reproduces them exactly (a parsed signature cannot tell
// "-0000" from "+0000").
struct RawCommit {
  Hash tree;
  std::vector<Hash> parents;
  std::string author;     // the text after "author "
  std::string committer;  // the text after "committer "
  std::string message;
};
Result<RawCommit> loadRawCommit(GitRepo& repo, const Hash& h);
// The commit `from` with another tree, parents and message.
std::string encodeRawCommit(const Hash& tree, const std::vector<Hash>& parents, const RawCommit& from,
                            std::string_view message);
// Deletes a ref; a missing one is no failure.
Status removeRef(GitRepo& repo, const std::string& name);

// The crash-test steps of an application, in order.
inline constexpr std::array<std::string_view, 10> kPruneSteps = {
    "prune-rebuilt", "prune-pending-ref", "prune-backup",          "prune-journal",  "prune-intents",
    "prune-branch",  "prune-sync",        "prune-pending-removed", "prune-remapped", "prune-journal-cleared"};

// Completes an interrupted prune (prune.cpp).
Status recoverPrune(const std::string& storeDir);

}  // namespace quorvel::versions
