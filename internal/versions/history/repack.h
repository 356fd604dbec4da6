// Compacting the object store, which the repository library cannot do on
// its own: every object the refs reach goes into one new pack (offset deltas
// only), then older packs and loose objects are deleted, and unreachable
// loose objects older than a cut-off are pruned.
//
// What may be deleted is decided on a listing made before the reachability
// walk, and only after the new pack, its index and their folder are flushed
// to disk. Anything younger than the cut-off that the new pack does not hold
// stays, unless an earlier repack wrote it: a writer that does not take the
// store's write lock (a fetch) may have just written it and not yet pointed a
// ref at it. The packs the repacks wrote are named in a record in the store
// folder.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// The record, in the store folder, of the packs that repacks wrote.
inline constexpr std::string_view kRepackRecordName = "quorvel-packs";

struct LooseObject {
  Hash hash;
  std::string path;
};

struct RepackOutcome {
  std::string packName;  // "pack-<40 hex>", empty when nothing was reachable
  std::unordered_set<Hash, HashHasher> packed;
  // Loose objects of the listing that the new pack does not hold.
  std::vector<LooseObject> unpacked;
  // Older packs kept only because they are younger than the cut-off: they
  // may hold what nothing reaches, and go in a later run.
  int youngKept = 0;
};

// The crash-test step right after a repack's new pack is in place, before
// anything older goes.
inline constexpr std::string_view kRepackStepPlaced = "repack-placed";

// `storeDir` is the `.git` folder; `cutoff` the Unix time before which an
// old pack may go even if it holds objects the new pack lacks.
Result<RepackOutcome> repackReachable(GitRepo& repo, const std::string& storeDir, std::time_t cutoff);

// Deletes the loose objects of `outcome.unpacked` whose files are older than
// `cutoff` (their age is read again just before each deletion).
Status pruneLooseObjects(const RepackOutcome& outcome, std::time_t cutoff);

}  // namespace quorvel::versions
