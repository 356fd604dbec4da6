// The tree-to-disk writer: one version's files onto a versioned path, then
// the removal of the versionable files the version lacks. It takes no lock
// and writes no journal; its callers hold the store's write lock and the
// path lock and keep the journal that lets a half-written path be put back.
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/library/atomic.h"
#include "internal/library/paths.h"
#include "internal/versions/store/blobstream.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The library path of a name relative to the versioned path, as the rules
// see it.
std::string joinLib(std::string_view base, std::string_view rel) {
  if (base.empty() || base == ".") return std::string(rel);
  return std::string(base) + "/" + std::string(rel);
}

// The library path a tree key is written to.
std::string keyLibraryPath(std::string_view path, std::string_view kind, std::string_view key) {
  if (kind == kKindFile) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string(key) : joinLib(path.substr(0, slash), key);
  }
  return joinLib(path, key);
}

// Why the write of tree key `key` failed, when the disk has another shape
// there than the version: a file standing where the version has a folder
// on the way, or a folder where it has the file. The write's own failure
// (a rename onto a folder, a folder that cannot be made) does not say where.
std::optional<Error> shapeClashAt(const std::string& root, std::string_view path, std::string_view kind,
                                  std::string_view key) {
  const std::string lib = keyLibraryPath(path, kind, key);
  for (auto slash = lib.find('/'); slash != std::string::npos; slash = lib.find('/', slash + 1)) {
    const std::string folder = lib.substr(0, slash);
    struct stat st {};
    if (::lstat((root + "/" + folder).c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return pathFailure(kFileForFolder, folder);
  }
  struct stat st {};
  if (::lstat((root + "/" + lib).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return pathFailure(kFolderForFile, lib);
  return std::nullopt;
}

// The failure of writing `key`, with the shape that explains it when there
// is one: its kind and place first, the write's own failure after them.
Error writeFailure(const Error& cause, const std::string& root, std::string_view path, std::string_view kind,
                   std::string_view key) {
  Error e = wrap(cause, "write " + quote(key));
  auto clash = shapeClashAt(root, path, kind, key);
  if (!clash) return e;
  Error named = clash->rewrap("write " + quote(key) + ": " + clash->message() + " (" + cause.message() + ")");
  return named.absorbKinds(cause);
}

// Files written to temporaries and not yet in place: flushed together,
// then renamed, then their folders flushed once each. What is left at the
// end (a failure on the way) is removed.
class DeferredWrites {
 public:
  ~DeferredWrites() {
    for (const auto& w : pending_) ::unlink(w.temp.c_str());
  }

  Status write(const std::string& target, std::string_view data) {
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
    std::string tmp;
    auto created = createTempIn(parentOf(target), kTmpFilePrefix, 0600, tmp);
    if (!created) return fail(created.error());
    int fd = *created;
    pending_.push_back({tmp, target});
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        Error e = sysError(errno, "write " + tmp);
        ::close(fd);
        return fail(e);
      }
      off += static_cast<size_t>(w);
    }
    if (::fchmod(fd, mode) != 0) {
      Error e = sysError(errno, "chmod " + tmp);
      ::close(fd);
      return fail(e);
    }
    // The disk starts on it now; the flush below only waits for it.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0) return fail(sysError(errno, "close " + tmp));
    return {};
  }

  Status finish() {
    std::vector<std::string> temps;
    for (const auto& w : pending_) temps.push_back(w.temp);
    if (auto st = syncFilesTogether(temps); !st) return st;
    std::set<std::string> dirs;
    while (!pending_.empty()) {
      const auto& w = pending_.back();
      if (auto st = library::renameWithRetry(w.temp, w.target); !st) return st;
      dirs.insert(parentOf(w.target));
      pending_.pop_back();
      crashPoint("tree.wrote");
    }
    for (const auto& d : dirs) (void)syncDir(d);
    return {};
  }

 private:
  struct Pending {
    std::string temp, target;
  };
  std::vector<Pending> pending_;
};

}  // namespace

OrderedJson restoreResultToJSON(const RestoreResult& r) {
  OrderedJson j = OrderedJson::object();
  if (!r.preRestore.empty()) j["preRestore"] = r.preRestore;
  if (!r.version.empty()) j["version"] = r.version;
  return j;
}

OrderedJson discardResultToJSON(const DiscardResult& r) {
  OrderedJson j = OrderedJson::object();
  if (!r.preDiscard.empty()) j["preDiscard"] = r.preDiscard;
  if (!r.version.empty()) j["version"] = r.version;
  return j;
}

std::string treeTarget(std::string_view kind, const std::string& location, std::string_view key) {
  std::string base = kind == kKindFile ? parentOf(location) : location;
  return std::filesystem::path(base + "/" + std::string(key)).lexically_normal().string();
}

bool safeTreeKey(std::string_view key) {
  if (!library::SanitizeRelative(key)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    auto seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!library::ValidSegment(seg) || library::IsReserved(seg)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status ensureDirectory(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError(errno, "stat " + folder));
    return mkdirAll(folder, 0755);
  }
  if (S_ISLNK(st.st_mode)) return fail(Error(folder + " is a symlink"));
  if (!S_ISDIR(st.st_mode)) return fail(Error(folder + " is not a directory"));
  return {};
}

Status removeRestoredFile(const std::string& location) {
  struct stat st {};
  if (::lstat(location.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sysError(errno, "stat " + location));
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  if (::unlink(location.c_str()) != 0 && errno != ENOENT) return fail(sysError(errno, "remove " + location));
  return {};
}

void removeEmptyFolders(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (auto names = sortedDirNames(dir))
    for (const auto& n : *names) removeEmptyFolders(dir + "/" + n);
  (void)::rmdir(dir.c_str());
}

void removeEmptiedFolders(const std::string& base, const std::set<std::string>& folders) {
  // Deepest first, so a folder whose only content was an emptied folder
  // goes after it.
  std::vector<std::string> order(folders.begin(), folders.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const std::string prefix = base + "/";
  for (std::string dir : order) {
    while (dir.starts_with(prefix) && dir.size() > prefix.size() && ::rmdir(dir.c_str()) == 0) dir = parentOf(dir);
  }
}

Status writeBlobStreamed(const Context& ctx, const std::string& location, const ChunkReader& read,
                         FileStat* written) {
  mode_t mode = 0644;
  struct stat st {};
  if (::lstat(location.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  std::string dir = parentOf(location);
  std::string tmp;
  auto created = createTempIn(dir, kTmpFilePrefix, 0600, tmp);
  if (!created) return fail(created.error());
  int fd = *created;
  auto failWith = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    if (ctx.done()) return failWith(ctx.err());
    auto n = read(buf.data(), buf.size());
    if (!n) return failWith(n.error());
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return failWith(sysError(errno, "write " + tmp));
      }
      off += static_cast<size_t>(w);
    }
  }
  if (::fchmod(fd, mode) != 0) return failWith(sysError(errno, "chmod " + tmp));
  if (::fsync(fd) != 0) return failWith(sysError(errno, "sync " + tmp));
  if (auto st2 = library::renameWithRetry(tmp, location); !st2) return failWith(st2.error());
  // From the descriptor, after the rename, which changes the file's change
  // time: the file itself, whatever the name comes to mean.
  struct stat done {};
  bool seen = written && ::fstat(fd, &done) == 0;
  int closed = ::close(fd);
  int closeErr = errno;
  (void)syncDir(dir);
  if (closed != 0) return fail(sysError(closeErr, "close " + location));
  if (written) {
    *written = seen ? fileStatOf(done) : FileStat{};
    if (!seen) written->size = -1;  // matches no file: the next version reads it
  }
  return {};
}

std::string lastSegment(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Status walkNames(const std::string& abs, std::string_view path, const Exclusion& excl, const NameVisitor& visit) {
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string dirAbs = rel.empty() ? abs : abs + "/" + rel;
    auto names = sortedDirNames(dirAbs);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
      if (!versionableName(name)) continue;
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (excl.covers(joinLib(path, childRel))) continue;
      struct stat st {};
      if (::lstat((dirAbs + "/" + name).c_str(), &st) != 0) continue;
      auto shape = versionableEntry(st.st_mode);
      if (shape.dir) {
        pending.push_back(childRel);
      } else if (shape.file) {
        if (auto r = visit(childRel, dirAbs + "/" + name); !r) return r;
      }
    }
  }
  return {};
}

Result<std::vector<std::string>> diskFiles(const std::string& root, std::string_view path, const Rules& rulesIn) {
  auto abs = library::ResolveLibraryPath(root, path);
  if (!abs) return fail(abs.error());
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(sysError(errno, "stat " + *abs));
  }
  std::vector<std::string> out;
  if (S_ISREG(st.st_mode)) {
    out.push_back(lastSegment(path));
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  Rules rules = rulesIn;
  rules.Path = std::string(path);
  auto walked = walkNames(*abs, path, rules.compile(), [&](const std::string& rel, const std::string&) -> Status {
    out.push_back(rel);
    return {};
  });
  if (!walked) return fail(walked.error());
  std::sort(out.begin(), out.end());
  return out;
}

std::string mustLibraryPath(const std::string& root, std::string_view path) {
  if (auto abs = library::ResolveMutationPath(root, path)) return *abs;
  return root + "/" + std::string(path);
}

// Whether the blob is one written through a fixed buffer (an unreadable
// header counts as large: the streamed path reports it).
static bool isLargeBlob(GitRepo& repo, const Hash& blob, int64_t streamThreshold) {
  if (streamThreshold <= 0) return false;
  bool large = true;
  (void)withObjectDatabase(repo, [&](git_odb* odb) -> Status {
    git_oid oid = toOid(blob);
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &oid) != 0) {
      git_error_clear();
      return {};
    }
    large = static_cast<int64_t>(size) >= streamThreshold;
    return {};
  });
  return large;
}

Status writeRestoredFileTo(const Context& ctx, GitRepo& repo, const std::string& location, const Hash& blob,
                           int64_t streamThreshold, std::optional<FileStat>* written) {
  if (written) written->reset();
  if (auto st = ensureDirectory(parentOf(location)); !st) return st;
  if (streamThreshold > 0) {
    bool large = false;
    auto st = withObjectDatabase(repo, [&](git_odb* odb) -> Status {
      git_oid oid = toOid(blob);
      size_t size = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      int rc = git_odb_read_header(&size, &type, odb, &oid);
      if (rc != 0) return fail(gitError(rc));
      if (type != GIT_OBJECT_BLOB) return fail(Error("object " + blob.hex() + " is not a blob"));
      large = static_cast<int64_t>(size) >= streamThreshold;
      return {};
    });
    if (!st) return st;
    if (large) {
      auto rd = openBlob(repo, blob);
      if (!rd) return fail(rd.error());
      FileStat st;
      auto wrote = writeBlobStreamed(
          ctx, location, [&](char* buf, size_t n) { return (*rd)->read(buf, n); }, written ? &st : nullptr);
      if (wrote && written) *written = st;
      return wrote;
    }
  }
  auto data = readBlob(repo, blob);
  if (!data) return fail(data.error());
  return library::WriteAtomic(location, *data);
}

namespace {

// `landsIn` none: the map is only compared with the disk, never written.
Result<TreeMap> treeMapAt(GitRepo& repo, const Hash& tree, const Rules& rulesIn,
                          std::optional<std::string_view> landsIn) {
  auto steps = planTree(repo, tree);
  if (!steps) return fail(steps.error());
  if (auto st = landsIn ? checkTreeNames(*steps, *landsIn) : checkTreePaths(*steps); !st) return fail(st.error());
  Rules rules = rulesIn;
  Exclusion excl = rules.compile();
  TreeMap out;
  for (const auto& s : *steps) {
    if (s.dir) continue;
    std::string key = s.relDir.empty() || s.relDir == "." ? s.name : s.relDir + "/" + s.name;
    if (excl.covers(joinLib(rules.Path, key))) continue;
    out[key] = s.hash;
  }
  return out;
}

}  // namespace

Result<TreeMap> treeMapOf(GitRepo& repo, const Hash& tree, const Rules& rules, std::string_view landsIn) {
  return treeMapAt(repo, tree, rules, landsIn);
}

Result<TreeMap> treeFilesOf(GitRepo& repo, const Hash& tree, const Rules& rules) {
  return treeMapAt(repo, tree, rules, std::nullopt);
}

// ---- operations of the service ----------------------------------------------

Status HistoryLayer::checkShapeForWrite(const std::string& path, std::string_view kind) {
  auto abs = library::ResolveMutationPath(root_, path);
  if (!abs) return fail(abs.error());
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sysError(errno, "stat " + *abs));
  }
  std::string now;
  if (S_ISREG(st.st_mode))
    now = std::string(kKindFile);
  else if (S_ISDIR(st.st_mode))
    now = std::string(kKindDir);
  else
    return fail(Error(quote(path) + " is not a file or a folder"));
  if (now == kind) return {};
  return fail(Error(kNewerElsewhere)
                  .rewrap(std::string(kNewerElsewhere.text) + ": " + quote(path) + " is a " + now +
                          " now, but this version is of a " + std::string(kind) + "; nothing was changed"));
}

Status HistoryLayer::applyTree(const std::string& path, std::string_view kind, const TreeMap& files, const Rules& rules,
                               JustWritten* written, ReplaceCheck beforeReplace) {
  if (auto st = checkShapeForWrite(path, kind); !st) return st;
  ApplyOptions opts;
  opts.written = written;
  opts.beforeReplace = std::move(beforeReplace);
  // Large media files of a book are never held whole in memory.
  opts.streamThreshold = kStreamThreshold;
  return applyTreeInto(Context::background(), path, kind, files, rules, opts);
}

Status HistoryLayer::writeRestoredFile(GitRepo& repo, const std::string& location, const Hash& blob,
                                      const std::string& lib, JustWritten* written) {
  std::optional<FileStat> st;
  const auto before = StatCache::Clock::now();
  auto wrote = writeRestoredFileTo(Context::background(), repo, location, blob, kStreamThreshold,
                                   lib.empty() ? nullptr : &st);
  if (wrote && st) noteWritten(lib, *st, before, blob, written);
  return wrote;
}

void HistoryLayer::noteWritten(const std::string& lib, const FileStat& st, StatCache::Clock::time_point before,
                               const Hash& blob, JustWritten* written) {
  // Taken before the write: the entry is racy, a lead for the next version
  // to check by one read, never a proof (a write by another program in the
  // same clock tick would leave the same status).
  cacheFor()->store(lib, st, before, blob);
  markCacheDirty();
  if (written) (*written)[lib] = JustWrittenFile{st, blob};
}

Status HistoryLayer::applyTreeInto(const Context& ctx, const std::string& path, std::string_view kind, const TreeMap& files,
                              const Rules& rulesIn, const ApplyOptions& opts) {
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  const std::string root = opts.root.empty() ? root_ : opts.root;
  auto location = library::ResolveMutationPath(root, path);
  if (!location) return fail(location.error());
  // Names from a stored tree are outside input: every one must be a plain
  // library path before the first file is touched.
  for (const auto& [key, blob] : files)
    if (!safeTreeKey(key)) return fail(unsafeTreeEntry(key));
  if (auto st = ensureDirectory(kind == kKindFile ? parentOf(*location) : *location); !st) return st;

  Rules rules = rulesIn;
  rules.Path = path;
  Exclusion excl = rules.compile();
  // Files written into the library are known by their blobs from now on;
  // files written elsewhere are not the library's.
  const bool intoLibrary = opts.root.empty() || opts.root == root_;
  DeferredWrites deferred;
  for (const auto& [key, blob] : files) {
    if (ctx.done()) return fail(ctx.err());
    if (excl.covers(joinLib(path, key))) continue;
    if (opts.skip.contains(key)) continue;
    // The folder is resolved through the path rules, so that a link inside
    // the book can never carry a write outside it; the file itself is
    // replaced by a rename, which never follows a link.
    std::string lib = keyLibraryPath(path, kind, key);
    auto slash = lib.rfind('/');
    auto folder = library::ResolveLibraryPath(root, slash == std::string::npos ? "." : lib.substr(0, slash));
    if (!folder) return fail(wrap(folder.error(), "write " + quote(key)));
    std::string target = *folder + "/" + (slash == std::string::npos ? lib : lib.substr(slash + 1));
    if (opts.flushOnce && !isLargeBlob(*repo, blob, opts.streamThreshold)) {
      if (auto st = ensureDirectory(parentOf(target)); !st)
        return fail(writeFailure(st.error(), root, path, kind, key));
      auto data = readBlob(*repo, blob);
      if (!data) return fail(wrap(data.error(), "write " + quote(key)));
      if (auto st = deferred.write(target, *data); !st) return fail(wrap(st.error(), "write " + quote(key)));
      continue;
    }
    if (opts.beforeReplace) {
      auto leave = opts.beforeReplace(key, target, &blob);
      if (!leave) return fail(writeFailure(leave.error(), root, path, kind, key));
      if (*leave) continue;
    }
    std::optional<FileStat> wrote;
    const auto before = StatCache::Clock::now();
    if (auto st = writeRestoredFileTo(ctx, *repo, target, blob, opts.streamThreshold, intoLibrary ? &wrote : nullptr);
        !st)
      return fail(writeFailure(st.error(), root, path, kind, key));
    if (wrote) noteWritten(lib, *wrote, before, blob, opts.written);
    crashPoint("tree.wrote");
  }
  if (auto st = deferred.finish(); !st) return st;

  auto listed = versions::diskFiles(root, path, rules);
  if (!listed) return fail(listed.error());
  // The folders of the removed files, which go too once the removals have
  // emptied them (a companion folder that held only a sidecar, a folder of
  // drafts the version does not have). Git keeps no folders, so a version
  // never holds an empty one.
  std::set<std::string> emptied;
  for (const auto& name : *listed) {
    if (ctx.done()) return fail(ctx.err());
    if (files.contains(name) || opts.keep.contains(name)) continue;
    if (excl.covers(joinLib(path, name))) continue;
    std::string target = treeTarget(kind, *location, name);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(sysError(errno, "stat " + target));
    }
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    if (opts.beforeReplace) {
      auto leave = opts.beforeReplace(name, target, nullptr);
      if (!leave) return fail(wrap(leave.error(), "delete " + quote(name)));
      if (*leave) continue;
    }
    if (auto r = removeRestoredFile(target); !r) return fail(wrap(r.error(), "delete " + quote(name)));
    emptied.insert(parentOf(target));
    crashPoint("tree.deleted");
  }
  removeEmptiedFolders(kind == kKindFile ? parentOf(*location) : *location, emptied);
  return {};
}

}  // namespace quorvel::versions
