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

#include "internal/library/errors.h"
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

Status checkTreeNames(const std::vector<TreeStep>& steps) {
  std::unordered_set<std::string> seen;
  for (const auto& s : steps) {
    std::string full = s.dir ? s.relDir : (s.relDir.empty() || s.relDir == "." ? s.name : s.relDir + "/" + s.name);
    std::string key = treeLowerKey(full);
    if (!seen.insert(key).second) return fail(Error("tree holds two entries that collide as " + quote(key)));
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

Error unsafeTreeEntry(std::string_view key) {
  return Error(kUnsafeTreePath).rewrap("tree entry " + quote(key) + " is not a safe library path");
}

}  // namespace quorvel::versions
