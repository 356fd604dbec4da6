// Reading backups: which backups a path has and what only they still hold,
// the versions of one backup, and whether chosen backups hold the only copy
// of a pinned version. Nothing here writes.
#include <git2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <dirent.h>
#include <sys/stat.h>

#include "internal/versions/history/backups.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/watch.h"

namespace quorvel::versions {

namespace {

// Fills a time field when a backup has no commit of its own, so the key stays in the JSON and
// still holds a string.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string backupTime(const std::optional<std::pair<int64_t, int>>& t) {
  if (!t) return std::string(kZeroTime);
  return formatTimeOffset(TimePoint(std::chrono::seconds(t->first)), t->second);
}

// Carries another error code than a backup that cannot be read: a caller can tell a ref outside
// the path's prefix from one whose target is missing.
Error notABackup(std::string_view ref, std::string_view path) {
  return wrapf(Error(kNotWatched), "{}: {} is not a backup of {}", kNotWatched.text, quote(ref), quote(path));
}

Error backupUnreadable(std::string_view ref) {
  return wrapf(Error(kNoVersionsYet), "{}: backup {} cannot be read", kNoVersionsYet.text, quote(ref));
}

}  // namespace

OrderedJson backupToJSON(const Backup& b) {
  OrderedJson j = OrderedJson::object();
  j["ref"] = b.ref;
  j["hash"] = b.hash;
  // The same value as "hash" under a second key; likewise "time" below equals "newest". A change
  // to one has to reach the other.
  j["head"] = b.hash;
  j["time"] = backupTime(b.newest);
  j["versions"] = b.versions;
  j["pinned"] = b.pinned;
  j["oldest"] = backupTime(b.oldest);
  j["newest"] = backupTime(b.newest);
  return j;
}

OrderedJson reclaimResultToJSON(const ReclaimResult& r) {
  OrderedJson j = OrderedJson::object();
  j["path"] = r.path;
  // Created before the loop, so a reclaim that removed nothing writes an empty array, while an
  // empty serverNote drops its key altogether.
  j["removed"] = OrderedJson::array();
  for (const auto& s : r.removed) j["removed"].push_back(s);
  j["beforeBytes"] = r.beforeBytes;
  j["afterBytes"] = r.afterBytes;
  j["freedBytes"] = r.freedBytes;
  if (!r.serverNote.empty()) j["serverNote"] = r.serverNote;
  return j;
}

// Depth-first walk with its own stack, so a long history cannot exhaust the call stack. `into` is
// both the result and the set of visited commits. If no repository handle can be borrowed, it is
// left as it was and no error is reported.
void reachableInto(GitRepo& repo, const std::vector<Hash>& starts, ReachableMap& into) {
  auto handle = repo.borrow();
  if (!handle) return;
  std::vector<Hash> stack;
  // Pushed in reverse so that the first start is popped first.
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    // Needed although parents are tested before the push: two children can both push the same
    // parent before it is visited.
    if (h.isZero() || into.count(h)) continue;
    git_oid oid = toOid(h);
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, handle->get(), &oid) != 0) continue;
    const git_signature* who = git_commit_committer(c);
    into[h] = {who ? who->when.time : git_commit_time(c), who ? who->when.offset : git_commit_time_offset(c)};
    unsigned n = git_commit_parentcount(c);
    for (unsigned i = n; i > 0; --i) {
      Hash p = fromOid(*git_commit_parent_id(c, i - 1));
      if (!into.count(p)) stack.push_back(p);
    }
    // `who` and the parent ids point into the commit, so it is freed only after their last use.
    git_commit_free(c);
  }
}

ReachableMap reachableCommits(GitRepo& repo, const std::vector<Hash>& starts) {
  ReachableMap m;
  reachableInto(repo, starts, m);
  return m;
}

// Symbolic refs are left out because they name another ref, not an object.
Result<std::vector<std::pair<std::string, Hash>>> listDirectRefs(GitRepo& repo) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_reference_iterator* it = nullptr;
  int rc = git_reference_iterator_new(&it, handle->get());
  if (rc != 0) return fail(gitError(rc));
  std::vector<std::pair<std::string, Hash>> out;
  git_reference* ref = nullptr;
  while ((rc = git_reference_next(&ref, it)) == 0) {
    if (git_reference_type(ref) == GIT_REFERENCE_DIRECT)
      out.emplace_back(git_reference_name(ref), fromOid(*git_reference_target(ref)));
    git_reference_free(ref);
  }
  git_reference_iterator_free(it);
  // GIT_ITEROVER is the normal end. After any other code the list may be short, and a missing head
  // would make its commits look as if only a backup held them, so the partial list is dropped.
  if (rc != GIT_ITEROVER) return fail(gitError(rc));
  return out;
}

// The closing slash keeps names apart: without it the prefix for `book` would also match the refs
// of `book2`.
Result<std::string> HistoryLayer::backupPrefixFor(std::string_view path) {
  auto n = refName(path);
  if (!n) return fail(n.error());
  return std::string(kBackupRefPrefix) + *n + "/";
}

// Counts for each backup the commits that no ref outside the backup prefix reaches. With five
// commits behind a backup and three of them also behind a head, `versions` is 2. A commit shared
// by two backups counts in both.
Result<std::vector<Backup>> HistoryLayer::ListBackups(std::string_view pathIn) {
  auto path = cleanLibraryPath(pathIn);
  if (!path) return fail(path.error());
  auto repo = Repository();
  if (!repo) return std::vector<Backup>{};
  auto prefix = backupPrefixFor(*path);
  if (!prefix) return fail(prefix.error());
  auto refs = listDirectRefs(*repo);
  if (!refs) return fail(refs.error());
  // Refs of other paths belong here too: a commit that any of them reaches is not lost with the
  // backup.
  std::vector<Hash> others;
  for (const auto& [name, h] : *refs)
    if (!name.starts_with(kBackupRefPrefix)) others.push_back(h);
  ReachableMap elsewhere = reachableCommits(*repo, others);
  HashSet pinned = pinnedSnapshot();
  std::vector<Backup> out;
  for (const auto& [name, h] : *refs) {
    if (!name.starts_with(*prefix)) continue;
    Backup b;
    b.ref = name;
    b.hash = h.hex();
    for (const auto& [c, when] : reachableCommits(*repo, {h})) {
      if (elsewhere.count(c)) continue;
      ++b.versions;
      if (pinned.count(c.hex())) b.pinned = true;
      // Only the seconds are compared; the zone offset travels along with the time that wins.
      if (!b.oldest || when.first < b.oldest->first) b.oldest = when;
      if (!b.newest || when.first > b.newest->first) b.newest = when;
    }
    out.push_back(std::move(b));
  }
  // Oldest first by newest commit. A backup without commits of its own sorts before the rest, and
  // equal times keep the order of the ref listing.
  std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    int64_t ta = a.newest ? a.newest->first : INT64_MIN, tb = b.newest ? b.newest->first : INT64_MIN;
    return ta < tb;
  });
  return out;
}

// The prefix test comes before the ref is read, so a head or another path's backup cannot be
// passed off as a backup of this path. A read error and an absent ref give the same answer.
Result<std::string> HistoryLayer::resolveBackupRef(GitRepo& repo, std::string_view path, std::string_view backupRef) {
  auto prefix = backupPrefixFor(path);
  if (!prefix) return fail(prefix.error());
  if (!backupRef.starts_with(*prefix)) return fail(notABackup(backupRef, path));
  auto h = readRef(repo, std::string(backupRef));
  if (!h || !*h) return fail(backupUnreadable(backupRef));
  return std::string(backupRef);
}

// Walks from the backup's tip without subtracting what other refs reach, so the list can be longer
// than the `versions` count from ListBackups.
Result<std::vector<Version>> HistoryLayer::ListBackupVersions(std::string_view pathIn, std::string_view backupRef) {
  auto path = cleanLibraryPath(pathIn);
  if (!path) return fail(path.error());
  auto repo = Repository();
  if (!repo) return std::vector<Version>{};
  auto ref = resolveBackupRef(*repo, *path, backupRef);
  if (!ref) return fail(ref.error());
  auto h = readRef(*repo, *ref);
  // The tip is loaded once before the walk, so a damaged backup is reported as unreadable and not
  // with the walk's own error.
  if (!h || !*h || !loadCommit(*repo, **h)) return fail(backupUnreadable(backupRef));
  std::vector<Version> out;
  auto walked = walkHistory(*repo, **h, [&](const CommitInfo& c) {
    out.push_back(versionFromCommit(c, *path));
    return true;
  });
  if (!walked) return fail(walked.error());
  attachMeta(out);
  return out;
}

Result<bool> HistoryLayer::commitInBackup(GitRepo& repo, std::string_view path, std::string_view backupRef,
                                     std::string_view hash) {
  auto ref = resolveBackupRef(repo, path, backupRef);
  if (!ref) return fail(ref.error());
  if (!Hash::fromHex(hash))
    return fail(wrapf(Error(kNoVersionsYet), "{}: {} is not a version hash", kNoVersionsYet.text, hash));
  auto h = readRef(repo, *ref);
  if (!h || !*h || !loadCommit(repo, **h)) return fail(backupUnreadable(backupRef));
  bool found = false;
  auto walked = walkHistory(repo, **h, [&](const CommitInfo& c) {
    // Overwritten at each commit, which is sound only because the walk stops at the first match.
    found = c.hash.hex() == hash;
    return !found;
  });
  if (!walked) return fail(walked.error());
  return found;
}

std::tuple<std::string, std::string, Status> HistoryLayer::RestoreFromBackup(std::string_view pathIn,
                                                                        std::string_view backupRef,
                                                                        std::string_view hash) {
  using Answer = std::tuple<std::string, std::string, Status>;
  auto path = cleanLibraryPath(pathIn);
  if (!path) return Answer{"", "", fail(path.error())};
  auto repo = Repository();
  if (!repo)
    return Answer{"", "", fail(wrapf(Error(kNoVersionsYet), "{}: {}", kNoVersionsYet.text, quote(*path)))};
  auto found = commitInBackup(*repo, *path, backupRef, hash);
  if (!found) return Answer{"", "", fail(found.error())};
  if (!*found)
    return Answer{"", "", fail(wrapf(Error(kNoVersionsYet), "{}: {} is not in that backup", kNoVersionsYet.text, hash))};
  // rewind is not told the backup, so the membership test above is what ties the hash to it.
  return rewind(*path, hash, kKindRestore, kJournalRestore);
}

// Backups that were not chosen count on neither side: a pinned version that also sits in an
// unchosen backup still gives true.
Result<bool> HistoryLayer::backupsHoldPinned(GitRepo& repo, const std::vector<std::string>& backupRefs) {
  auto refs = listDirectRefs(repo);
  if (!refs) return fail(refs.error());
  std::set<std::string> chosenNames(backupRefs.begin(), backupRefs.end());
  std::vector<Hash> others, chosen;
  for (const auto& [name, h] : *refs) {
    if (!name.starts_with(kBackupRefPrefix))
      others.push_back(h);
    else if (chosenNames.count(name))
      chosen.push_back(h);
  }
  // Catches names with no ref behind them. A name given twice fails as well, since the set folds
  // it: one match against two requested.
  if (chosen.size() != backupRefs.size())
    return fail(wrapf(Error(kNoVersionsYet), "{}: unknown backup", kNoVersionsYet.text));
  ReachableMap elsewhere = reachableCommits(repo, others);
  HashSet pinned = pinnedSnapshot();
  for (const auto& h : chosen)
    for (const auto& [c, when] : reachableCommits(repo, {h}))
      if (!elsewhere.count(c) && pinned.count(c.hex())) return true;
  return false;
}

// Adds up file lengths, not disk blocks. lstat keeps links from being followed, and folders or
// entries that cannot be read add nothing.
int64_t objectDirSize(const std::string& objectsDir) {
  int64_t total = 0;
  std::vector<std::string> pending{objectsDir};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (struct dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string p = dir + "/" + name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        pending.push_back(p);
      else
        total += st.st_size;
    }
    ::closedir(d);
  }
  return total;
}

int64_t countLoose(const std::string& root) {
  std::string objects = root + "/" + std::string(kStoreDirName) + "/objects";
  DIR* d = ::opendir(objects.c_str());
  if (!d) return 0;
  int64_t n = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    // Loose objects lie in folders named by the first two hex digits of their id. The length test
    // drops `pack`, `info` and `.`, but `..` also has two characters and needs its own test.
    if (name.size() != 2 || name == "..") continue;
    std::string sub = objects + "/" + name;
    struct stat st {};
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    DIR* s = ::opendir(sub.c_str());
    if (!s) continue;
    while (struct dirent* e = ::readdir(s)) {
      std::string f = e->d_name;
      if (f == "." || f == "..") continue;
      struct stat fs {};
      if (::lstat((sub + "/" + f).c_str(), &fs) == 0 && !S_ISDIR(fs.st_mode)) ++n;
    }
    ::closedir(s);
  }
  ::closedir(d);
  return n;
}

// Walks the whole object folder on every call; nothing is cached.
int64_t HistoryLayer::objectStoreSize() const { return objectDirSize(storeDir() + "/objects"); }

}  // namespace quorvel::versions
