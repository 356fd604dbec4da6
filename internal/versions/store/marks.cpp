// Marks: paths the user left out of versions. Inside a watched book a mark
// is an exclusion of the book; elsewhere it is kept in the marks list until
// its top-level folder becomes a book, and unwatching a book turns its
// exclusions back into marks.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/library/paths.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/layer.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/store/watch.h"

namespace quorvel::versions {

namespace {

// With `Book` watched, `Book/img/a.png` becomes `img/a.png`. The slash in the prefix keeps
// `Books/x` from matching; a path outside the book comes back unchanged.
std::string marksRel(std::string_view watched, std::string_view path) {
  std::string prefix = std::string(watched) + "/";
  if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  return std::string(path);
}

// The first entry that is the path or an ancestor of it.
const WatchEntry* marksOwner(const WatchStore& list, std::string_view path) {
  // The pointer leads into the list's own vector, so it must not be used after entries are added
  // or removed.
  for (const auto& e : list.Watched)
    if (e.Path == path || path.starts_with(e.Path + "/")) return &e;
  return nullptr;
}

std::string marksSlashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// ---- the list's own operations ------------------------------------------------

void WatchStore::addMark(const std::string& path, TimePoint at, bool images, bool video) {
  // Marking a path again only widens its mark: media flags are joined by OR, never cleared, and
  // the first time stays.
  for (auto& m : Marks) {
    if (m.Path == path) {
      m.MediaImages = m.MediaImages || images;
      m.MediaVideo = m.MediaVideo || video;
      return;
    }
  }
  Marks.push_back(Mark{path, at, images, video});
  std::stable_sort(Marks.begin(), Marks.end(), [](const Mark& a, const Mark& b) { return a.Path < b.Path; });
}

bool WatchStore::removeMark(std::string_view path) {
  for (auto it = Marks.begin(); it != Marks.end(); ++it) {
    if (it->Path == path) {
      Marks.erase(it);
      return true;
    }
  }
  return false;
}

// The reverse of absorbMarks(): the media flags become a mark on the book's own path, and
// exclusion `x/y` of book `A` becomes the mark `A/x/y`. The entry itself stays in the list.
void WatchStore::demoteExclusionsToMarks(std::string_view watched) {
  const WatchEntry* e = entry(watched);
  if (!e) return;
  const WatchEntry copy = *e;
  auto now = std::chrono::system_clock::now();
  if (copy.Rules.MediaImages || copy.Rules.MediaVideo)
    addMark(copy.Path, now, copy.Rules.MediaImages, copy.Rules.MediaVideo);
  for (const auto& x : copy.Rules.Exclude)
    if (!x.empty()) addMark(copy.Path + "/" + x, now, false, false);
}

// Moves the mark on the path and those below it. From `Book` to `Tome`, `Book/a` keeps its tail
// `/a` and becomes `Tome/a`, while `Bookshelf` is left alone.
void WatchStore::renameMarks(const std::string& oldPath, const std::string& newPath) {
  if (oldPath.empty() || oldPath == newPath) return;
  for (auto& m : Marks) {
    if (m.Path == oldPath)
      m.Path = newPath;
    else if (m.Path.starts_with(oldPath + "/"))
      m.Path = newPath + m.Path.substr(oldPath.size());
  }
}

void WatchStore::renameExclusions(const std::string& oldPath, const std::string& newPath) {
  if (oldPath.empty() || oldPath == newPath) return;
  for (auto& w : Watched) {
    std::vector<std::string> next;
    bool changed = false;
    for (const auto& e : w.Rules.Exclude) {
      // `stays` is false once the rule's target has left this book; the rule is then dropped, not
      // carried to another book.
      auto [moved, stays] = rebaseRule(w.Path, e, oldPath, newPath);
      if (!stays || moved != e) changed = true;
      if (stays) next.push_back(moved);
    }
    if (changed) {
      w.Rules.Exclude = std::move(next);
      w.Rules.Path = w.Path;
    }
  }
}

// Gives the rule after a rename and whether it still belongs to the book. In `Book`, rule `a/b` is
// `Book/a/b` in full; renaming `Book/a` to `Book/c` makes it `c/b`. Renaming to `Other/a` gives
// {"", false}. An empty rule stands for the book itself. The result must lie strictly below
// `watched`, the same path the rule was read against.
std::pair<std::string, bool> rebaseRule(std::string_view watched, const std::string& e, const std::string& oldPath,
                                        const std::string& newPath) {
  std::string full = e.empty() ? std::string(watched) : std::string(watched) + "/" + e;
  std::string moved;
  if (full == oldPath)
    moved = newPath;
  else if (full.starts_with(oldPath + "/"))
    moved = newPath + full.substr(oldPath.size());
  else
    return {e, true};
  std::string prefix = std::string(watched) + "/";
  if (moved.starts_with(prefix)) return {moved.substr(prefix.size()), true};
  return {"", false};
}

Status addExclusion(WatchStore& list, std::string_view watched, std::string_view path) {
  WatchEntry* e = list.entry(watched);
  if (!e) return fail(Error(kNotWatched).rewrap(std::string(kNotWatched.text) + ": " + quote(watched)));
  std::string rel = marksRel(watched, path);
  // A rule already present counts as success and changes nothing.
  if (std::find(e->Rules.Exclude.begin(), e->Rules.Exclude.end(), rel) != e->Rules.Exclude.end()) return {};
  e->Rules.Exclude.push_back(rel);
  e->Rules.Path = std::string(watched);
  if (auto st = e->Rules.wireSafe(); !st) return st;
  // Marks the rules as set, so that absorbMarks() does not call inheritRules() for this entry.
  e->RulesInitialized = true;
  return {};
}

void clearExclusion(WatchStore& list, std::string_view watched, std::string_view path) {
  WatchEntry* e = list.entry(watched);
  if (!e) return;
  std::string rel = marksRel(watched, path);
  // Only an exact match goes: clearing `a/b` leaves an exclusion of `a` in force.
  std::erase(e->Rules.Exclude, rel);
}

// ---- the service's operations -----------------------------------------------

Result<std::vector<Mark>> StoreLayer::Marks() {
  // The list is loaded on first use under the lock, and the caller gets a copy of the marks.
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  if (!watch_) watch_ = std::make_shared<WatchStore>(loadWatch(storeDir()));
  return watch_->Marks;
}

Status StoreLayer::SetMark(std::string_view pathIn, bool on, bool onlyExisting) {
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return fail(cleaned.error());
  const std::string path = *cleaned;
  // A new mark passes the path rules every other change of the library
  // passes. Clearing is not checked: a mark set before the check existed
  // must still be removable.
  if (on) {
    if (auto m = library::ResolveMutationPath(root_, path); !m) {
      // Only a refusal of the path is reworded, and it carries both kinds so that callers can test
      // for either. Other errors pass through as they are.
      if (!m.error().is(library::kPathRefused)) return fail(m.error());
      Error e(std::string(kNotLibraryPath.text) + ": " + quote(pathIn));
      return fail(e.addKind(kNotLibraryPath).addKind(library::kPathRefused));
    } else if (onlyExisting) {
      struct stat st {};
      // lstat() does not follow links, so a dangling link counts as existing. Failures other than
      // ENOENT do not stop the mark.
      if (::lstat(m->c_str(), &st) != 0 && errno == ENOENT)
        return fail(sysError(ENOENT, "stat " + quote(path)).addKind(kNoSuchPath));
    }
  }
  return mutateWatch([&](WatchStore& list, const std::shared_ptr<GitRepo>&) -> Status {
    const WatchEntry* owner = marksOwner(list, path);
    std::string ownerPath = owner ? owner->Path : "";
    if (on) {
      if (owner && ownerPath == path)
        return fail(Error(kOnlyTopLevel)
                        .rewrap(std::string(kOnlyTopLevel.text) + ": " + quote(path) + " is tracked, so it cannot be marked"));
      if (owner) {
        // Inside a book the exclusion takes the mark's place, so the path is not kept in both.
        list.removeMark(path);
        return addExclusion(list, ownerPath, path);
      }
      list.addMark(path, std::chrono::system_clock::now(), false, false);
      return {};
    }
    // The path may be an exclusion, a mark or both, so both are cleared; comparing fingerprints
    // tells whether either had an effect.
    const std::string before = list.fingerprint();
    if (owner) clearExclusion(list, ownerPath, path);
    list.removeMark(path);
    // Clearing what was never set is said to be so: nothing is written.
    if (list.fingerprint() == before)
      return fail(Error(kNotMarked).rewrap(std::string(kNotMarked.text) + ": " + quote(path)));
    return {};
  });
}

// Tells whether the path is a folder, asking the disk first, then the metadata of its latest
// version, then the watch entry. Whatever is found on disk decides, so a link to a folder is
// refused. The later sources serve when nothing is there or the path does not resolve.
bool StoreLayer::rootCanAbsorb(const WatchStore& list, const std::string& path) {
  if (auto abs = library::ResolveLibraryPath(root_, path)) {
    struct stat st {};
    if (::lstat(abs->c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
  }
  if (auto repo = Repository()) {
    auto head = headOf(*repo, path);
    if (head && *head) {
      auto meta = commitMetadata((*head)->message);
      if (meta && validPathKind(meta->PathKind)) return meta->PathKind == "dir";
    }
  }
  const WatchEntry* e = list.entry(path);
  return e && e->Kind == "dir";
}

// Turns the marks on a top-level folder and below it into that book's rules. Nested paths and
// those that cannot be a folder are left alone and count as success. For `Book`, a mark on `Book`
// gives its media flags and `Book/a/b` gives the exclusion `a/b`.
Status StoreLayer::absorbMarks(WatchStore& list, std::string_view pathIn) {
  std::string p = marksSlashes(pathIn);
  if (p.empty() || p.find('/') != std::string::npos) return {};
  if (!rootCanAbsorb(list, p)) return {};
  std::vector<std::string> absorbed, exclusions;
  bool images = false, video = false;
  for (const auto& m : list.Marks) {
    std::string mp = marksSlashes(m.Path);
    if (mp == p) {
      // Kept as stored, not with slashes changed, because removeMark() compares the exact text.
      absorbed.push_back(m.Path);
      images = images || m.MediaImages;
      video = video || m.MediaVideo;
    } else if (mp.starts_with(p + "/")) {
      absorbed.push_back(m.Path);
      exclusions.push_back(mp.substr(p.size() + 1));
    }
  }
  if (absorbed.empty()) return {};
  // A mark on the folder alone without media flags adds no rule, so no entry is made for it; the
  // mark is simply removed.
  if (!exclusions.empty() || images || video) {
    if (!list.entry(p)) {
      auto branch = refName(p);
      if (!branch) return fail(branch.error());
      WatchEntry e;
      e.Path = p;
      e.Ref = std::string(kBranchRefPrefix) + *branch;
      e.Kind = "dir";
      e.AddedAt = std::chrono::system_clock::now();
      list.add(std::move(e));
    }
    // This has to come before the merge, which sets RulesInitialized and would otherwise rule out
    // inheriting.
    if (!list.entry(p)->RulesInitialized) inheritRules(Repository(), list, p);
    // The merge works on a copy: when wireSafe() refuses it, the rules in the list are without the
    // merged changes and the marks are still there.
    WatchEntry e = *list.entry(p);
    for (const auto& x : exclusions)
      if (std::find(e.Rules.Exclude.begin(), e.Rules.Exclude.end(), x) == e.Rules.Exclude.end())
        e.Rules.Exclude.push_back(x);
    e.Rules.MediaImages = e.Rules.MediaImages || images;
    e.Rules.MediaVideo = e.Rules.MediaVideo || video;
    e.Rules.Path = p;
    if (auto st = e.Rules.wireSafe(); !st) return st;
    e.RulesInitialized = true;
    list.add(std::move(e));
  }
  for (const auto& path : absorbed) list.removeMark(path);
  return {};
}

// The paths are copied first because absorbMarks() may add to `Watched`, which would invalidate a
// loop over it. The first failure ends the run.
Status StoreLayer::absorbAllMarks(WatchStore& list) {
  std::vector<std::string> paths;
  for (const auto& e : list.Watched) paths.push_back(e.Path);
  for (const auto& p : paths)
    if (auto st = absorbMarks(list, p); !st) return st;
  return {};
}

}  // namespace quorvel::versions
