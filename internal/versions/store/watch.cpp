/*
 * Keeps the list of top-level library folders under versions, and the marks, as a JSON file in the
 * store directory with a copy beside it. Queries answer from an in-memory list guarded by mu_ and
 * loaded on first use. Changes pass through mutateWatch, which holds writeMu_, starts from the
 * file, applies a callback and swaps the saved result into memory. A list that does not decode is
 * put together again from its copy and from the newest commit of each branch, and the damaged
 * bytes are kept aside.
 */
#include "internal/versions/store/watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/log.h"
#include "internal/library/errors.h"
#include "internal/library/paths.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/layer.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

Error watchWrapped(const ErrorKind& kind, std::string_view path) {
  return Error(kind).rewrap(std::string(kind.text) + ": " + quote(path));
}

Error watchNotLibraryPath(std::string_view path) {
  Error e(std::string(kNotLibraryPath.text) + ": " + quote(path));
  return e.addKind(kNotLibraryPath);
}

// Stored paths use forward slashes, so input is converted before it is compared or validated.
// Nothing else changes: leading and trailing slashes stay.
std::string watchSlashes(std::string_view path) {
  std::string t(path);
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

// The lexical clean-up of "/" + s names the root.
bool watchCleansToRoot(std::string_view s) {
  // Depth counts the named segments still open, and ".." at depth 0 stays there, as it does under
  // "/". So "a/../.." goes 1, 0, 0 and names the root, while "a/../b" ends at 1 and does not.
  int depth = 0;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    std::string_view seg = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      if (depth > 0) --depth;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return depth == 0;
}

// A missing key, a value that is not a string and a time that does not parse all give the default
// time, so one bad field does not cost the whole entry.
TimePoint watchTime(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return parseTime(it->get<std::string>()).value_or(TimePoint{});
}

std::string watchString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Just a JSON true counts; the string "true" or the number 1 reads as false.
bool watchBool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// ---- the list and its file ----------------------------------------------------

WatchEntry* WatchStore::entry(std::string_view path) {
  // The match is exact, letter case included. The pointer leads into the vector, so it must not be
  // kept across an add, a sort or an erase.
  for (auto& e : Watched)
    if (e.Path == path) return &e;
  return nullptr;
}

const WatchEntry* WatchStore::entry(std::string_view path) const {
  for (const auto& e : Watched)
    if (e.Path == path) return &e;
  return nullptr;
}

// Brings the list to the form the rest of the code relies on: top-level "dir" entries, one per
// path, with Ref and Rules.Path derived from Path again whatever the file said. The first of
// several entries with one path wins.
void WatchStore::sanitize() {
  std::vector<WatchEntry> kept;
  std::set<std::string> seen;
  for (auto& e : Watched) {
    if (!validMetadataPath(e.Path) || e.Kind != "dir" || seen.contains(e.Path)) continue;
    auto branch = refName(e.Path);
    if (!branch || e.Path.find('/') != std::string::npos) continue;
    seen.insert(e.Path);
    e.Ref = std::string(kBranchRefPrefix) + *branch;
    e.Rules.Path = e.Path;
    // A bad exclusion is removed by itself; the book and its other exclusions stay.
    std::erase_if(e.Rules.Exclude, [](const std::string& x) { return !validMetadataPath(x); });
    kept.push_back(std::move(e));
  }
  Watched = std::move(kept);
  std::vector<Mark> marks;
  std::set<std::string> seenMarks;
  // The path is inserted only after it passed validation, and a failed insert means a repeat, so
  // the first mark of a path is the one kept.
  for (auto& m : Marks)
    if (validMetadataPath(m.Path) && seenMarks.insert(m.Path).second) marks.push_back(std::move(m));
  Marks = std::move(marks);
}

// Keys are written in a fixed order, which lets fingerprint compare two lists as text.
OrderedJson watchEntryToJSON(const WatchEntry& e) {
  OrderedJson w = OrderedJson::object();
  w["path"] = e.Path;
  w["ref"] = e.Ref;
  w["kind"] = e.Kind;
  if (!e.Note.empty()) w["note"] = e.Note;
  w["addedAt"] = formatTimeUTC(e.AddedAt);
  w["rules"] = rulesToJSON(e.Rules);
  w["rulesInitialized"] = e.RulesInitialized;
  return w;
}

OrderedJson markToJSON(const Mark& m) {
  OrderedJson o = OrderedJson::object();
  o["path"] = m.Path;
  o["addedAt"] = formatTimeUTC(m.AddedAt);
  // The flags are written only when true; watchBool reads an absent key as false, so nothing is
  // lost on the way back.
  if (m.MediaImages) o["mediaImages"] = true;
  if (m.MediaVideo) o["mediaVideo"] = true;
  return o;
}

OrderedJson WatchStore::toJSON() const {
  OrderedJson j = OrderedJson::object();
  j["watched"] = OrderedJson::array();
  for (const auto& e : Watched) j["watched"].push_back(watchEntryToJSON(e));
  if (!Marks.empty()) {
    j["marks"] = OrderedJson::array();
    for (const auto& m : Marks) j["marks"].push_back(markToJSON(m));
  }
  return j;
}

// This is the same text that save writes, so equal fingerprints mean that saving would put the
// same bytes on disk. The order of the entries counts too.
std::string WatchStore::fingerprint() const { return dumpJSON(toJSON()); }

Status WatchStore::save() const {
  // A list that was never bound to a file, such as the result of watchFromJSON, has nowhere to go.
  if (file.empty()) return fail(Error(kNoRepository));
  std::string text = dumpJSON(toJSON());
  // Empty text stands for a failed encoding. Stopping here keeps both files from being replaced by
  // nothing.
  if (text.empty()) return fail(Error("encode the watch list"));
  // The copy goes first: whenever the list decodes, the copy is that list
  // or the one about to replace it, never an older one.
  const std::string copy = file.substr(0, file.rfind('/') + 1) + std::string(kWatchCopyFileName);
  // When the copy cannot be written the list itself has not been touched yet.
  if (auto st = writeFileAtomic(copy, text); !st) return st;
  return writeFileAtomic(file, text);
}

// Adds the entry or replaces the one with the same path, then sorts by path, so the saved order
// does not depend on when a book was added. Entries may move, which invalidates pointers from
// entry().
void WatchStore::add(WatchEntry e) {
  e.Rules.Path = e.Path;
  if (auto* old = entry(e.Path))
    *old = std::move(e);
  else
    Watched.push_back(std::move(e));
  std::stable_sort(Watched.begin(), Watched.end(),
                   [](const WatchEntry& a, const WatchEntry& b) { return a.Path < b.Path; });
}

namespace {

// The list a decoded document holds; what is not a list's field is skipped.
WatchStore watchFromDocument(const Json& doc) {
  WatchStore list;
  if (auto it = doc.find("watched"); it != doc.end() && it->is_array()) {
    for (const auto& w : *it) {
      if (!w.is_object()) continue;
      WatchEntry e;
      // Fields are taken as they come, unusable ones included; sanitize decides later which
      // entries stay.
      e.Path = watchString(w, "path");
      e.Ref = watchString(w, "ref");
      e.Kind = watchString(w, "kind");
      e.Note = watchString(w, "note");
      e.AddedAt = watchTime(w, "addedAt");
      if (auto r = w.find("rules"); r != w.end()) e.Rules = rulesFromJSON(*r);
      e.RulesInitialized = watchBool(w, "rulesInitialized");
      list.Watched.push_back(std::move(e));
    }
  }
  if (auto it = doc.find("marks"); it != doc.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      list.Marks.push_back(Mark{watchString(m, "path"), watchTime(m, "addedAt"), watchBool(m, "mediaImages"),
                                watchBool(m, "mediaVideo")});
    }
  }
  return list;
}

}  // namespace

namespace {

// The list `path` holds, bound to `file`; one that cannot be read or does
// not decode fails with kWatchListDamaged.
Result<WatchStore> readWatchFile(const std::string& path, const std::string& file) {
  auto text = readFile(path);
  if (!text)
    return fail(wrapf(Error(kWatchListDamaged), "{}: {}", kWatchListDamaged.text, text.error().message()));
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object())
    return fail(wrapf(Error(kWatchListDamaged), "{}: {} does not decode", kWatchListDamaged.text, path));
  WatchStore list = watchFromDocument(*doc);
  list.sanitize();
  list.file = file;
  return list;
}

}  // namespace

// Text that does not decode gives an empty list and no error. The result is neither sanitized nor
// bound to a file; loadWatch does both for its own use.
WatchStore watchFromJSON(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return WatchStore{};
  return watchFromDocument(*doc);
}

// Separates three cases for the caller: no file is an empty list, a folder in its place is
// kWatchListNotFile, and anything else that stops the reading is kWatchListDamaged, the only one
// that leads to a rebuild.
Result<WatchStore> readWatch(const std::string& storeDir) {
  std::string file = storeDir + "/" + std::string(kWatchFileName);
  WatchStore list;
  list.file = file;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only absence may count as empty. If a denied stat did too, the next save would replace a
    // full list with a nearly empty one.
    if (errno == ENOENT) return list;
    return fail(wrapf(Error(kWatchListDamaged), "{}: {}", kWatchListDamaged.text,
                      sysError(errno, "stat " + file).message()));
  }
  if (S_ISDIR(st.st_mode)) return fail(wrapf(Error(kWatchListNotFile), "{}: {}", kWatchListNotFile.text, file));
  return readWatchFile(file, file);
}

// Reads the copy but binds the result to the list's own file, so that a later save restores the
// list and not just the copy.
Result<WatchStore> readWatchCopy(const std::string& storeDir) {
  return readWatchFile(storeDir + "/" + std::string(kWatchCopyFileName),
                       storeDir + "/" + std::string(kWatchFileName));
}

// Derives entries from the branches alone: each head commit's metadata names the book and its
// exclusions. Notes, marks and books without versions are not recorded there, which is why
// repairWatchList prefers the copy.
Result<WatchStore> rebuildWatch(GitRepo& repo, const std::string& storeDir) {
  WatchStore list;
  list.file = storeDir + "/" + std::string(kWatchFileName);
  // Names and hashes are gathered first, so that the iterator is freed and the borrowed handle has
  // left its scope before loadCommit uses the repository.
  std::vector<std::pair<std::string, Hash>> heads;
  {
    auto handle = repo.borrow();
    if (!handle) return fail(handle.error());
    git_reference_iterator* it = nullptr;
    const std::string glob = std::string(kBranchRefPrefix) + "*";
    if (int rc = git_reference_iterator_glob_new(&it, handle->get(), glob.c_str()); rc != 0) return fail(gitError(rc));
    git_reference* ref = nullptr;
    int rc = 0;
    while ((rc = git_reference_next(&ref, it)) == 0) {
      // A symbolic reference has no object id of its own, and git_reference_target returns null
      // for it, so only direct ones may be dereferenced. The name is copied because the reference
      // is freed right after.
      if (git_reference_type(ref) == GIT_REFERENCE_DIRECT)
        heads.emplace_back(git_reference_name(ref), fromOid(*git_reference_target(ref)));
      git_reference_free(ref);
    }
    git_reference_iterator_free(it);
    // The loop stops on any nonzero code, and only GIT_ITEROVER is the regular end. Another code
    // is returned as an error, since a shortened listing would look like missing books.
    if (rc != GIT_ITEROVER) return fail(gitError(rc));
  }
  for (const auto& [ref, head] : heads) {
    // A branch whose newest version cannot be read, or is not of a book,
    // names no book: a file or a nested folder is never on the list.
    auto commit = loadCommit(repo, head);
    if (!commit) continue;
    auto meta = commitMetadata(commit->message);
    if (!meta || meta->PathKind != kKindDir || meta->Path.find('/') != std::string::npos) continue;
    auto branch = refName(meta->Path);
    // The path in the metadata must lead back to this very branch; a commit that names another
    // book does not get an entry here.
    if (!branch || std::string(kBranchRefPrefix) + *branch != ref || list.entry(meta->Path)) continue;
    WatchEntry e;
    e.Path = meta->Path;
    e.Ref = ref;
    // The day the book was added is not known from its history, so the time of its newest version
    // stands in, taken as seconds since the epoch.
    e.AddedAt = std::chrono::system_clock::time_point(std::chrono::seconds(commit->time));
    e.Rules.Path = meta->Path;
    e.Rules.Exclude = meta->Exclude;
    for (const auto& m : meta->ExcludeMedia) {
      if (m == "images") e.Rules.MediaImages = true;
      if (m == "video") e.Rules.MediaVideo = true;
    }
    // Rules that do not validate are replaced whole by empty ones, so the book itself still comes
    // back.
    if (!e.Rules.Validate()) {
      e.Rules = Rules{};
      e.Rules.Path = meta->Path;
    }
    // Set so that inheritRules does not go to the branch again for these rules.
    e.RulesInitialized = true;
    list.add(std::move(e));
  }
  list.sanitize();
  return list;
}

// The lenient reader behind the queries: it returns no error. A missing file gives an empty list,
// and a file that exists but cannot be read gives way to the copy. Writers go through readWatch
// instead, which reports such failures.
WatchStore loadWatch(const std::string& storeDir) {
  std::string file = storeDir + "/" + std::string(kWatchFileName);
  WatchStore list;
  if (auto text = readFile(file))
    list = watchFromJSON(*text);
  else if (text.error().sysErrno() != ENOENT)
    // A list that cannot be read must not show the writer an empty
    // library: its copy is the list as last written whole.
    if (auto copy = readWatchCopy(storeDir)) return std::move(*copy);
  list.sanitize();
  list.file = file;
  return list;
}

// ---- paths and branches --------------------------------------------------------

bool isGitPath(std::string_view path) {
  // A whole segment must match, in any letter case: "a/.GIT/b" is such a path, while
  // "a/.gitignore" is not.
  std::string t = watchSlashes(path);
  size_t start = 0;
  for (;;) {
    size_t slash = t.find('/', start);
    std::string seg = t.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.size() == 4 && lowerText(seg) == ".git") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// A key for comparing paths, not for showing or storing them: "Books\A" and "books/a" give the
// same one.
std::string foldPath(std::string_view path) { return lowerText(watchSlashes(path)); }

// Requires the prefix of the version branches as well as a name that libgit2 accepts. The call
// reports its own failure and the verdict separately, so both are checked.
bool validRefName(std::string_view ref) {
  if (!ref.starts_with(kBranchRefPrefix)) return false;
  int valid = 0;
  std::string r(ref);
  return git_reference_name_is_valid(&valid, r.c_str()) == 0 && valid;
}

// Turns a caller's path into the stored form or explains the refusal. Slashes are trimmed only for
// the root test, where "/a/" becomes "a"; what is validated and returned is the untrimmed text.
Result<std::string> cleanLibraryPath(std::string_view path) {
  std::string t = watchSlashes(path);
  size_t a = t.find_first_not_of('/');
  std::string s = a == std::string::npos ? "" : t.substr(a, t.find_last_not_of('/') - a + 1);
  // Tested before validation so that "", "///", "." and "a/.." are answered as the root and not as
  // a malformed path.
  if (s.empty() || s == "." || watchCleansToRoot(s)) return fail(Error(kRootNotWatchable));
  if (validMetadataPath(t)) return t;
  if (isGitPath(t)) return fail(watchWrapped(kStoreNotWatchable, path));
  return fail(watchNotLibraryPath(path));
}

// Finds the branch for a path and refuses it when it belongs to another book, either on the list
// or by the path its newest version records. Nothing is reserved: the claim holds once the caller
// puts the ref on the list under the write lock.
Result<std::string> claimRef(const std::shared_ptr<GitRepo>& repo, const WatchStore& list, const std::string& path) {
  auto branch = refName(path);
  if (!branch) return fail(branch.error());
  std::string ref = std::string(kBranchRefPrefix) + *branch;
  auto inUse = [&](const std::string& other) {
    return Error(kHistoryInUse)
        .rewrap(std::string(kHistoryInUse.text) + ": " + quote(other) + " and " + quote(path));
  };
  for (const auto& e : list.Watched)
    if (e.Ref == ref && e.Path != path) return fail(inUse(e.Path));
  if (repo) {
    auto head = readRef(*repo, ref);
    if (head && *head) {
      auto commit = loadCommit(*repo, **head);
      // With the head commit unreadable it cannot be told whose history this is, so the claim
      // fails.
      if (!commit) return fail(commit.error());
      auto meta = commitMetadata(commit->message);
      // Paths are compared folded, so a book whose name differs just in letter case keeps its own
      // history.
      if (meta && foldPath(meta->Path) != foldPath(path)) return fail(inUse(meta->Path));
    }
  }
  return ref;
}

// Gives a book that returns to the list the exclusions its newest version was made with. This
// happens once per entry; RulesInitialized then guards whatever rules the entry has.
void inheritRules(const std::shared_ptr<GitRepo>& repo, WatchStore& list, const std::string& path) {
  WatchEntry* e = list.entry(path);
  if (!e || e->RulesInitialized) return;
  // Set before the lookups, so a book with no history to inherit from is settled as well and later
  // calls return at once.
  e->RulesInitialized = true;
  if (!repo || !validRefName(e->Ref)) return;
  auto head = readRef(*repo, e->Ref);
  if (!head || !*head) return;
  auto commit = loadCommit(*repo, **head);
  if (!commit) return;
  auto meta = commitMetadata(commit->message);
  if (!meta) return;
  Rules r;
  r.Path = e->Path;
  r.Exclude = meta->Exclude;
  for (const auto& m : meta->ExcludeMedia) {
    if (m == "images") r.MediaImages = true;
    if (m == "video") r.MediaVideo = true;
  }
  if (r.Validate()) e->Rules = std::move(r);
}

// ---- the service's operations -----------------------------------------------

Result<WatchStore> StoreLayer::freshWatchList() {
  {
    // This lock must end before the repair: repairWatchList takes mu_ itself, and the mutex cannot
    // be locked twice by one thread. For the same reason the closed state is checked again
    // afterwards.
    std::unique_lock lk(mu_);
    if (closed_) return fail(Error(kServiceClosed));
    auto read = readWatch(storeDir());
    if (read || !read.error().is(kWatchListDamaged)) return read;
  }
  if (auto st = repairWatchList(); !st) return fail(st.error());
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  return readWatch(storeDir());
}

// Works in three phases: confirm the damage under the lock, gather the list from branches and copy
// without it, then take the lock again to set the old file aside, save and publish. Queries are
// not held up while commits are being read.
Status StoreLayer::repairWatchList() {
  std::shared_ptr<GitRepo> repo;
  Error damage;
  {
    std::unique_lock lk(mu_);
    if (closed_) return fail(Error(kServiceClosed));
    auto read = readWatch(storeDir());
    if (!read && read.error().is(kWatchListNotFile)) return noteWatchListFolder(read.error());
    if (read || !read.error().is(kWatchListDamaged)) return {};
    damage = read.error();
    repo = repo_;
  }
  // Without the branches there is nothing to rebuild from, and an empty
  // list must not take the damaged one's place.
  if (!repo) return fail(damage);
  auto list = rebuildWatch(*repo, storeDir());
  if (!list) return fail(wrapf(damage, "{} (rebuild: {})", damage.message(), list.error().message()));
  // The copy of the last list written whole holds what no history does:
  // books without versions yet, rules changed since a book's last version,
  // marks. Books whose branches it does not know are taken from those.
  auto copy = readWatchCopy(storeDir());
  if (copy) {
    for (auto& e : list->Watched) {
      // The copy wins wherever it knows the book. The ref is compared as well as the path, so a
      // branch that the copy already assigns to an entry does not bring in a second one.
      const bool known = copy->entry(e.Path) ||
                         std::any_of(copy->Watched.begin(), copy->Watched.end(),
                                     [&](const WatchEntry& c) { return c.Ref == e.Ref; });
      if (!known) copy->add(std::move(e));
    }
    copy->sanitize();
    // From here on, copy is tested only for whether it could be read, which decides the log text
    // and the notice.
    list = std::move(copy);
  }

  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  // The damaged bytes stay beside the list: linked first, so that the list's
  // name never stands empty; moved where the file system has no links.
  const std::string file = list->file;
  std::string aside = file + ".damaged-" + std::to_string(std::time(nullptr));
  for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n)
    aside = file + ".damaged-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(n);
  // The rename runs only if the link failed. When both fail the repair stops before the save,
  // because saving would destroy the sole copy of the damaged bytes.
  if (::link(file.c_str(), aside.c_str()) != 0 && ::rename(file.c_str(), aside.c_str()) != 0)
    return fail(wrapf(damage, "{} (keep it as {}: {})", damage.message(), aside,
                      sysError(errno, "link").message()));
  if (auto st = list->save(); !st) return fail(wrapf(damage, "{} (save the rebuilt list: {})", damage.message(),
                                                     st.error().message()));
  // The count is read here because the list is moved into watch_ below.
  log::printf("Версии: список книг под версиями не читался ({}); он собран заново по {} ({} шт.), "
              "повреждённый файл сохранён как {}",
              damage.message(), copy ? "его копии и историям книг" : "историям книг", list->Watched.size(), aside);
  if (!copy) {
    log::printf("Версии: копии списка нет или она не читается ({}): книги без версий, правила и отметки "
                "восстановлены не полностью",
                copy.error().message());
    // Only a repair without the copy leaves a notice; one that had the copy is just logged.
    notices_.push_back(std::string(kWatchListRebuiltNotice));
  }
  watch_ = std::make_shared<WatchStore>(std::move(*list));
  return {};
}

// Runs with the state lock held. The folder is left as it is: it may hold
// anything, and writes refuse until it is gone. What is shown meanwhile is
// the copy, or the histories where there is none, so that no book seems to
// have lost its versions.
Status StoreLayer::noteWatchListFolder(const Error& cause) {
  const std::string notice(kWatchListFolderNotice);
  // The notice doubles as the sign that this was already handled, so repeated attempts neither log
  // again nor add it twice.
  if (std::find(notices_.begin(), notices_.end(), notice) != notices_.end()) return {};
  notices_.push_back(notice);
  std::string from = "его копии";
  // A list already in memory is left alone. If neither the copy nor the branches give one, watch_
  // stays null and the next query loads it.
  if (!watch_) {
    if (auto copy = readWatchCopy(storeDir())) {
      watch_ = std::make_shared<WatchStore>(std::move(*copy));
    } else if (repo_) {
      from = "историям книг";
      if (auto rebuilt = rebuildWatch(*repo_, storeDir())) watch_ = std::make_shared<WatchStore>(std::move(*rebuilt));
    }
  }
  log::printf("Версии: {}; книги показаны по {}, версии не сохраняются, пока папка не убрана",
              cause.message(), from);
  return {};
}

std::vector<std::string> StoreLayer::Notices() {
  std::shared_lock lk(mu_);
  return notices_;
}

// Replaces the in-memory list only; nothing is sanitized or written to disk.
void StoreLayer::setWatchStore(WatchStore list) {
  std::unique_lock lk(mu_);
  watch_ = std::make_shared<WatchStore>(std::move(list));
}

Result<std::vector<WatchEntry>> StoreLayer::Watched() {
  // An exclusive lock, because the first call after start fills watch_. The entries are returned
  // by value, so the caller needs no lock to use them.
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  if (!watch_) watch_ = std::make_shared<WatchStore>(loadWatch(storeDir()));
  return watch_->Watched;
}

// Expects a path already cleaned. The flag is false for a path not on the list and also for a
// closed service.
std::pair<std::string, bool> StoreLayer::watchedKind(const std::string& cleaned) {
  std::unique_lock lk(mu_);
  if (closed_) return {"", false};
  if (!watch_) watch_ = std::make_shared<WatchStore>(loadWatch(storeDir()));
  if (const auto* e = watch_->entry(cleaned)) return {e->Kind, true};
  return {"", false};
}

std::pair<std::string, bool> StoreLayer::WatchedKind(std::string_view path) {
  auto cleaned = cleanLibraryPath(path);
  if (!cleaned) return {"", false};
  return watchedKind(*cleaned);
}

// The one way to change the saved list. The callback works on a private list read from the file;
// if it fails, that list is dropped, and neither the file nor watch_ has changed.
Status StoreLayer::mutateWatch(const WatchChange& change) {
  // Held to the end, so two changes cannot start from the same list and lose one another. It also
  // lets mu_ go while the callback reads commits, with queries still served from the previous
  // list.
  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return st;
  WatchStore list;
  std::shared_ptr<GitRepo> repo;
  {
    auto fresh = freshWatchList();
    if (!fresh) return fail(fresh.error());
    list = std::move(*fresh);
    std::unique_lock lk(mu_);
    if (closed_) return fail(Error(kServiceClosed));
    repo = repo_;
  }
  // Taken after readWatch has sanitized the list, so clean-up alone does not count as a change.
  std::string before = list.fingerprint();
  if (auto st = change(list, repo); !st) return st;
  list.sanitize();
  // A call that alters nothing ends here, before the store is ensured or any file is written.
  if (list.fingerprint() == before) return {};
  if (auto st = ensureStoreLocked(); !st) return st;
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  // Saved before it is published: if the write fails, queries keep showing the previous list.
  if (auto st = list.save(); !st) return st;
  watch_ = std::make_shared<WatchStore>(std::move(list));
  return {};
}

// Checks a path against the library's rules and the disk, and returns its cleaned form with "file"
// or "dir". Both kinds pass here; Watch narrows them to top-level folders.
Result<std::pair<std::string, std::string>> StoreLayer::watchable(std::string_view path) {
  auto cleaned = cleanLibraryPath(path);
  if (!cleaned) return fail(cleaned.error());
  if (auto m = library::ResolveMutationPath(root_, *cleaned); !m) {
    // Only a path into the store or a name of the program's own files is
    // the store's; any other name the library refuses stays a refused
    // name, so that the answer can say what is wrong with it.
    bool internal = isGitPath(*cleaned);
    // Tries each segment, the last included. For "a/b" it looks at "a" from 0 and "b" from 2, then
    // start becomes 4, past the size of 3, and the loop ends.
    for (size_t start = 0; !internal && start <= cleaned->size();) {
      size_t slash = cleaned->find('/', start);
      if (slash == std::string::npos) slash = cleaned->size();
      internal = library::IsReserved(std::string_view(*cleaned).substr(start, slash - start));
      start = slash + 1;
    }
    if (m.error().is(library::kPathRefused) && internal) return fail(watchWrapped(kStoreNotWatchable, path));
    if (m.error().is(library::kPathRefused))
      return fail(m.error().rewrap(std::string(library::kPathRefused.text) + ": " + quote(path)));
    return fail(m.error());
  }
  auto abs = library::ResolveLibraryPath(root_, *cleaned);
  if (!abs) return fail(abs.error());
  struct stat st {};
  // lstat, so that a link is seen as a link and refused below instead of being taken for its
  // target.
  if (::lstat(abs->c_str(), &st) != 0) {
    // Absence carries its own kind, so a caller can tell a path that is not there from one that
    // could not be examined.
    if (errno == ENOENT) return fail(sysError(errno, "stat " + *abs).addKind(kNoSuchPath));
    return fail(sysError(errno, "stat " + *abs));
  }
  auto refused = [&](const char* what) {
    return Error(library::kPathRefused)
        .rewrap(std::string(library::kPathRefused.text) + ": " + quote(path) + " " + what);
  };
  if (S_ISLNK(st.st_mode)) return fail(refused("is a symlink"));
  if (S_ISREG(st.st_mode)) return std::pair<std::string, std::string>{*cleaned, "file"};
  if (S_ISDIR(st.st_mode)) return std::pair<std::string, std::string>{*cleaned, "dir"};
  return fail(refused("is not a file or a folder").addKind(kNotFileOrFolder));
}

// Puts a top-level folder on the list and returns its entry. Repeating the call is harmless: an
// existing entry keeps its ref and date, though marks are still absorbed.
Result<WatchEntry> StoreLayer::Watch(std::string_view path) {
  auto target = watchable(path);
  if (!target) return fail(target.error());
  const std::string& cleaned = target->first;
  if (target->second != "dir" || cleaned.find('/') != std::string::npos)
    return fail(watchWrapped(kOnlyTopLevel, path));
  WatchEntry answer;
  auto st = mutateWatch([&](WatchStore& list, const std::shared_ptr<GitRepo>& repo) -> Status {
    if (!list.entry(cleaned)) {
      auto ref = claimRef(repo, list, cleaned);
      if (!ref) return fail(ref.error());
      WatchEntry e;
      e.Path = cleaned;
      e.Ref = *ref;
      e.Kind = "dir";
      e.AddedAt = std::chrono::system_clock::now();
      list.add(std::move(e));
    }
    // Comes after the add because it finds the entry by path. An entry whose rules are already
    // settled passes through unchanged.
    inheritRules(repo, list, cleaned);
    if (auto a = absorbMarks(list, cleaned); !a) return a;
    // Looked up afresh, since add sorts the vector and an earlier pointer could lead to another
    // book.
    answer = *list.entry(cleaned);
    return {};
  });
  if (!st) return fail(st.error());
  return answer;
}

namespace {

// Looks only at the text of the path, not at the disk, so a book whose folder is gone can still be
// taken off the list.
Result<std::string> watchStoredPath(std::string_view path) {
  std::string t = watchSlashes(path);
  if (validMetadataPath(t)) return t;
  if (isGitPath(t)) return fail(watchWrapped(kStoreNotWatchable, path));
  return fail(watchNotLibraryPath(path));
}

}  // namespace

// A path that is not on the list is no error: the list stays as it was and nothing is saved.
Status StoreLayer::Unwatch(std::string_view path) {
  auto t = watchStoredPath(path);
  if (!t) return fail(t.error());
  return mutateWatch([&](WatchStore& list, const std::shared_ptr<GitRepo>&) -> Status {
    if (list.entry(*t)) {
      // Must run before the erase, which takes the entry's rules with it.
      list.demoteExclusionsToMarks(*t);
      std::erase_if(list.Watched, [&](const WatchEntry& e) { return e.Path == *t; });
    }
    // Done whether or not the path was listed. A failure here ends the change, so the book then
    // stays on the saved list.
    if (auto branch = refName(*t))
      if (auto st = dropRewriteIntents(std::string(kBranchRefPrefix) + *branch); !st) return st;
    return {};
  });
}

// Returns a copy of the rules in memory; editing it has no effect until it is passed to
// SetExclusions.
Result<Rules> StoreLayer::Exclusions(std::string_view path) {
  std::string t = watchSlashes(path);
  if (!validMetadataPath(t)) return fail(watchNotLibraryPath(path));
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  if (!watch_) watch_ = std::make_shared<WatchStore>(loadWatch(storeDir()));
  const WatchEntry* e = watch_->entry(t);
  if (!e) return fail(watchWrapped(kNotWatched, path));
  Rules r = e->Rules;
  r.Path = t;
  return r;
}

// Replaces the book's rules as a whole, not by merging. Everything that can be judged without the
// list is checked first, so bad rules are refused before the write lock is taken.
Status StoreLayer::SetExclusions(std::string_view path, Rules rules) {
  std::string t = watchSlashes(path);
  if (!validMetadataPath(t)) return fail(watchNotLibraryPath(path));
  // An empty Path in the rules means the book given in path; a different one is refused, since the
  // exclusions would then belong to another book.
  if (!rules.Path.empty() && rules.Path != t)
    return fail(Error(kExclusionRelative)
                    .rewrap(std::string(kExclusionRelative.text) + ": rules name " + quote(rules.Path) +
                            ", path is " + quote(t)));
  rules.Path = t;
  if (auto st = rules.Validate(); !st) return st;
  // A new rule must name a path the library can hold: one the path rules
  // refuse (a colon, a trailing dot) could never be excluded.
  for (const auto& e : rules.Exclude)
    if (!library::SanitizeRelative(e)) return fail(Error(kBadExclusion).rewrap("excluded path " + quote(e)));
  return mutateWatch([&](WatchStore& list, const std::shared_ptr<GitRepo>&) -> Status {
    WatchEntry* e = list.entry(t);
    if (!e) return fail(watchWrapped(kNotWatched, path));
    e->Rules = rules;
    // Marks the choice as made, so a later Watch does not replace these rules with those of the
    // newest version.
    e->RulesInitialized = true;
    return {};
  });
}

}  // namespace quorvel::versions
