// Autosave settings of one library (`quorvel-autosave.json` in the store
// folder) and the notes that background work leaves for the interface
// instead of failing. Notes, mutes and eligibility times live in memory only
// and are guarded by the service's autosave lock (AutosaveState::mu), which
// is a leaf: nothing else is taken while it is held.
//
// Note kinds: "save_failed", "push_failed", "push_skipped",
// "mirror_wipe_ask", "mirror_stale". Mute keys: a book's path, "" (the
// change status could not be read), "remote:<server>:stale" and
// "remote:<server>:wipe". A key stays muted for one autosave interval.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace quorvel::versions {

inline constexpr const char* kAutosaveFileName = "quorvel-autosave.json";
inline constexpr int kNoteMaxAgeSeconds = 900;
inline constexpr size_t kNoteLimit = 20;

struct AutosaveSettings {
  bool enabled = false;
  int64_t intervalMinutes = 60;
  int64_t thresholdKB = 20;
  std::vector<std::string> books;
  bool autoPush = false;
  std::vector<std::string> pushServers;
  bool operator==(const AutosaveSettings&) const = default;
};
OrderedJson autosaveSettingsToJSON(const AutosaveSettings& s);

// The settings with the file they were loaded from.
struct AutosaveStore {
  AutosaveSettings settings;
  std::string file;
  Status save() const;
};

// Interval 0 -> 60, then into 10..10080; threshold into 0..1e9; empty and
// repeated books and servers dropped (first occurrence kept).
void normalizeAutosave(AutosaveSettings& s);
// The settings of `storeDir`, normalised; the flag tells whether the file
// was read. A malformed file gives the defaults for what did not decode.
std::pair<AutosaveStore, bool> loadAutosave(const std::string& storeDir);

struct AutosaveNote {
  std::string kind;
  std::string path;
  std::string remote;
  std::string message;
  TimePoint time{};
};
OrderedJson autosaveNoteToJSON(const AutosaveNote& n);

// The service's in-memory autosave state.
struct AutosaveState {
  std::mutex mu;  // the autosave lock
  std::vector<AutosaveNote> notes;  // oldest first
  std::map<std::string, TimePoint> last;  // mute key -> time of the mute
  std::map<std::string, TimePoint> eligible;  // book -> first seen changed
  std::function<TimePoint()> clock;  // tests replace it
  // Held by a running autosave pass for its whole run and only ever tried,
  // never waited for: a second pass (a loop restarted while the previous
  // one's pass still runs) gives way. Not the autosave lock.
  std::mutex pass;
  TimePoint now() const { return clock ? clock() : std::chrono::system_clock::now(); }
};

}  // namespace quorvel::versions
