// Compacting the object store, which the repository library cannot do on
// its own: every object the refs reach goes into one new pack (offset deltas
// only), then older packs and loose objects are deleted, and unreachable
// loose objects older than a cut-off are pruned.
//
// What stays where it is (a loose object younger than the loose cut-off, a
// pack that is kept) keeps everything it points to: what of that lies in a
// pack or loose file that goes is written into the new pack as well. So a
// young commit whose parent only an older pack held still has its parent
// after the run, and a pack goes only when every object of it that must
// stay is in the new pack.
//
// What may be deleted is decided on a listing made before the reachability
// walk, and only after the new pack, its index and their folder are flushed
// to disk. A library's own store, whose every writer of packs the caller
// holds off, loses every older pack whatever its age. In a store others
// write to as well (a folder server's), anything younger than the cut-off
// that the new pack does not hold stays, unless an earlier repack wrote it:
// another writer may have just written it and not yet pointed a ref at it.
// The packs the repacks wrote are named in a record in the store folder.
#pragma once

#include <ctime>
#include <optional>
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
  // Loose objects of the listing that the new pack does not hold and that
  // were older than the loose cut-off: the prune's to delete. Younger ones
  // stay, and so does what they point to.
  std::vector<LooseObject> unpacked;
};

// The crash-test step right after a repack's new pack is in place, before
// anything older goes.
inline constexpr std::string_view kRepackStepPlaced = "repack-placed";
// The step right after the repack read the refs it keeps objects for.
inline constexpr std::string_view kRepackStepListed = "repack-listed";
// The step where housekeeping finds a fetch in flight (the incoming lock
// held) and waits for it before the repack.
inline constexpr std::string_view kHousekeepingStepWaits = "housekeeping-waits-for-incoming";

// `storeDir` is the `.git` folder; `cutoff` the Unix time before which an
// old pack may go even if it holds objects the new pack lacks, none when
// every older pack goes (no writer of packs runs meanwhile); `looseCutoff`
// the time from which a loose object the refs do not reach stays (the
// prune's cut-off). A pack with a ".keep" file always stays. A ref naming an
// object that is missing, or whose history is not whole, fails the run
// before anything is deleted.
Result<RepackOutcome> repackReachable(GitRepo& repo, const std::string& storeDir,
                                      std::optional<std::time_t> cutoff, std::time_t looseCutoff);

// Deletes the loose objects of `outcome.unpacked` whose files are older than
// `cutoff` (their age is read again just before each deletion).
Status pruneLooseObjects(const RepackOutcome& outcome, std::time_t cutoff);

}  // namespace quorvel::versions
