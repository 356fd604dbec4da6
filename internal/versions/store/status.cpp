/*
 * Compares each watched path's newest saved version with what lies on disk and reports the
 * differences. `ChangeStatus` takes the repository and stat cache from `readState` and runs
 * `statusFor` on each watch entry: `headFilesOf` yields the version's path-to-blob map,
 * `diskFiles` lists the disk, and `sameContent` settles each file through the cache or by hashing
 * it. Both the folder walk and the comparison use several threads, which write to slots of their
 * own and are joined before the results are merged in order. `StatusTree` folds the changes into
 * per-folder nodes, while `Tracking` needs only the watch list. After a refused permission a
 * second walk finds the path to blame.
 */
#include "core/files.h"
#include "internal/versions/store/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <unordered_map>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/library/paths.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/layer.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

// Flags are written only when set, so a reader must take an absent "missing" or "clash" as false.
// "changes" is present even when empty. `UnreadableFolder` is not passed on.
OrderedJson pathStatusToJSON(const PathStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["path"] = s.Path;
  j["kind"] = s.Kind;
  j["saved"] = s.Saved;
  if (s.Missing) j["missing"] = true;
  if (s.Clash) j["clash"] = true;
  if (!s.Unreadable.empty()) j["unreadable"] = s.Unreadable;
  j["changes"] = OrderedJson::array();
  for (const auto& c : s.Changes) {
    OrderedJson cj = OrderedJson::object();
    cj["path"] = c.Path;
    cj["change"] = c.Change;
    if (c.Symlink) cj["symlink"] = true;
    j["changes"].push_back(std::move(cj));
  }
  return j;
}

OrderedJson statusNodeToJSON(const StatusNode& n) {
  OrderedJson j = OrderedJson::object();
  j["path"] = n.Path;
  j["kind"] = n.Kind;
  j["watched"] = n.Watched;
  if (!n.Change.empty()) j["change"] = n.Change;
  j["aggregate"] = n.Aggregate;
  if (n.Sources != 0) j["sources"] = n.Sources;
  return j;
}

OrderedJson trackingNodeToJSON(const TrackingNode& n) {
  OrderedJson j = OrderedJson::object();
  j["path"] = n.Path;
  j["root"] = n.Root;
  j["excluded"] = n.Excluded;
  j["marked"] = n.Marked;
  return j;
}

namespace {

FileStat statusStat(const struct stat& st) { return fileStatOf(st); }

// Keys are built from `prefix`, so they have the same library-relative form as the paths of the
// disk walk: prefix "a" and entry "b.txt" give "a/b.txt". An entry that is not a tree is recorded
// by its hash whatever its mode. On failure `out` may be partly filled.
Status statusTreeFiles(GitRepo& repo, const Hash& tree, const std::string& prefix, HeadFileMap& out) {
  auto entries = readTree(repo, tree);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    std::string p = prefix + "/" + e.name;
    if (e.mode == 040000) {
      if (auto st = statusTreeFiles(repo, e.hash, p, out); !st) return st;
    } else {
      out[p] = e.hash;
    }
  }
  return {};
}

// Walks a folder with one open descriptor per level, so that each entry's
// status is read relative to its folder instead of through the whole path.
struct StatusWalk {
  const Exclusion& excl;
  DiskFiles& out;

  // Takes over `dirfd`: after `fdopendir` the stream owns it and `closedir` closes it, so a caller
  // must not close it again. On failure `out` keeps what was found so far.
  Status dir(int dirfd, const std::string& abs, const std::string& rel) {
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
      // Saved first, because `close` may overwrite errno.
      int err = errno;
      ::close(dirfd);
      return fail(sysError(err, "open " + abs));
    }
    std::vector<std::string> names;
    // `readdir` returns null both at the end and on an error; errno, zeroed beforehand, tells the
    // two apart.
    errno = 0;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = errno;
    if (err != 0) {
      ::closedir(d);
      return fail(sysError(err, "read " + abs));
    }
    // `readdir` promises no order; sorting makes the walk order, and with it which failure is met
    // first, repeatable.
    std::sort(names.begin(), names.end());
    Status result;
    for (const auto& n : names) {
      if (!versionableName(n)) continue;
      std::string childRel = rel + "/" + n;
      if (excl.covers(childRel)) continue;
      struct stat st {};
      // A link is judged as a link, not by its target, and so ends up in `skipped`.
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // vanished during the walk
        result = fail(sysError(errno, "stat " + abs + "/" + n));
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        // The entry may have been swapped for a link since the status call; `O_NOFOLLOW` makes the
        // open fail then instead of leading the walk out of the folder.
        int fd = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (errno == ENOENT) continue;
          result = fail(sysError(errno, "open " + abs + "/" + n));
          break;
        }
        if (auto r = dir(fd, abs + "/" + n, childRel); !r) {
          result = r;
          break;
        }
      } else if (S_ISREG(st.st_mode)) {
        out.files.emplace_back(childRel, statusStat(st));
      } else {
        out.skipped.push_back(childRel);
      }
    }
    ::closedir(d);
    return result;
  }
};

// The top folder of a book: its subfolders are walked on a few threads and
// their results joined in name order, as one walk would have found them.
Status statusWalkTop(const Exclusion& excl, const std::string& abs, const std::string& rel, DiskFiles& out) {
  auto listed = sortedDirNames(abs);
  if (!listed) return fail(listed.error());
  std::vector<std::string> names = std::move(*listed);
  // What one entry of the top folder contributes. Loose files are filled in right away; a
  // subfolder's part is filled by the one worker that draws its index.
  struct Part {
    std::string name;
    bool dir = false;
    DiskFiles found;
    std::optional<Error> err;
  };
  std::vector<Part> parts;
  for (const auto& n : names) {
    if (!versionableName(n)) continue;
    std::string childRel = rel + "/" + n, childAbs = abs + "/" + n;
    if (excl.covers(childRel)) continue;
    struct stat st {};
    if (::lstat(childAbs.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(sysError(errno, "stat " + childAbs));
    }
    Part p;
    p.name = n;
    if (S_ISDIR(st.st_mode))
      p.dir = true;
    else if (S_ISREG(st.st_mode))
      p.found.files.emplace_back(childRel, statusStat(st));
    else
      p.found.skipped.push_back(childRel);
    parts.push_back(std::move(p));
  }
  // `parts` must not grow from here on, since the workers hold references into it. The counter
  // hands each index to exactly one worker, so the parts need no lock.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < parts.size(); i = next++) {
      Part& p = parts[i];
      if (!p.dir) continue;
      std::string childAbs = abs + "/" + p.name;
      int fd = ::open(childAbs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // A subfolder that vanished since it was listed leaves its part empty and is no failure.
        if (errno != ENOENT) p.err = sysError(errno, "open " + childAbs);
        continue;
      }
      StatusWalk walk{excl, p.found};
      if (auto r = walk.dir(fd, childAbs, rel + "/" + p.name); !r) p.err = r.error();
    }
  };
  // No more threads than subfolders: a book of loose files needs none, and
  // starting them costs more than its whole walk.
  const size_t dirs = static_cast<size_t>(
      std::count_if(parts.begin(), parts.end(), [](const Part& p) { return p.dir; }));
  // `hardware_concurrency` may return 0, hence the lower bound of 1. With 3 subfolders on 16 cores
  // this gives 3: two started threads and the caller. With no subfolder it gives 0, none is
  // started, and the caller's own `work` just passes over the parts.
  size_t threads =
      std::min<size_t>({8, std::max<unsigned>(1, std::thread::hardware_concurrency()), dirs});
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  for (auto& p : parts) {
    // Checked in name order, so the reported failure does not depend on which thread failed first.
    if (p.err) return fail(*p.err);
    for (auto& f : p.found.files) out.files.push_back(std::move(f));
    for (auto& k : p.found.skipped) out.skipped.push_back(std::move(k));
  }
  return {};
}

}  // namespace

namespace {

// The files of version `commit` of `path` (kind "file" or "dir").
Result<HeadFileMap> statusFilesOf(GitRepo& repo, const std::string& path, std::string_view kind, const Hash& commit) {
  HeadFileMap out;
  auto info = loadCommit(repo, commit);
  if (!info) return fail(info.error());
  // The tree of a file's version holds just that file. Its entry name is not used: the map's key
  // is the watched path itself. An empty tree gives an empty map.
  if (kind == kKindFile) {
    auto entries = readTree(repo, info->tree);
    if (!entries) return fail(entries.error());
    if (entries->size() > 1)
      return fail(Error("the version of " + quote(path) + " holds " + std::to_string(entries->size()) +
                        " entries, want at most 1"));
    if (entries->size() == 1) out[path] = entries->front().hash;
  } else if (auto st = statusTreeFiles(repo, info->tree, path, out); !st) {
    return fail(st.error());
  }
  return out;
}

}  // namespace

namespace {

// Separates a refusal from other failures, such as a file that vanished, which the search below
// passes over.
bool refused(int err) { return err == EACCES || err == EPERM; }

// Goes depth first in name order and stops at the first refusal; the bool is true for a folder.
// `dirfd` is only borrowed, so the caller closes it. A folder that cannot be listed gives nothing.
std::optional<std::pair<std::string, bool>> unreadableBelow(int dirfd, const std::string& rel, const Exclusion* excl) {
  auto names = sortedDirNamesAt(dirfd, rel);
  if (!names) return std::nullopt;
  for (const auto& n : *names) {
    if (!versionableName(n)) continue;
    const std::string childRel = rel + "/" + n;
    if (excl && excl->covers(childRel)) continue;
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (refused(errno)) return std::pair{childRel, true};
        continue;
      }
      auto found = unreadableBelow(fd, childRel, excl);
      ::close(fd);
      if (found) return found;
    } else if (S_ISREG(st.st_mode)) {
      // Opening is the test itself; nothing is read. `O_NONBLOCK` keeps the open from waiting for
      // a writer if the name has become a FIFO since the status call.
      int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        if (refused(errno)) return std::pair{childRel, false};
        continue;
      }
      ::close(fd);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, bool>> firstUnreadable(const std::string& root, const std::string& rel,
                                                            const Exclusion* excl) {
  auto abs = library::ResolveLibraryPath(root, rel);
  // A path that does not resolve or is gone names no culprit, so the caller stays with its
  // original error.
  if (!abs) return std::nullopt;
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) {
    int fd = ::open(abs->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refused(errno) ? std::optional{std::pair{rel, false}} : std::nullopt;
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  int fd = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refused(errno) ? std::optional{std::pair{rel, true}} : std::nullopt;
  auto found = unreadableBelow(fd, rel, excl);
  ::close(fd);
  return found;
}

// The search runs after the failure, as a walk of its own. If permissions have changed in between
// it may find nothing, and `err` then goes back as it came.
Error asReadFailure(const std::string& root, const std::string& rel, const Exclusion* excl, const Error& err) {
  if (!err.is(kNoPermission)) return err;
  auto found = firstUnreadable(root, rel, excl);
  if (!found) return err;
  Error named = pathFailure(kUnreadable, found->first);
  // The message of the original failure is kept in brackets behind the one that names the path.
  return named.rewrap(named.message() + " (" + err.message() + ")");
}

// A null `repo` counts as "not saved". The bool, not the map, tells whether a version exists,
// since a version may hold no files. This reads the tree on each call, without the memo of
// `headFilesOf`.
Result<std::pair<HeadFileMap, bool>> headFiles(GitRepo* repo, const WatchEntry& e) {
  std::pair<HeadFileMap, bool> out{{}, false};
  if (!repo) return out;
  auto branch = refName(e.Path);
  if (!branch) return fail(branch.error());
  auto head = resolveRef(*repo, std::string(kBranchRefPrefix) + *branch);
  if (!head) return out;  // no branch yet: not saved, no failure
  auto files = statusFilesOf(*repo, e.Path, e.Kind, *head);
  if (!files) return fail(files.error());
  out.first = std::move(*files);
  out.second = true;
  return out;
}

// The memo holds one record per path, valid for one commit and kind, in one of two forms: a
// finished map, or the raw list left by `rememberHeadFiles`, which the first caller turns into a
// map. `headsMu_` is held only to look up and to store, not while the tree is read, so two callers
// may do the same work at once.
Result<std::shared_ptr<const HeadFileMap>> StoreLayer::headFilesOf(GitRepo& repo, const std::string& path,
                                                                std::string_view kind, const Hash& commit) {
  std::shared_ptr<FileList> list;
  {
    std::lock_guard lk(headsMu_);
    auto it = heads_.find(path);
    if (it != heads_.end() && it->second.commit == commit && it->second.kind == kind) {
      if (it->second.files) return it->second.files;
      // Taken out: a caller at the same time reads the tree instead.
      list = std::move(it->second.list);
    }
  }
  HeadFileMap files;
  if (list) {
    // The paths move into the map unless someone else still reads the list.
    const bool own = list.use_count() == 1;
    files.reserve(list->size());
    for (auto& [rel, h] : *list) files.emplace(own ? std::move(rel) : rel, h);
  } else {
    auto read = statusFilesOf(repo, path, kind, commit);
    if (!read) return fail(read.error());
    files = std::move(*read);
  }
  auto shared = std::make_shared<const HeadFileMap>(std::move(files));
  std::lock_guard lk(headsMu_);
  // This may replace a record stored meanwhile for a newer commit. The comparison of commit and
  // kind above then misses, and the next caller reads the tree.
  heads_[path] = HeadFilesMemo{commit, std::string(kind), shared, nullptr};
  return shared;
}

// Keeps the list as it is; `headFilesOf` pays for building the map, and only if that commit is
// asked for.
void StoreLayer::rememberHeadFiles(const std::string& path, std::string_view kind, const Hash& commit,
                                std::shared_ptr<FileList> files) {
  // Declared ahead of the guard because locals are destroyed in reverse order.
  HeadFilesMemo old;  // freed after the lock is let go
  std::lock_guard lk(headsMu_);
  old = std::exchange(heads_[path], HeadFilesMemo{commit, std::string(kind), nullptr, std::move(files)});
}

Result<std::pair<std::shared_ptr<GitRepo>, std::shared_ptr<StatCache>>> StoreLayer::readState() {
  {
    std::shared_lock lk(mu_);
    if (closed_) return fail(Error(kServiceClosed));
  }
  auto cache = cacheFor();
  // `mu_` was not held during `cacheFor`, so the store may have closed in between and `closed_` is
  // tested again before `repo_` is read. The shared pointers returned keep both objects alive once
  // the lock is gone. The repository may be null, which `statusFor` accepts.
  std::shared_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  return std::make_pair(repo_, std::move(cache));
}

Result<DiskFiles> StoreLayer::diskFiles(const WatchEntry& e) {
  DiskFiles out;
  auto abs = library::ResolveLibraryPath(root_, e.Path);
  if (!abs) return fail(abs.error());
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) {
    // A missing path is a result, not a failure: `exists` stays false, and `statusFor` reports the
    // version's files as deleted.
    if (errno == ENOENT) return out;
    return fail(sysError(errno, "stat " + *abs));
  }
  out.exists = true;
  // A link in place of the watched path is not followed. It must be caught before the kind check,
  // which would otherwise call it a clash.
  if (S_ISLNK(st.st_mode)) {
    out.skipped.push_back(e.Path);
    return out;
  }
  // A folder where a file is watched, or the reverse. Nothing is listed, so the version's files
  // show up as deleted beside the clash flag.
  if ((e.Kind == kKindFile && !S_ISREG(st.st_mode)) || (e.Kind == kKindDir && !S_ISDIR(st.st_mode))) {
    out.clash = true;
    return out;
  }
  Rules rules = e.Rules;
  rules.Path = e.Path;
  // A watched file is listed whatever the entry's rules say; they are compiled for folders alone.
  if (e.Kind == kKindFile) {
    out.files.emplace_back(e.Path, statusStat(st));
    return out;
  }
  Exclusion excl = rules.compile();
  if (auto r = statusWalkTop(excl, *abs, e.Path, out); !r) return fail(r.error());
  return out;
}

// Whether the file at `rel` holds the bytes of `blob`. A cache hit answers without opening the
// file, also when the hit names another hash and so proves a change. Runs on several threads at
// once, hence the atomic `filled`.
Result<bool> StoreLayer::sameContent(StatCache& cache, const std::string& rel, const FileStat& st, const Hash& blob,
                                     std::atomic<bool>& filled) {
  // The newest version's tree names `blob`, so the store holds it; only
  // another hash needs a look into the store.
  auto [hit, cached] = cache.lookup(rel, st, [&](const Hash& h) { return h == blob || hasBlob(h); });
  if (hit) return cached == blob;
  auto abs = library::ResolveLibraryPath(root_, rel);
  if (!abs) return fail(abs.error());
  // Taken before the file is read: a change made during the read then carries a time that
  // `settled` will not accept. Taken afterwards, it could let an entry vouch for bytes the file no
  // longer holds.
  const auto readAt = StatCache::Clock::now();
  auto h = hashFileAt(*abs);
  if (!h) {
    // The walk still saw the file, so `statusFor` lists it as modified in this call; the next walk
    // will not find it.
    if (h.error().sysErrno() == ENOENT) return false;  // gone meanwhile
    return fail(h.error());
  }
  // Only an entry the cache will trust: a racy one would be a miss anyway.
  if (*h == blob && cache.settled(rel, st, readAt)) {
    cache.store(rel, st, readAt, *h);
    filled = true;
  }
  return *h == blob;
}

// A null `repo` or a path without a branch leaves the version's map empty, and each regular file
// found counts as added.
Result<PathStatus> StoreLayer::statusFor(GitRepo* repo, StatCache& cache, const WatchEntry& e) {
  PathStatus s;
  s.Path = e.Path;
  s.Kind = e.Kind;
  // The newest version's files: the branch is read on every call, its
  // tree only when the branch names another commit than last time.
  std::shared_ptr<const HeadFileMap> headMap;
  if (repo) {
    auto branch = refName(e.Path);
    if (!branch) return fail(branch.error());
    if (auto head = resolveRef(*repo, std::string(kBranchRefPrefix) + *branch)) {  // none: not saved yet
      auto got = headFilesOf(*repo, e.Path, e.Kind, *head);
      if (!got) return fail(got.error());
      headMap = std::move(*got);
      s.Saved = true;
    }
  }
  // Static, so that the reference `files` below can refer to it for as long as needed.
  static const HeadFileMap kNoFiles;
  auto disk = diskFiles(e);
  if (!disk) return fail(disk.error());
  s.Missing = !disk->exists;
  s.Clash = disk->clash;
  Rules rules = e.Rules;
  rules.Path = e.Path;
  Exclusion excl = rules.compile();
  const HeadFileMap& files = headMap ? *headMap : kNoFiles;
  // The files are compared on a few threads, a run of them at a time; the
  // verdicts are joined in walk order and the first failure in that order
  // wins, as if one thread had gone through them.
  const auto& list = disk->files;
  enum : char { kSame, kAdded, kModified };
  // One char per file rather than `vector<bool>`, whose packed bits would make threads that write
  // neighbouring verdicts race. Each index is written by one worker only.
  std::vector<char> verdict(list.size(), kSame);
  std::atomic<size_t> next{0}, inHead{0};
  std::atomic<bool> filled{false};
  std::mutex errMu;
  std::optional<std::pair<size_t, Error>> firstErr;
  constexpr size_t kRun = 256;
  auto work = [&] {
    size_t found = 0;
    // Each draw claims 256 indices: for 600 files the runs begin at 0, 256 and 512, the last ends
    // at 600, and a draw of 768 ends the loop.
    for (size_t begin; (begin = next.fetch_add(kRun)) < list.size();) {
      for (size_t i = begin, end = std::min(list.size(), begin + kRun); i < end; ++i) {
        const auto& [rel, st] = list[i];
        auto it = files.find(rel);
        if (it == files.end()) {
          verdict[i] = kAdded;
          continue;
        }
        ++found;
        auto same = sameContent(cache, rel, st, it->second, filled);
        if (!same) {
          std::lock_guard lk(errMu);
          // The lowest index wins, not the first to arrive. The `break` leaves only this run, and
          // later indices in it cannot win; the worker goes on drawing, and runs with lower
          // indices were handed out before and are still examined up to their own first failure.
          if (!firstErr || i < firstErr->first) firstErr.emplace(i, same.error());
          break;
        }
        if (!*same) verdict[i] = kModified;
      }
    }
    // Counted locally and added once per worker, so that threads do not contend for a counter at
    // each file.
    inHead += found;
  };
  // Fewer than 512 files, two full runs, are compared by the caller alone.
  size_t threads = list.size() < 2 * kRun ? 1 : std::min<size_t>(8, std::max<unsigned>(1, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  // Joining also makes the workers' writes visible, so the verdicts, the count and the error can
  // be read without a lock from here on.
  for (auto& t : pool) t.join();
  // Saved with the next version, or when the store closes.
  if (filled) markCacheDirty();
  // Comes after the cache is marked, so the hashes gained before a failure are not lost.
  if (firstErr) return fail(firstErr->second);

  // Counts the version's files that were met on disk in whatever form.
  size_t seenInHead = inHead;
  for (const auto& p : disk->skipped) {
    s.Changes.push_back({p, std::string(kChangeSkipped), true});
    // A file that has turned into a link is reported as skipped and must not be reported as
    // deleted too. With 10 files in the version, 9 matched and 1 now a link, the count is 10 and
    // the search below is spared.
    if (files.count(p)) ++seenInHead;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (verdict[i] == kAdded) s.Changes.push_back({list[i].first, std::string(kChangeAdded), false});
    if (verdict[i] == kModified) s.Changes.push_back({list[i].first, std::string(kChangeModified), false});
  }
  // Every file of the version was seen on disk unless fewer matched: only
  // then are the missing ones looked for.
  if (seenInHead != files.size()) {
    // The views point into `disk`, which stays unchanged until the function returns.
    std::unordered_set<std::string_view> seen;
    for (const auto& p : disk->skipped) seen.insert(p);
    for (const auto& f : list) seen.insert(f.first);
    // A file that the rules exclude by now was not walked, so its absence says nothing and is no
    // deletion.
    for (const auto& [rel, h] : files)
      if (!seen.count(rel) && !excl.covers(rel)) s.Changes.push_back({rel, std::string(kChangeDeleted), false});
  }
  std::sort(s.Changes.begin(), s.Changes.end(),
            [](const FileChange& a, const FileChange& b) { return a.Path < b.Path; });
  return s;
}

// Returns only the entries with changes or with something unreadable, in watch order. A failure
// that cannot be pinned to an unreadable path ends the whole call.
Result<std::vector<PathStatus>> StoreLayer::ChangeStatus() {
  auto watched = Watched();
  if (!watched) return fail(watched.error());
  auto state = readState();
  if (!state) return fail(state.error());
  auto& [repo, cache] = *state;
  std::vector<PathStatus> out;
  for (const auto& e : *watched) {
    auto s = statusFor(repo.get(), *cache, e);
    // One book this program may not read leaves the others' status
    // whole: it is marked with what cannot be read, its changes unknown.
    std::optional<std::pair<std::string, bool>> found;
    if (!s && s.error().is(kNoPermission)) {
      Rules rules = e.Rules;
      rules.Path = e.Path;
      Exclusion excl = rules.compile();
      // The same exclusions as in the walk, so that an excluded folder the program may not read is
      // not blamed.
      found = firstUnreadable(root_, e.Path, &excl);
    }
    if (found) {
      PathStatus marked;
      marked.Path = e.Path;
      marked.Kind = e.Kind;
      marked.Unreadable = found->first;
      marked.UnreadableFolder = found->second;
      // A failure here is swallowed and leaves `Saved` false; the entry is reported all the same.
      if (auto head = headFiles(repo.get(), e)) marked.Saved = head->second;
      out.push_back(std::move(marked));
      continue;
    }
    if (!s) return fail(explainDamage(s.error()));
    if (!s->Changes.empty()) out.push_back(std::move(*s));
  }
  return out;
}

// Builds one node for each watched path, each changed or unreadable path and each folder above
// those. The map keeps them in path order, and its references stay valid while other nodes are
// added.
Result<std::vector<StatusNode>> StoreLayer::StatusTree() {
  auto status = ChangeStatus();
  if (!status) return fail(status.error());
  std::map<std::string, StatusNode> nodes;
  // `kind` counts only when the node is created; an existing node keeps its own.
  auto node = [&](const std::string& path, std::string_view kind) -> StatusNode& {
    auto it = nodes.find(path);
    if (it == nodes.end()) {
      StatusNode n;
      n.Path = path;
      n.Kind = std::string(kind);
      it = nodes.emplace(path, std::move(n)).first;
    }
    return it->second;
  };
  for (const auto& s : *status) {
    node(s.Path, s.Kind).Watched = true;
    if (!s.Unreadable.empty()) {
      StatusNode& n = node(s.Unreadable, s.UnreadableFolder ? kKindDir : kKindFile);
      n.Change = std::string(kChangeUnreadable);
      ++n.Sources;
    }
    int depth = static_cast<int>(std::count(s.Path.begin(), s.Path.end(), '/')) + 1;
    for (const auto& c : s.Changes) {
      // Skipped links and special entries appear in the status list but not in the tree.
      if (c.Change == kChangeSkipped) continue;
      StatusNode& n = node(c.Path, kKindFile);
      ++n.Sources;
      // With nested books the deepest one decides. If "a" and "a/b" both report "a/b/c.txt", their
      // depths are 1 and 2, so the change seen from "a/b" is shown and `Sources` is 2.
      if (n.Change.empty() || depth > n.depth) {
        n.Change = c.Change;
        n.depth = depth;
      }
    }
  }
  // Collected first, because the counting below adds folder nodes to the same map.
  std::vector<std::string> changed;
  for (const auto& [p, n] : nodes)
    if (!n.Change.empty()) changed.push_back(p);
  // `Aggregate` counts the changed paths at or below a node: "a/b/c.txt" adds one to itself, to
  // "a/b" and to "a", going up past the watched folder. The test `slash > 0` ends the climb at a
  // leading slash and keeps `slash - 1` from wrapping around.
  for (const auto& p : changed) {
    ++node(p, kKindFile).Aggregate;
    for (auto slash = p.rfind('/'); slash != std::string::npos && slash > 0; slash = p.rfind('/', slash - 1))
      ++node(p.substr(0, slash), kKindDir).Aggregate;
  }
  std::vector<StatusNode> out;
  for (auto& [p, n] : nodes) out.push_back(std::move(n));
  return out;
}

Result<std::vector<TrackingNode>> StoreLayer::Tracking() {
  // Exclusive even though this only reports, because the watch list may be loaded into `watch_`
  // here.
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  if (!watch_) watch_ = std::make_shared<WatchStore>(loadWatch(storeDir()));
  std::map<std::string, TrackingNode> nodes;
  // One path can be reached in several ways, say as a book and as a mark; the flags then gather on
  // a single node.
  auto node = [&](const std::string& p) -> TrackingNode& {
    auto it = nodes.find(p);
    if (it == nodes.end()) {
      TrackingNode n;
      n.Path = p;
      it = nodes.emplace(p, std::move(n)).first;
    }
    return it->second;
  };
  for (const auto& e : watch_->Watched) {
    node(e.Path).Root = true;
    // Exclusions are relative to their book: book "a" with exclusion "b/c" gives the node "a/b/c".
    for (const auto& x : e.Rules.Exclude)
      if (!x.empty() && x != e.Path) node(e.Path + "/" + x).Excluded = true;
  }
  for (const auto& m : watch_->Marks) node(m.Path).Marked = true;
  std::vector<TrackingNode> out;
  for (auto& [p, n] : nodes) out.push_back(std::move(n));
  return out;
}

}  // namespace quorvel::versions
