// Stand-ins for what saving a version asks of the word counts, the
// sync-state store and the rewrite intents. Each is replaced by the real
// operation when that store is built; until then a save records no word
// delta, sees no server records and has no intents to drop.
#include "internal/versions/service.h"

namespace quorvel::versions {

// Filled by the word-count code: the words the new version added or removed.
std::optional<int64_t> Service::saveWordDelta(GitRepo&, const SavePlan&) { return std::nullopt; }

// Filled by the sync-state store: its records, loaded fresh.
std::vector<SyncRecordView> Service::syncRecordsForSave() { return {}; }

// Filled by the sync-state store: under syncMu, drops the records of the
// plan's branch whose server head is `newHead` or one of the merged heads,
// and saves the file when something was dropped.
Status Service::reconcileSyncAfterSave(const SavePlan&, const Hash&) { return {}; }

// Filled by the rewrite-intent store: drops every intent of `ref`.
Status Service::dropRewriteIntents(const std::string&) { return {}; }

}  // namespace quorvel::versions
