// The readable copy of a folder server, apart from the service's
// operations: the JSON forms of the wipe question, the ledger of what was
// copied (and whether a file is still as copied), the per-folder copy
// semaphore and which books vanished from the server.
#include "internal/versions/sync/foldercopy.h"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/log.h"
#include "internal/library/paths.h"
#include "internal/platform/platform.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/history/compare.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/history/repack.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/store/rules.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

// Goes through seconds plus nanoseconds and cuts off whatever TimePoint cannot hold.
// folderFileUnchanged compares the result for exact equality with the ledger's time, so both sides
// must have the same precision.
TimePoint copyMtimeOf(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// std::unique drops only neighbouring duplicates, so the sort has to come first: {"b", "a", "b"}
// becomes {"a", "b"}.
std::vector<std::string> uniqueSortedPaths(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool listHas(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

namespace {

// Changes only A to Z, byte for byte, so the length stays the same and folderCopyProtected can cut
// an original name at the length of a folded prefix. Letters outside ASCII are compared as they
// are.
std::string foldCaseASCII(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Removes, one by one, the files of `entry` that lie under the book's place
// and are still as recorded; protected names are left. False on a failure.
bool removeRecordedFiles(const std::string& copyRoot, const std::string& book, bool fileBook,
                         const std::string& location, const FolderPathState* entry,
                         const std::set<std::string>& protectedNames) {
  // Without a ledger entry nothing is known to be ours, so nothing is deleted and this still
  // counts as success.
  if (!entry) return true;
  for (const auto& [name, rec] : entry->files) {
    if (protectedNames.contains(name)) continue;
    std::string target;
    if (fileBook) {
      // A book that is a single file is recorded under its own last segment; another name in the
      // entry cannot lie at this place and is passed over.
      if (name != lastSegment(book)) continue;
      target = location;
    } else {
      // Resolved through the path rules so that a link on the way never
      // carries the removal out of the book's copy.
      auto t = library::ResolveMutationPath(copyRoot, book + "/" + name);
      // One name the path rules refuse ends the whole removal; files removed earlier in the loop
      // stay removed.
      if (!t) return false;
      target = *t;
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      // A file already gone counts as removed, so a removal that stopped halfway can be run again.
      if (errno == ENOENT) continue;
      return false;
    }
    // lstat does not follow links, so a link or folder now standing at a recorded name is kept,
    // without counting as a failure.
    if (!S_ISREG(st.st_mode)) continue;
    if (!folderFileUnchanged(target, rec)) continue;  // changed by hand: kept
    if (!removeRestoredFile(target)) return false;
  }
  return true;
}

// Guarded by gCopyMu. Slots are never erased, and map nodes do not move, so lockCopyFolder may
// keep a reference to its slot while it waits.
struct Slot {
  bool held = false;
};
std::mutex gCopyMu;
std::condition_variable gCopyCv;
std::map<std::string, Slot>& copySlots() {
  static std::map<std::string, Slot> slots;
  return slots;
}
}  // namespace

// --- JSON forms ---------------------------------------------------------------

OrderedJson folderWipeAskToJSON(const FolderCopyResult& r) {
  OrderedJson j = OrderedJson::object();
  // Written as true whatever r.pending holds, so this form fits only a result that does ask the
  // question.
  j["pending"] = true;
  j["paths"] = r.paths;
  return j;
}

OrderedJson folderWipeRowToJSON(const FolderWipeRow& r) {
  OrderedJson j = OrderedJson::object();
  j["remote"] = r.remote;
  j["pending"] = r.pending;
  // Set to an array before the loop so that a row without paths gives [] and not null.
  j["paths"] = OrderedJson::array();
  for (const auto& p : r.paths) j["paths"].push_back(p);
  return j;
}

// --- the ledger ---------------------------------------------------------------

std::string encodeFolderManifest(const FolderManifest& m) {
  OrderedJson j = OrderedJson::object();
  // The number comes from here and not from m.format; loadFolderManifest accepts only 1, so the
  // two must change together.
  j["format"] = 1;
  if (!m.paths.empty()) {
    OrderedJson paths = OrderedJson::object();
    for (const auto& [book, state] : m.paths) {
      OrderedJson e = OrderedJson::object();
      e["head"] = state.head;
      // Empty parts are left out and read back as empty, so a missing "files" member and an empty
      // one mean the same.
      if (!state.files.empty()) {
        OrderedJson files = OrderedJson::object();
        for (const auto& [name, f] : state.files) {
          OrderedJson fj = OrderedJson::object();
          fj["hash"] = f.hash;
          fj["size"] = f.size;
          // This text must come back from parseTime as the same TimePoint, or an untouched file
          // will later look edited and its copy will be kept.
          fj["mtime"] = formatTimeUTC(f.mtime);
          files[name] = std::move(fj);
        }
        e["files"] = std::move(files);
      }
      paths[book] = std::move(e);
    }
    j["paths"] = std::move(paths);
  }
  if (!m.wipeDeclined.empty()) j["wipeDeclined"] = m.wipeDeclined;
  // A pending question is written even when its path list is empty, which keeps it distinct from
  // having no question at all.
  if (m.pendingWipe) {
    OrderedJson w = OrderedJson::object();
    w["at"] = formatTimeUTC(m.pendingWipe->at);
    w["paths"] = m.pendingWipe->paths;
    j["pendingWipe"] = std::move(w);
  }
  return dumpJSON(j);
}

FolderManifest loadFolderManifest(const std::string& storeDir) {
  auto text = readFile(storeDir + "/" + kMirrorLedgerName);
  if (!text) return {};
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return {};
  FolderManifest m;
  // The JSON library throws when a member has the wrong type, for example a "size" given as text.
  // The catch below then drops the whole ledger, not just that entry; with no files listed,
  // removals based on it delete nothing.
  try {
    if (!j->contains("format") || !(*j)["format"].is_number_integer() || (*j)["format"].get<int>() != 1) return {};
    m.format = 1;
    if (auto it = j->find("paths"); it != j->end() && it->is_object()) {
      for (const auto& [book, e] : it->items()) {
        FolderPathState state;
        state.head = e.value("head", "");
        if (auto f = e.find("files"); f != e.end() && f->is_object())
          for (const auto& [name, fj] : f->items()) {
            FolderFileState rec;
            rec.hash = fj.value("hash", "");
            rec.size = fj.value("size", int64_t{0});
            auto t = parseTime(fj.value("mtime", ""));
            // When the time cannot be read the record keeps the default time, so the file can
            // normally count as unchanged only through the content check for large media.
            if (t) rec.mtime = *t;
            state.files[name] = rec;
          }
        m.paths[book] = std::move(state);
      }
    }
    if (auto it = j->find("wipeDeclined"); it != j->end() && it->is_array())
      m.wipeDeclined = uniqueSortedPaths(it->get<std::vector<std::string>>());
    if (auto it = j->find("pendingWipe"); it != j->end() && it->is_object()) {
      FolderPendingWipe w;
      if (auto t = parseTime(it->value("at", ""))) w.at = *t;
      if (auto p = it->find("paths"); p != it->end() && p->is_array()) w.paths = uniqueSortedPaths(p->get<std::vector<std::string>>());
      m.pendingWipe = std::move(w);
    }
  } catch (const std::exception&) {
    return {};
  }
  return m;
}

Status saveFolderManifest(const std::string& storeDir, FolderManifest& m) {
  // Also updates the caller's manifest, and does so even if the write then fails.
  m.format = 1;
  return replaceFileAtomic(storeDir + "/" + kMirrorLedgerName, encodeFolderManifest(m), ".quorvel-tmp-");
}

// Tells whether a file whose size or time differs is worth hashing. The threshold itself
// qualifies: 4194304 bytes pass, 4194303 do not.
bool folderShouldVerify(const std::string& file, int64_t size) {
  if (size < kFolderVerifyThreshold) return false;
  auto cut = file.find_last_of("/\\");
  // The extension is looked for in the last segment only, so a dot in a folder name, as in
  // "a.b/photo", does not count. Case is folded, so "X.JPG" matches ".jpg".
  std::string name = cut == std::string::npos ? file : file.substr(cut + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = foldCaseASCII(name.substr(dot));
  static const std::set<std::string> media = {".jpg", ".jpeg", ".png",  ".gif", ".webp", ".bmp", ".tiff", ".heic",
                                              ".avif", ".mp4", ".mov", ".avi", ".mkv",  ".webm", ".m4v"};
  return media.contains(ext);
}

// Tries the cheap test first: equal size and time are accepted without reading the file. Otherwise
// only large media are hashed, so a 5 MiB .mp4 with a new time can still match, while a small text
// file with a new time counts as changed. A missing file, a link or a failed hash also gives
// false, which makes removal keep what is there.
bool folderFileUnchanged(const std::string& location, const FolderFileState& rec) {
  struct stat st {};
  if (::lstat(location.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == rec.size && copyMtimeOf(st) == rec.mtime) return true;
  if (!folderShouldVerify(location, st.st_size)) return false;
  auto h = hashFileAt(location);
  return h && h->hex() == rec.hash;
}

// Joins the books copied before with those of this push, so both a book no longer sent and one
// without a ledger entry yet are included.
std::vector<std::string> folderUnionPaths(const FolderManifest& m, const FolderCopyInput& in) {
  std::vector<std::string> out;
  for (const auto& [b, _] : m.paths) out.push_back(b);
  for (const auto& [b, _] : in.Sent) out.push_back(b);
  return uniqueSortedPaths(std::move(out));
}

// Callers in this file skip the identical name first; names that differ only in letter case still
// reach this test.
bool bookContains(const std::string& parent, const std::string& child) {
  return containsPath(foldCaseASCII(parent), foldCaseASCII(child));
}

// Collects the names inside `book` that belong to other known books, relative to `book`. With book
// "A", known "a/B" and a ledger file "x.md" for "a/B", the result is "B" and "B/x.md".
std::set<std::string> folderCopyProtected(const FolderManifest& m, const std::vector<std::string>& known,
                                          const std::string& book) {
  std::set<std::string> out;
  for (const auto& p : known) {
    if (p == book || !bookContains(book, p)) continue;
    std::string prefix = book + "/";
    // Requires at least one character after the prefix, so a known name that is `book` in other
    // letter case adds nothing.
    if (p.size() <= prefix.size() || foldCaseASCII(p.substr(0, prefix.size())) != foldCaseASCII(prefix)) continue;
    std::string r = p.substr(prefix.size());
    // The bare name protects a nested book that is a single file, and also one the ledger has no
    // files for.
    out.insert(r);
    if (auto it = m.paths.find(p); it != m.paths.end())
      for (const auto& [name, _] : it->second.files) out.insert(r + "/" + name);
  }
  return out;
}

bool removeFolderCopyPath(const std::string& copyRoot, const std::string& book, const FolderPathState* entry) {
  return removeFolderCopyPathOutside(copyRoot, book, {}, entry);
}

bool removeFolderCopyPathOutside(const std::string& copyRoot, const std::string& book,
                                 const std::set<std::string>& protectedNames, const FolderPathState* entry) {
  auto location = library::ResolveMutationPath(copyRoot, book);
  if (!location) return true;
  struct stat st {};
  // A copy that is already absent is a success; any other lstat failure is a refusal.
  if (::lstat(location->c_str(), &st) != 0) return errno != ENOENT;
  if (S_ISLNK(st.st_mode)) return true;
  bool fileBook = !S_ISDIR(st.st_mode);
  // Here the path is a file, which a nested book's protection can name directly; refusing leaves
  // it in place.
  if (fileBook && protectedNames.contains(lastSegment(book))) return true;
  if (!removeRecordedFiles(copyRoot, book, fileBook, *location, entry, protectedNames)) return true;
  // Folders emptied by the removal go when nothing nested is kept in them.
  if (!fileBook && protectedNames.empty()) removeEmptyFolders(*location);
  // Also reached when files edited by hand were kept: that is not a refusal, so false does not
  // mean the place is empty.
  return false;
}

// --- the copy semaphore ---------------------------------------------------------

std::function<void()> lockCopyFolder(const Context& ctx, const std::string& copyRoot) {
  std::unique_lock lk(gCopyMu);
  auto& slot = copySlots()[copyRoot];
  while (slot.held) {
    if (ctx.done()) return {};
    // The wait is woken by every release; the timeout only lets the
    // context's end be noticed.
    gCopyCv.wait_for(lk, std::chrono::milliseconds(50));
  }
  slot.held = true;
  // Nothing releases the slot by itself: the caller must call this once. A second call could free
  // the slot while another holder is using it. The path is captured by value so that it outlives
  // the caller's string.
  return [copyRoot] { unlockCopyFolder(copyRoot); };
}

void unlockCopyFolder(const std::string& copyRoot) {
  {
    std::lock_guard lk(gCopyMu);
    copySlots()[copyRoot].held = false;
  }
  // Waiters for all folders share one condition variable, so waking a single one might pick a
  // thread waiting for another folder.
  gCopyCv.notify_all();
}

// --- vanished books -------------------------------------------------------------

bool folderOnServer(const std::string& book, const FolderCopyInput& in) {
  // A name that cannot form a branch gives false, just like an absent book. Callers that treat
  // absence as a reason to remove must check branchFormable as well.
  auto n = refName(book);
  if (!n) return false;
  return in.Advertised.contains("refs/heads/" + in.Prefix + *n) ||
         in.Advertised.contains("refs/remotes/origin/" + in.Prefix + *n);
}

namespace {
bool branchFormable(const std::string& book) { return static_cast<bool>(refName(book)); }
bool bookAlive(const std::string& book, const FolderCopyInput& in) {
  return in.Sent.contains(book) || folderOnServer(book, in);
}
}  // namespace

// Keeps a refusal only while its book stays gone. A book that was sent or is listed again leaves
// the list, so it can be asked about if it vanishes later. Names that cannot form a branch stay
// declined.
std::vector<std::string> folderUndecline(const std::vector<std::string>& declined, const FolderCopyInput& in) {
  std::vector<std::string> out;
  for (const auto& b : declined)
    if (!in.Sent.contains(b) && (!branchFormable(b) || !folderOnServer(b, in))) out.push_back(b);
  return uniqueSortedPaths(std::move(out));
}

// Unlike in folderUndecline, a name that cannot form a branch is dropped here, because its absence
// from the server proves nothing.
std::vector<std::string> stillGonePaths(const std::optional<FolderPendingWipe>& ask, const FolderCopyInput& in) {
  std::vector<std::string> out;
  if (!ask) return out;
  for (const auto& p : ask->paths)
    if (!in.Sent.contains(p) && branchFormable(p) && !folderOnServer(p, in)) out.push_back(p);
  return uniqueSortedPaths(std::move(out));
}

std::vector<std::string> dropUnderLivingAncestors(const FolderManifest& m, const std::vector<std::string>& paths,
                                                  const FolderCopyInput& in) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    bool covered = false;
    // Only ancestors in the ledger count. If "A" and "A/B" are both listed and "A" was just sent,
    // "A/B" is dropped from the result.
    for (const auto& [e, _] : m.paths)
      if (e != p && bookContains(e, p) && bookAlive(e, in)) {
        covered = true;
        break;
      }
    if (!covered) out.push_back(p);
  }
  return out;
}

// Splits vanished ledger books into those that can go whole and those with a surviving book nested
// inside, whose copy must be removed around it. With "A", "A/B" and "C" in the ledger and only
// "A/B" still on the server, "C" lands in the first list and "A" in the second.
std::pair<std::vector<std::string>, std::vector<std::string>> folderVanishedPaths(const FolderManifest& m,
                                                                                  const std::set<std::string>& pending,
                                                                                  const FolderCopyInput& in) {
  std::vector<std::string> whole, around;
  // Without a listing from the server a missing name says nothing, so no book may be taken as
  // vanished.
  if (!in.Listed) return {whole, around};
  std::set<std::string> candidates;
  for (const auto& [b, _] : m.paths)
    if (!listHas(m.wipeDeclined, b) && !pending.contains(b) && !in.Sent.contains(b) && branchFormable(b) &&
        !folderOnServer(b, in))
      candidates.insert(b);
  for (const auto& c : candidates) {
    bool dropped = false, nested = false;
    for (const auto& [r, _] : m.paths) {
      // Other vanished books do not hold a candidate back; only ledger books that stay for now are
      // weighed.
      if (r == c || candidates.contains(r)) continue;
      if (!bookContains(r, c) && !bookContains(c, r)) continue;
      // A surviving ancestor, or a related book whose question is still open, takes the candidate
      // out of both lists. This wins over a nested book found earlier in the loop.
      if (pending.contains(r) || bookContains(r, c)) {
        dropped = true;
        break;
      }
      nested = true;
    }
    if (dropped) continue;
    (nested ? around : whole).push_back(c);
  }
  return {whole, around};
}

std::vector<std::string> mergeStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return uniqueSortedPaths(std::move(out));
}

bool sameStringSet(std::vector<std::string> a, std::vector<std::string> b) {
  // Duplicates count: {"a", "a"} and {"a"} differ here although they are equal as sets.
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

Result<std::map<std::string, std::string>> folderAdvertisedBranches(GitRepo& repo) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_reference_iterator* it = nullptr;
  int rc = git_reference_iterator_new(&it, handle->get());
  if (rc != 0) return fail(gitError(rc));
  std::map<std::string, std::string> out;
  git_reference* ref = nullptr;
  while ((rc = git_reference_next(&ref, it)) == 0) {
    std::string name = git_reference_name(ref);
    // Symbolic refs, such as a remote's HEAD, have no direct target and are skipped. The full ref
    // name is the key because folderOnServer looks books up that way.
    if (git_reference_type(ref) == GIT_REFERENCE_DIRECT &&
        (name.rfind("refs/heads/", 0) == 0 || name.rfind("refs/remotes/origin/", 0) == 0))
      out[name] = fromOid(*git_reference_target(ref)).hex();
    git_reference_free(ref);
  }
  git_reference_iterator_free(it);
  // The loop also ends on an error. Returning the partial map then would make the books not yet
  // reached look vanished, so the whole call fails.
  if (rc != GIT_ITEROVER) return fail(gitError(rc));
  return out;
}

}  // namespace quorvel::versions
