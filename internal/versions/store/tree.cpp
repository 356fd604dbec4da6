#include "internal/versions/store/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include <git2.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "internal/library/errors.h"
#include "internal/library/locks.h"
#include "internal/library/paths.h"
#include "internal/versions/errors.h"

namespace quorvel::versions {

namespace {

// The names of a folder in byte order; with `keep`, a descriptor of the
// folder stays open there for reading its entries' status.
Result<std::vector<std::string>> treeListDir(const std::string& abs, int* keep = nullptr) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open folder " + abs));
  if (keep) {
    *keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (*keep < 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError(e, "open folder " + abs));
    }
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    if (keep) ::close(std::exchange(*keep, -1));
    return fail(sysError(e, "open folder " + abs));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    if (keep) ::close(std::exchange(*keep, -1));
    return fail(sysError(err, "list folder " + abs));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const Hash& emptyTreeHash() {
  static const Hash h = hashObject(ObjectType::Tree, "");
  return h;
}

bool versionableName(std::string_view name) {
  if (!library::ValidSegment(name) || !library::SanitizeRelative(name)) return false;
  if (name == ".quorvel.lock" || name.starts_with(".quorvel-")) return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

EntryShape versionableEntry(mode_t mode) {
  if (S_ISLNK(mode)) return {};
  if (S_ISREG(mode)) return {true, false};
  if (S_ISDIR(mode)) return {false, true};
  return {};
}

TreeBuilder::TreeBuilder(GitRepo& repo, const Rules& rules, FileHashFn hashFile, ObjectSink* sink)
    : repo_(repo), excl_(rules.compile()), hashFile_(std::move(hashFile)), sink_(sink) {}

Result<Hash> TreeBuilder::writeTree(const std::vector<TreeEntry>& entries) {
  std::string content = encodeTree(entries);
  // Most subtrees of a new version are already stored: skip the write.
  Hash h = hashObject(ObjectType::Tree, content);
  auto exists = objectExists(repo_, h);
  if (!exists) return fail(exists.error());
  if (*exists) return h;
  if (sink_) return sink_->store(repo_, ObjectType::Tree, bytesEncoder(std::move(content)));
  return storeObject(repo_, ObjectType::Tree, bytesEncoder(std::move(content)));
}

Result<std::vector<TreeEntry>> TreeBuilder::dirEntries(const std::string& abs, const std::string& rel) {
  return dirEntriesAt(abs, rel, 0);
}

Result<std::vector<TreeEntry>> TreeBuilder::dirEntriesAt(const std::string& abs, const std::string& rel, int depth) {
  // Entries' status is read relative to the open folder unless a test
  // reads it its own way.
  int dirFd = -1;
  auto names = treeListDir(abs, statEntry ? nullptr : &dirFd);
  if (!names) return fail(names.error());
  struct DirCloser {
    int fd;
    ~DirCloser() {
      if (fd >= 0) ::close(fd);
    }
  } dirCloser{dirFd};
  // A subfolder of the top folder, built later by a worker.
  struct Deferred {
    size_t slot;
    std::string name, abs, rel;
  };
  std::vector<Deferred> deferred;
  std::vector<std::optional<TreeEntry>> slots;
  const bool parallel = depth == 0 && workers > 1;
  for (const auto& name : *names) {
    if (!versionableName(name)) continue;
    std::string childRel = rel.empty() || rel == "." ? name : rel + "/" + name;
    if (excl_.covers(childRel)) continue;
    std::string childAbs = abs + "/" + name;
    struct stat st {};
    int rc = statEntry ? statEntry(childAbs, &st) : ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
      int e = errno;
      if (e == ENOENT) continue;  // removed since the listing: it is gone
      return fail(sysError(e, "stat " + childAbs));
    }
    auto shape = versionableEntry(st.st_mode);
    if (shape.dir) {
      if (parallel) {
        deferred.push_back(Deferred{slots.size(), name, childAbs, childRel});
        slots.emplace_back();
        continue;
      }
      auto sub = dirEntriesAt(childAbs, childRel, depth + 1);
      if (!sub) return fail(sub.error());
      if (sub->empty()) continue;
      auto h = writeTree(*sub);
      if (!h) return fail(h.error());
      slots.emplace_back(TreeEntry{040000, name, *h});
    } else if (shape.file) {
      FileStat fs = fileStatOf(st);
      auto h = hashFile_(childAbs, childRel, &fs, sink_);
      if (!h) return fail(h.error());
      if (files) files->emplace_back(childRel, *h);
      slots.emplace_back(TreeEntry{0100644, name, *h});
    }
  }
  if (!deferred.empty()) {
    // Each worker records its new objects in a sink of its own; all of them
    // join the operation's sink, also on failure, so that nothing escapes
    // the clean-up.
    size_t n = std::min<size_t>(static_cast<size_t>(workers), deferred.size());
    std::vector<ObjectSink> sinks;
    for (size_t i = 0; i < n; ++i) sinks.push_back(sink_ ? sink_->sibling() : ObjectSink(std::string()));
    std::vector<FileList> found(files ? n : 0);
    std::vector<std::optional<Error>> errors(deferred.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&](size_t w) {
      TreeBuilder sub = *this;
      sub.sink_ = sink_ ? &sinks[w] : nullptr;
      sub.files = files ? &found[w] : nullptr;
      sub.workers = 1;
      for (size_t j; !stop && (j = next++) < deferred.size();) {
        const auto& d = deferred[j];
        auto entries = sub.dirEntriesAt(d.abs, d.rel, depth + 1);
        if (!entries) {
          errors[j] = entries.error();
          stop = true;
          return;
        }
        if (entries->empty()) continue;
        auto h = sub.writeTree(*entries);
        if (!h) {
          errors[j] = h.error();
          stop = true;
          return;
        }
        slots[d.slot] = TreeEntry{040000, d.name, *h};
      }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < n; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    if (sink_)
      for (auto& s : sinks) sink_->absorb(std::move(s));
    for (auto& f : found) files->insert(files->end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    for (auto& e : errors)
      if (e) return fail(*e);
  }
  std::vector<TreeEntry> out;
  for (auto& slot : slots)
    if (slot) out.push_back(std::move(*slot));
  std::stable_sort(out.begin(), out.end(), canonicalTreeLess);
  return out;
}

Result<std::vector<TreeEntry>> buildTreeWith(GitRepo& repo, const std::string& root, std::string_view path,
                                             std::string_view kind, ObjectSink* sink, const FileHashFn& hashFile,
                                             const Rules& rules, const EntryStatFn& statEntry, int workers,
                                             FileList* files) {
  auto abs = library::ResolveLibraryPath(root, path);
  if (!abs) return fail(abs.error());
  if (!rules.Path.empty() && rules.Path != path) {
    Error e(kExclusionRelative);
    return fail(e.rewrap(std::string(kExclusionRelative.text) + ": rules name " + quote(rules.Path) + ", path is " +
                         quote(path)));
  }
  TreeBuilder b(repo, rules, hashFile, sink);
  b.statEntry = statEntry;
  b.workers = workers;
  b.files = files;
  if (kind == kKindDir) return b.dirEntries(*abs, std::string(path));
  if (kind == kKindFile) {
    auto h = hashFile(*abs, std::string(path), nullptr, sink);
    if (!h) return fail(h.error());
    if (files) files->emplace_back(std::string(path), *h);
    std::string name = *abs;
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    return std::vector<TreeEntry>{TreeEntry{0100644, name, *h}};
  }
  return fail(Error("unknown path kind " + quote(kind)));
}

Result<std::vector<TreeEntry>> readTree(GitRepo& repo, const Hash& tree) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_oid oid = toOid(tree);
  git_tree* t = nullptr;
  int rc = git_tree_lookup(&t, handle->get(), &oid);
  if (rc != 0) return fail(gitError(rc));
  std::vector<TreeEntry> out;
  size_t n = git_tree_entrycount(t);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    out.push_back(TreeEntry{static_cast<uint32_t>(git_tree_entry_filemode_raw(e)), git_tree_entry_name(e),
                            fromOid(*git_tree_entry_id(e))});
  }
  git_tree_free(t);
  return out;
}

Status withObjectDatabase(GitRepo& repo, const std::function<Status(git_odb*)>& use) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_odb* odb = nullptr;
  int rc = git_repository_odb(&odb, handle->get());
  if (rc != 0) return fail(gitError(rc));
  Status st = use(odb);
  git_odb_free(odb);
  return st;
}

Result<std::string> readBlob(GitRepo& repo, const Hash& blob) {
  std::string out;
  auto st = withObjectDatabase(repo, [&](git_odb* odb) -> Status {
    git_oid oid = toOid(blob);
    git_odb_object* obj = nullptr;
    int rc = git_odb_read(&obj, odb, &oid);
    if (rc != 0) return fail(gitError(rc));
    if (git_odb_object_type(obj) != GIT_OBJECT_BLOB) {
      git_odb_object_free(obj);
      return fail(Error("object " + blob.hex() + " is not a blob"));
    }
    out.assign(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj));
    git_odb_object_free(obj);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

namespace {

Status treePlanWalk(GitRepo& repo, const Hash& tree, const std::string& prefix, std::vector<TreeStep>& dirs,
                    std::vector<TreeStep>& files) {
  auto entries = readTree(repo, tree);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos)
      return fail(unsafeTreeEntry(prefix.empty() || prefix == "." ? e.name : prefix + "/" + e.name));
    if (e.mode == 040000) {
      std::string path = prefix.empty() || prefix == "." ? e.name : prefix + "/" + e.name;
      dirs.push_back(TreeStep{path, "", Hash{}, true});
      if (auto st = treePlanWalk(repo, e.hash, path, dirs, files); !st) return st;
    } else {
      files.push_back(TreeStep{prefix, e.name, e.hash, false});
    }
  }
  return {};
}

std::string treeLowerKey(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return lowerText(s);  // as a case-insensitive disk compares names
}

}  // namespace

Result<std::vector<TreeStep>> planTree(GitRepo& repo, const Hash& tree) {
  std::vector<TreeStep> dirs, files;
  if (auto st = treePlanWalk(repo, tree, "", dirs, files); !st) return fail(st.error());
  std::stable_sort(dirs.begin(), dirs.end(), [](const TreeStep& a, const TreeStep& b) { return a.relDir < b.relDir; });
  dirs.insert(dirs.end(), files.begin(), files.end());
  return dirs;
}

namespace {

// The form in which names that some disk takes for one are equal: NFC and
// full case folding, as the path locks compare; plain ASCII directly. With
// no disk to ask, the fixed rule: lower case, as a Windows disk compares.
std::string clashFold(std::string_view name, bool noDisk) {
  if (noDisk) return treeLowerKey(std::string(name));
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return library::FoldName(name);
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string clashJoin(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// Whether `a` and `b` of folder `rel` (inside the tree) can both be written
// under `landsIn`; without a disk to ask, never.
bool clashKeptApart(std::string_view landsIn, std::string_view rel, std::string_view a, std::string_view b) {
  if (a == b || landsIn.empty()) return false;
  // Names from a stored tree are outside input: only plain library paths
  // reach the disk (a ".." would carry the question, and the probe, out of
  // the book). Any other cannot be restored anyway.
  for (auto n : {a, b})
    if (n.find('/') != std::string_view::npos || n.find('\0') != std::string_view::npos ||
        !library::SanitizeRelative(clashJoin(rel, n)))
      return false;
  std::string dir(landsIn);
  if (!rel.empty() && rel != ".") dir += "/" + std::string(rel);
  return diskKeepsApart(dir, a, b);
}

// The names of one folder met so far, by their fold.
class ClashFolder {
 public:
  // The earlier name that cannot stand beside `name`, if any.
  std::optional<std::string> add(std::string_view landsIn, std::string_view rel, const std::string& name) {
    auto& same = byFold_[clashFold(name, landsIn.empty())];
    for (const auto& other : same)
      if (!clashKeptApart(landsIn, rel, other, name)) return other;
    same.push_back(name);
    return std::nullopt;
  }
  bool anyAlike() const {
    return std::any_of(byFold_.begin(), byFold_.end(), [](const auto& kv) { return kv.second.size() > 1; });
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>> byFold_;
};

// Subtrees known to hold no two names that fold alike, at any depth: true of
// the hash on every disk, for one way of folding (with a disk to ask, or
// the fixed rule without one: each takes names for one that the other
// does not). Kept to a bound; forgotten all at once past it.
constexpr size_t kCleanTreesKept = 1 << 18;
std::mutex cleanTreesMu;
std::unordered_set<Hash, HashHasher> cleanTrees[2];  // by noDisk

bool knownClean(const Hash& h, bool noDisk) {
  std::lock_guard lk(cleanTreesMu);
  return cleanTrees[noDisk].contains(h);
}

void rememberClean(const Hash& h, bool noDisk) {
  std::lock_guard lk(cleanTreesMu);
  auto& set = cleanTrees[noDisk];
  if (set.size() >= kCleanTreesKept) set.clear();
  set.insert(h);
}

// The walk of treeNameClash below `rel`; `clean` tells whether nothing in
// this subtree folds alike.
Result<std::optional<NameClash>> treeClashAt(GitRepo& repo, const Hash& tree, const std::string& rel,
                                             std::string_view landsIn, bool& clean) {
  clean = true;
  if (knownClean(tree, landsIn.empty())) return std::optional<NameClash>{};
  auto entries = readTree(repo, tree);
  if (!entries) return fail(entries.error());
  ClashFolder folder;
  for (const auto& e : *entries)
    if (auto other = folder.add(landsIn, rel, e.name))
      return std::optional<NameClash>{NameClash{clashJoin(rel, *other), clashJoin(rel, e.name)}};
  clean = !folder.anyAlike();
  for (const auto& e : *entries) {
    if (e.mode != 040000) continue;
    bool subClean = true;
    auto sub = treeClashAt(repo, e.hash, clashJoin(rel, e.name), landsIn, subClean);
    if (!sub || *sub) return sub;
    clean = clean && subClean;
  }
  if (clean) rememberClean(tree, landsIn.empty());
  return std::optional<NameClash>{};
}

}  // namespace

bool diskKeepsApart(const std::string& dir, std::string_view a, std::string_view b) {
  // Both there as two files: the disk holds both.
  struct stat sa {}, sb {};
  if (::lstat((dir + "/" + std::string(a)).c_str(), &sa) == 0 &&
      ::lstat((dir + "/" + std::string(b)).c_str(), &sb) == 0 &&
      (sa.st_ino != sb.st_ino || sa.st_dev != sb.st_dev))
    return true;
  // Else a probe in the nearest folder that exists: a folder made below it
  // lies on the same disk and takes its way of comparing names.
  std::string at = dir;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    auto slash = at.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    at.resize(slash);
  }
  // The probe is a folder of the store's own holding the name as it is (a
  // name as long as the disk takes would not fit into a longer one); a
  // folder made there takes the same way of comparing names.
  static std::atomic<uint64_t> probes{0};
  std::string folder;
  bool made = false;
  for (int tries = 0; !made && tries < 3; ++tries) {
    folder = at + "/.quorvel-names-" + std::to_string(::getpid()) + "-" + std::to_string(probes.fetch_add(1));
    made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return false;
  }
  if (!made) return false;
  const std::string file = folder + "/" + std::string(a);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool apart = false;
  if (fd >= 0) {
    ::close(fd);
    struct stat other {};
    errno = 0;
    apart = ::lstat((folder + "/" + std::string(b)).c_str(), &other) != 0 && errno == ENOENT;
    ::unlink(file.c_str());
  }
  ::rmdir(folder.c_str());
  return apart;
}

std::optional<NameClash> treeStepsClash(const std::vector<TreeStep>& steps, std::string_view landsIn) {
  std::unordered_map<std::string, ClashFolder> folders;
  for (const auto& s : steps) {
    std::string rel, name;
    if (s.dir) {
      auto slash = s.relDir.rfind('/');
      rel = slash == std::string::npos ? "" : s.relDir.substr(0, slash);
      name = slash == std::string::npos ? s.relDir : s.relDir.substr(slash + 1);
    } else {
      rel = s.relDir == "." ? "" : s.relDir;
      name = s.name;
    }
    if (auto other = folders[rel].add(landsIn, rel, name)) return NameClash{clashJoin(rel, *other), clashJoin(rel, name)};
  }
  return std::nullopt;
}

Status checkTreePaths(const std::vector<TreeStep>& steps) {
  for (const auto& s : steps) {
    std::string full = s.dir ? s.relDir : (s.relDir.empty() || s.relDir == "." ? s.name : s.relDir + "/" + s.name);
    bool safe = library::SanitizeRelative(full).has_value();
    if (safe) {
      size_t start = 0;
      for (;;) {
        size_t slash = full.find('/', start);
        std::string_view seg = std::string_view(full).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
        if (!library::ValidSegment(seg) || seg == ".quorvel.lock" || seg.starts_with(".quorvel-")) {
          safe = false;
          break;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    if (!safe) return fail(unsafeTreeEntry(full));
  }
  return {};
}

Status checkTreeNames(const std::vector<TreeStep>& steps, std::string_view landsIn) {
  // Only safe names reach the disk's probe.
  if (auto st = checkTreePaths(steps); !st) return st;
  // A clash is told by its later entry, the one that would overwrite the
  // other.
  if (auto clash = treeStepsClash(steps, landsIn))
    return fail(Error("tree holds two entries that collide as " + quote(treeLowerKey(clash->second))));
  return {};
}

std::string treeLanding(const std::string& root, std::string_view path) {
  auto abs = library::ResolveLibraryPath(root, path);
  return abs ? *abs : std::string();
}

Result<std::optional<NameClash>> treeNameClash(GitRepo& repo, const Hash& tree, std::string_view landsIn) {
  bool clean = true;
  return treeClashAt(repo, tree, "", landsIn, clean);
}

Error unsafeTreeEntry(std::string_view key) {
  return Error(kUnsafeTreePath).rewrap("tree entry " + quote(key) + " is not a safe library path");
}

}  // namespace quorvel::versions
