// The sync-state file: for each branch and server, the server's head as last
// seen and the relation of the two histories. Synchronisation writes it;
// saving a version refuses to hide a newer server version it records and
// drops the records a new version merged; the upload status reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

inline constexpr std::string_view kSyncFileName = "quorvel-sync.json";

// The nine accepted states ("equal" is accepted though nothing writes it).
bool validSyncState(std::string_view state);

struct SyncRecord {
  std::string Path;    // for display; omitted from JSON when empty
  std::string Ref;     // full branch name
  std::string Remote;  // server name
  std::string Head;    // 40 hexadecimal digits
  std::string State;
  TimePoint FetchedAt{};
};

class SyncStore {
 public:
  std::vector<SyncRecord> records;  // in file order
  std::string file;                 // not serialised

  // Writes the file compactly and atomically.
  Status save() const;
  // Overwrites the first record of (ref, remote) or appends one; a state
  // outside the nine or a head that is not 40 hexadecimal digits is ignored.
  void set(const std::string& path, const std::string& ref, const std::string& remote, const std::string& head,
           const std::string& state, TimePoint at);
  // Drops the records of `ref` whose head is `newHead` (unless zero) or one
  // of `merged`, compared as lower-case hexadecimal; true when one was
  // dropped.
  bool reconcile(const std::string& ref, const std::vector<Hash>& merged, const Hash& newHead);
};

// The file in `storeDir`; a missing, unreadable or malformed file gives an
// empty store. Never fails.
SyncStore loadSync(const std::string& storeDir);

}  // namespace quorvel::versions
