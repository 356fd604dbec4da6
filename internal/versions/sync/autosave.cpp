/*
 * Keeps the autosave settings in a JSON file in the store directory, and holds in memory a short
 * list of notes and the times at which keys were muted. The settings are read from disk on each
 * use and normalised on both load and save, so callers get values within range. Changes that
 * follow a moved book or a renamed or removed server go through editAutosave, which writes only
 * when something differs. Failures pass through the suppressAndTell pair, which checks the mute
 * window, starts a new one and appends a note for DrainAutosaveNotes to hand out once. One mutex,
 * autosave_.mu, covers both the file and the in-memory state.
 */
#include "internal/versions/sync/autosave.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/statcache.h"

namespace quorvel::versions {

namespace {

// Keeps the first of equal strings in their original order and drops empty ones: {"b", "", "a",
// "b"} becomes {"b", "a"}.
void dedupe(std::vector<std::string>& list) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& s : list)
    if (!s.empty() && seen.insert(s).second) out.push_back(std::move(s));
  list = std::move(out);
}

void readStrings(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  // Collected aside and moved over only at the end, so ["a", 3] leaves the output as it was
  // instead of holding just "a".
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return;  // the field does not decode: its default stays
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
}

}  // namespace

OrderedJson autosaveSettingsToJSON(const AutosaveSettings& s) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = s.enabled;
  j["intervalMinutes"] = s.intervalMinutes;
  j["thresholdKB"] = s.thresholdKB;
  j["books"] = s.books;
  j["autoPush"] = s.autoPush;
  j["pushServers"] = s.pushServers;
  return j;
}

OrderedJson autosaveNoteToJSON(const AutosaveNote& n) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = n.kind;
  if (!n.path.empty()) j["path"] = n.path;
  if (!n.remote.empty()) j["remote"] = n.remote;
  j["message"] = n.message;
  // The offset is asked for the note's own time, not for the present, as the two can differ across
  // a clock change.
  j["time"] = formatTimeOffset(n.time, localOffsetMinutes(n.time));
  return j;
}

void normalizeAutosave(AutosaveSettings& s) {
  // Zero stands for the default of 60 and must be handled before the clamp, which would turn it
  // into 10. Other values are only pulled into range: 5 becomes 10, and 20000 becomes 10080, which
  // is seven days in minutes.
  if (s.intervalMinutes == 0) s.intervalMinutes = 60;
  s.intervalMinutes = std::clamp<int64_t>(s.intervalMinutes, 10, 10080);
  s.thresholdKB = std::clamp<int64_t>(s.thresholdKB, 0, 1000000000);
  dedupe(s.books);
  dedupe(s.pushServers);
}

// The flag says only that the file could be read. Broken JSON still gives true, with default
// settings, and a field of the wrong type keeps its default without affecting the others.
std::pair<AutosaveStore, bool> loadAutosave(const std::string& storeDir) {
  AutosaveStore st;
  st.file = storeDir + "/" + kAutosaveFileName;
  auto text = readFile(st.file);
  bool read = text.has_value();
  if (read) {
    auto j = parseJSON(*text);
    if (j && j->is_object()) {
      auto& s = st.settings;
      if (auto it = j->find("enabled"); it != j->end() && it->is_boolean()) s.enabled = it->get<bool>();
      if (auto it = j->find("intervalMinutes"); it != j->end() && it->is_number_integer())
        s.intervalMinutes = it->get<int64_t>();
      if (auto it = j->find("thresholdKB"); it != j->end() && it->is_number_integer()) s.thresholdKB = it->get<int64_t>();
      readStrings(*j, "books", s.books);
      if (auto it = j->find("autoPush"); it != j->end() && it->is_boolean()) s.autoPush = it->get<bool>();
      readStrings(*j, "pushServers", s.pushServers);
    }
  }
  normalizeAutosave(st.settings);
  return {std::move(st), read};
}

Status AutosaveStore::save() const {
  // Normalises a copy, so the object in memory is left unchanged and the file still holds values
  // in range.
  AutosaveSettings s = settings;
  normalizeAutosave(s);
  return writeFileAtomic(file, dumpJSON(autosaveSettingsToJSON(s)));
}

// --- service operations ---------------------------------------------------------

AutosaveSettings SyncLayer::GetAutosaveSettings() {
  std::lock_guard lk(autosave_.mu);
  return loadAutosave(storeDir()).first.settings;
}

Result<AutosaveSettings> SyncLayer::SetAutosaveSettings(bool enabled, int64_t intervalMinutes, int64_t thresholdKB,
                                                      std::vector<std::string> books, bool autoPush,
                                                      std::vector<std::string> pushServers) {
  // The write mutex is taken before autosave_.mu; code that needs both has to keep this order or
  // risk a deadlock.
  std::lock_guard w(writeMutex());
  if (auto st = writable(); !st) return fail(st.error());
  if (auto st = ensureStoreLocked(); !st) return fail(st.error());
  std::lock_guard lk(autosave_.mu);
  auto [store, read] = loadAutosave(storeDir());
  (void)read;
  store.settings = AutosaveSettings{enabled, intervalMinutes, thresholdKB, std::move(books), autoPush,
                                    std::move(pushServers)};
  normalizeAutosave(store.settings);
  if (auto st = store.save(); !st) return fail(st.error());
  // These are the normalised settings, which can differ from the arguments.
  return store.settings;
}

// Loads, changes and saves under one lock, so no other edit can slip in between. The callback runs
// with autosave_.mu held and returns false to drop its change.
Status SyncLayer::editAutosave(const std::function<bool(AutosaveSettings&)>& change) {
  std::lock_guard lk(autosave_.mu);
  auto [store, read] = loadAutosave(storeDir());
  // Without a readable file there is nothing to adjust, and none is created just to hold defaults.
  if (!read) return {};
  AutosaveSettings before = store.settings;
  if (!change(store.settings)) return {};
  normalizeAutosave(store.settings);
  if (store.settings == before) return {};
  return store.save();
}

Status SyncLayer::remapAutosavePaths(const std::map<std::string, std::string>& moved) {
  if (moved.empty()) return {};
  return editAutosave([&](AutosaveSettings& s) {
    std::vector<std::string> out;
    for (const auto& b : s.books) {
      // Each book is looked up once in the old names, so a swap of a and b works. A book mapped to
      // "" is dropped, and with a moved to b, the list {a, b} shrinks to {b}.
      auto it = moved.find(b);
      std::string p = it == moved.end() ? b : it->second;
      if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
      out.push_back(p);
    }
    s.books = std::move(out);
    return true;
  });
}

Status SyncLayer::removeAutosaveServer(const std::string& server) {
  return editAutosave([&](AutosaveSettings& s) {
    std::erase(s.pushServers, server);
    return true;
  });
}

Status SyncLayer::renameRemoteInSettings(const std::string& oldName, const std::string& newName) {
  return editAutosave([&](AutosaveSettings& s) {
    // If the new name is already listed this leaves it there twice; normalizeAutosave in
    // editAutosave then removes the second.
    for (auto& n : s.pushServers)
      if (n == oldName) n = newName;
    return true;
  });
}

void SyncLayer::appendNote(const std::string& kind, const std::string& path, const std::string& remote,
                         const std::string& message) {
  std::lock_guard lk(autosave_.mu);
  TimePoint now = autosave_.now();
  std::erase_if(autosave_.notes,
                [&](const AutosaveNote& n) { return now - n.time >= std::chrono::seconds(kNoteMaxAgeSeconds); });
  // A repeat of the same kind, path and remote refreshes the existing note, so a recurring failure
  // takes one place, with its latest message and time.
  for (auto& n : autosave_.notes) {
    if (n.kind == kind && n.path == path && n.remote == remote) {
      n.message = message;
      n.time = now;
      return;
    }
  }
  if (autosave_.notes.size() >= kNoteLimit) {
    // The oldest is found by time, not position, because a refreshed note keeps its old place in
    // the list.
    auto oldest = std::min_element(autosave_.notes.begin(), autosave_.notes.end(),
                                   [](const AutosaveNote& a, const AutosaveNote& b) { return a.time < b.time; });
    autosave_.notes.erase(oldest);
  }
  autosave_.notes.push_back(AutosaveNote{kind, path, remote, message, now});
}

std::vector<AutosaveNote> SyncLayer::DrainAutosaveNotes() {
  std::lock_guard lk(autosave_.mu);
  TimePoint now = autosave_.now();
  std::vector<AutosaveNote> out;
  for (auto& n : autosave_.notes)
    if (now - n.time < std::chrono::seconds(kNoteMaxAgeSeconds)) out.push_back(std::move(n));
  autosave_.notes.clear();
  return out;
}

std::optional<TimePoint> SyncLayer::autosaveMutedAt(const std::string& key) {
  std::lock_guard lk(autosave_.mu);
  auto it = autosave_.last.find(key);
  if (it == autosave_.last.end()) return std::nullopt;
  return it->second;
}

void SyncLayer::muteAutosave(const std::string& key) {
  std::lock_guard lk(autosave_.mu);
  autosave_.last[key] = autosave_.now();
}

void SyncLayer::clearAutosaveMute(const std::string& key) {
  std::lock_guard lk(autosave_.mu);
  autosave_.last.erase(key);
}

// The window follows the current interval, so a changed setting also affects mutes already
// running. With 60 minutes and a mute at 10:00, 10:59 is muted and 11:00 is not; a key that was
// never muted gives false.
bool SyncLayer::mutedNow(const std::string& key) {
  auto window = std::chrono::minutes(GetAutosaveSettings().intervalMinutes);
  auto at = autosaveMutedAt(key);
  TimePoint now;
  {
    std::lock_guard lk(autosave_.mu);
    now = autosave_.now();
  }
  return at && now - *at < window;
}

// The book's path doubles as the mute key. A message that arrives within the window is dropped,
// not kept for later.
void SyncLayer::suppressAndTell(const Context&, const std::string& book, const std::string& message) {
  if (mutedNow(book)) return;
  muteAutosave(book);
  appendNote("save_failed", book, "", message);
}

// The key may differ from the server named in the note, so the caller decides what shares a
// window. The result tells whether a note was really added.
bool SyncLayer::suppressAndTellKind(const Context&, const std::string& kind, const std::string& key,
                                  const std::string& server, const std::string& message) {
  if (mutedNow(key)) return false;
  muteAutosave(key);
  appendNote(kind, "", server, message);
  return true;
}

void SyncLayer::setAutosaveClockForTest(std::function<TimePoint()> clock) {
  // The same lock covers the reads through autosave_.now(), so the clock is not swapped during
  // one.
  std::lock_guard lk(autosave_.mu);
  autosave_.clock = std::move(clock);
}

}  // namespace quorvel::versions
