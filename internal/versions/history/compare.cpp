/*
 * Compares two sides of a path, each either the files on disk or a stored version, and writes the
 * outcome as JSON. Diff turns each side into a map from key to content hash; compare merges the
 * keys, drops equal hashes and reads the texts of what is left as far as one shared budget admits.
 * When a side is on disk, the path lock is taken before the sides are built and released after the
 * last read, before lines are matched. Reads are capped, and bytes are decoded to display text
 * before matching.
 */
#include "internal/versions/history/compare.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/files.h"
#include "core/text.h"
#include "internal/library/errors.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/status.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

OrderedJson diffFileToJSON(const DiffFile& f) {
  OrderedJson j = OrderedJson::object();
  j["path"] = f.path;
  j["status"] = f.status;
  j["binary"] = f.binary;
  j["tooLarge"] = f.tooLarge;
  // An added file has no old hash and a deleted one no new hash; the key is then left out, not
  // sent empty.
  if (!f.oldHash.empty()) j["oldHash"] = f.oldHash;
  if (!f.newHash.empty()) j["newHash"] = f.newHash;
  j["added"] = f.added;
  j["deleted"] = f.deleted;
  if (!f.hunks.empty()) {
    OrderedJson hunks = OrderedJson::array();
    for (const auto& h : f.hunks) hunks.push_back(diffHunkToJSON(h));
    j["hunks"] = std::move(hunks);
  }
  return j;
}

// Replaces flags, counts and hunks together and leaves path, status and hashes as compare set
// them.
void takeContent(DiffFile& f, DiffContent content) {
  f.binary = content.binary;
  f.tooLarge = content.tooLarge;
  f.added = content.added;
  f.deleted = content.deleted;
  f.hunks = std::move(content.hunks);
}

OrderedJson diffResultToJSON(const DiffResult& r) {
  OrderedJson j = OrderedJson::object();
  j["path"] = r.path;
  j["from"] = r.from;
  j["to"] = r.to;
  // No differing files is written as null, not as an empty array, so a reader has to accept both
  // shapes.
  if (r.files.empty()) {
    j["files"] = nullptr;
  } else {
    OrderedJson files = OrderedJson::array();
    for (const auto& f : r.files) files.push_back(diffFileToJSON(f));
    j["files"] = std::move(files);
  }
  j["filesChanged"] = r.filesChanged;
  j["added"] = r.added;
  j["deleted"] = r.deleted;
  j["tooLargeFile"] = r.tooLargeFile;
  j["truncated"] = r.truncated;
  return j;
}

// --- versions and their rules ---------------------------------------------------

std::string companionSidecarPath(std::string_view key) {
  // `ch/1.md` gives `ch/.1.md/encoding.json`, and `1.md` gives `.1.md/encoding.json`. A folder of
  // `.` is dropped, so the result matches keys that carry no such prefix.
  auto slash = key.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
  std::string_view base = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::string companion = "." + std::string(base);
  if (!dir.empty() && dir != ".") companion = std::string(dir) + "/" + companion;
  return companion + "/encoding.json";
}

// --- reading with caps -------------------------------------------------------------

namespace {

Error tooLarge(std::string_view what) {
  return Error(kComparisonTooLarge).rewrap(std::string(kComparisonTooLarge.text) + ": " + std::string(what));
}

// Reads at most `limit` + 1 bytes; `over` tells whether there were more
// than `limit`.
Result<std::string> readAtMost(int fd, int64_t limit, const std::string& label, bool& over) {
  std::string out;
  // The buffer starts at 64 KiB at most and doubles up to limit + 1. With a limit of 100000 it is
  // 65536 bytes, then 100001.
  out.resize(static_cast<size_t>(std::min<int64_t>(limit + 1, 64 * 1024)));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // A full buffer above the limit holds exactly the one extra byte that proves there was more;
      // reading on would tell nothing new.
      if (static_cast<int64_t>(have) > limit) break;
      out.resize(static_cast<size_t>(std::min<int64_t>(limit + 1, static_cast<int64_t>(have) * 2)));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(sysError(errno, "read " + label));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  over = static_cast<int64_t>(have) > limit;
  return out;
}


}  // namespace

// Returns length and object type without handing out the content. The type is passed on unchecked,
// so a caller that needs a blob has to test it.
Result<std::pair<int64_t, int>> blobHeader(GitRepo& repo, const Hash& id) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_odb* odb = nullptr;
  int rc = git_repository_odb(&odb, handle->get());
  if (rc != 0) return fail(gitError(rc));
  git_oid oid = toOid(id);
  size_t len = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  rc = git_odb_read_header(&len, &type, odb, &oid);
  // Freed before the result is tested, so the error return does not leak it.
  git_odb_free(odb);
  if (rc != 0) return fail(gitError(rc));
  return std::pair{static_cast<int64_t>(len), static_cast<int>(type)};
}

// The opener is passed in so that the caller decides which path rules apply; the callers here use
// library::OpenRead.
Result<std::string> readFileCapped(const OpenFn& open, const std::string& path, int64_t limit) {
  auto f = open(path);
  if (!f) return fail(f.error());
  bool over = false;
  auto bytes = readAtMost(f->get(), limit, path, over);
  if (!bytes) return fail(bytes.error());
  // The bytes actually read decide, not a size taken earlier, because a working file can change in
  // between.
  if (over) return fail(tooLarge("the file grew while it was read"));
  return bytes;
}

Result<std::string> readBlobCapped(GitRepo* repo, int64_t limit, const Hash& id) {
  if (!repo) return fail(Error(kNoRepository));
  // The size from the object's header: a blob above the limit is never
  // loaded.
  auto header = blobHeader(*repo, id);
  if (!header) return fail(header.error());
  if (header->first > limit) return fail(tooLarge("the version holds a file above the limit"));
  return readBlob(*repo, id);
}

// Disk entries already carry the size from their walk. Entries of a version come from a tree
// listing that gives only hashes, so their size is looked up here, and just for files that differ.
Status fillSize(GitRepo* repo, DiffEntry& entry) {
  if (!entry.abs.empty()) return {};
  if (!repo) return fail(Error(kNoRepository));
  auto header = blobHeader(*repo, entry.hash);
  if (!header) return fail(header.error());
  entry.size = header->first;
  return {};
}

// --- display text --------------------------------------------------------------------

std::optional<docencoding::Sidecar> treeLabel(GitRepo* repo, const Hash& sidecarId) {
  // Every failure ends as "no label" and not as an error, so an unreadable sidecar does not stop
  // the comparison. A zero id means the version holds no sidecar for the file.
  if (sidecarId.isZero() || !repo) return std::nullopt;
  auto bytes = readBlobCapped(repo, kSidecarReadCap, sidecarId);
  if (!bytes) return std::nullopt;
  return docencoding::SidecarFromBytes(*bytes);
}

std::optional<docencoding::Sidecar> workingLabel(const std::string& root, const std::string& working) {
  if (working.empty() || !library::ResolveLibraryPath(root, working)) return std::nullopt;
  // Read through the path rules like the document itself: a companion
  // folder that is a link out of the book is not followed.
  const std::string sidecar = docencoding::CompanionDir(working) + "/encoding.json";
  auto bytes = readFileCapped([&](const std::string& p) { return library::OpenRead(root, p); }, sidecar,
                              kSidecarReadCap);
  if (!bytes) return std::nullopt;
  return docencoding::SidecarFromBytes(*bytes);
}

std::optional<docencoding::Sidecar> resolveVersionLabel(const std::string& root, GitRepo* repo,
                                                        const std::string& working, const Metadata& meta,
                                                        const Hash& sidecarId) {
  // The version's own sidecar wins, because the one beside the working copy may describe a later
  // encoding of the same document.
  if (auto own = treeLabel(repo, sidecarId)) return own;
  // Folder versions of the current format hold their sidecars; one that has
  // none had none, and the text's encoding is detected.
  if (meta.Version > 1 && meta.PathKind != kKindFile) return std::nullopt;
  // Reached by single-file versions and by metadata of version 1 or below. Lacking a sidecar there
  // does not prove there was none, so the label beside the working copy is used.
  return workingLabel(root, working);
}

Result<std::string> readSide(const std::string& root, GitRepo* repo, const Metadata& meta, const DiffEntry& entry) {
  // A filled `abs` marks an entry from disk. Such an entry is opened through its library path, not
  // through `abs`, so the library's path rules hold for the read as well.
  if (!entry.abs.empty()) {
    auto bytes = readFileCapped([&](const std::string& p) { return library::OpenRead(root, p); }, entry.working,
                                kDiffMaxSideBytes);
    if (!bytes) return fail(bytes.error());
    return docencoding::DecodeForDisplay(workingLabel(root, entry.working), *bytes);
  }
  if (!repo) return fail(Error(kNoRepository));
  auto bytes = readBlobCapped(repo, kDiffMaxSideBytes, entry.hash);
  if (!bytes) return fail(bytes.error());
  return docencoding::DecodeForDisplay(resolveVersionLabel(root, repo, entry.working, meta, entry.sidecar), *bytes);
}

// --- the working copy ----------------------------------------------------------------

namespace {

using Entries = std::map<std::string, DiffEntry>;

// An empty prefix adds no slash: keys must look like `1.md`, not `/1.md`, to pair with those of a
// stored version.
std::string joinKey(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// A folder of the library opened from the root one segment at a time, no
// segment followed if it is a link.
Result<library::File> openFolderNoFollow(const std::string& root, const std::string& path) {
  library::File dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(sysError(errno, "open " + root));
  size_t start = 0;
  std::string walked = root;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    walked += "/" + seg;
    // Opened relative to the folder already held, so renaming or swapping an earlier segment
    // during the walk cannot lead it elsewhere. For `a/b` the loop opens `a`, then `b`, and
    // returns at the segment with no slash after it.
    library::File next(::openat(dir.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ELOOP) return fail(Error(library::kPathRefused));
      return fail(sysError(errno, "open " + walked));
    }
    dir = std::move(next);
    if (slash == std::string::npos) return dir;
    start = slash + 1;
  }
}

// Collects the hashes of the versionable files below a folder into the caller's map, which must
// outlive the walk. The rules are compiled once and matched against library paths, while the map
// is keyed by paths below the compared folder.
class DiskWalk {
 public:
  DiskWalk(const Rules& rules, Entries& out) : excl_(rules.compile()), out_(out) {}

  // One folder: `abs` on disk, `keyPrefix` below the compared path,
  // `libPrefix` in the library.
  Status walk(int dirFd, const std::string& abs, const std::string& keyPrefix, const std::string& libPrefix) {
    auto names = sortedDirNamesAt(dirFd, abs);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
      if (!versionableName(name)) continue;
      const std::string lib = libPrefix + "/" + name;
      if (excl_.covers(lib)) continue;  // an excluded folder is never entered
      struct stat st {};
      // An entry that vanished after the listing is skipped. Links are not followed, so they show
      // up as links and not as their targets.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto shape = versionableEntry(st.st_mode);
      const std::string childAbs = abs + "/" + name;
      if (shape.dir) {
        library::File sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
          // Gone, or replaced by a link or a file since its status was read.
          if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
          return fail(sysError(errno, "open " + childAbs));
        }
        // One descriptor stays open per level of depth until the folder's children are done.
        if (auto s = walk(sub.get(), childAbs, joinKey(keyPrefix, name), lib); !s) return s;
      } else if (shape.file) {
        // The entry may have been swapped since its status was read. O_NONBLOCK keeps the open
        // from hanging on a pipe, and O_NOCTTY keeps a terminal from becoming the controlling one.
        library::File f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!f.valid()) {
          if (errno == ENOENT || errno == ELOOP) continue;
          return fail(sysError(errno, "open " + childAbs));
        }
        struct stat opened {};
        // Asked of the open descriptor, so the object checked is the very one that is hashed next.
        if (::fstat(f.get(), &opened) != 0) return fail(sysError(errno, "stat " + childAbs));
        if (!S_ISREG(opened.st_mode)) continue;  // swapped for something else
        auto h = hashOpenFile(f.get(), childAbs);
        if (!h) return fail(h.error());
        DiffEntry e;
        e.hash = *h;
        e.abs = childAbs;
        e.size = st.st_size;
        e.working = lib;
        // For the compared path `book`, the file `book/ch/1.md` gets the key `ch/1.md` and keeps
        // its full library path in `working`.
        out_[joinKey(keyPrefix, name)] = std::move(e);
      }
    }
    return {};
  }

 private:
  Exclusion excl_;
  Entries& out_;
};

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<Entries> diskDiffEntries(const std::string& root, const std::string& path, const Rules& rules) {
  auto abs = library::ResolveLibraryPath(root, path);
  if (!abs) return fail(abs.error());
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) {
    // A path that is gone is an empty side, not an error: compared with a stored version, that
    // version's files then appear as deleted or added, depending on the direction.
    if (errno == ENOENT || errno == ENOTDIR) return Entries{};
    return fail(sysError(errno, "lstat " + *abs));
  }
  if (S_ISLNK(st.st_mode)) return fail(Error(quote(path) + " is a symlink; versions never follow one"));
  Entries out;
  if (S_ISREG(st.st_mode)) {
    auto f = library::OpenRead(root, path);
    if (!f) return fail(f.error());
    auto h = hashOpenFile(f->get(), *abs);
    if (!h) return fail(h.error());
    DiffEntry e;
    e.hash = *h;
    e.abs = *abs;
    e.size = st.st_size;
    e.working = path;
    // The path is the file itself, so its base name serves as the key: `book/1.md` is stored under
    // `1.md`.
    out[baseName(path)] = std::move(e);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error(quote(path) + " is not a file or a folder"));
  auto dir = openFolderNoFollow(root, path);
  if (!dir) return fail(dir.error());
  DiskWalk walk(rules, out);
  if (auto s = walk.walk(dir->get(), *abs, "", path); !s) return fail(s.error());
  return out;
}

// --- the comparison -------------------------------------------------------------------

Result<CompareOutcome> compare(const std::string& root, const std::string& path, GitRepo* repo,
                               const DiffSide& first, const DiffSide& second,
                               const std::function<void()>& readsDone) {
  // Both key lists are sorted; walking them together gives every key once
  // in ascending byte order.
  std::vector<std::string> keys;
  keys.reserve(first.entries.size() + second.entries.size());
  {
    auto a = first.entries.begin(), b = second.entries.begin();
    while (a != first.entries.end() || b != second.entries.end()) {
      // The end tests come before each dereference. Keys a, c against b, c give a, then b, then c
      // once, with both iterators moving on.
      if (b == second.entries.end() || (a != first.entries.end() && a->first < b->first)) {
        keys.push_back((a++)->first);
      } else if (a == first.entries.end() || b->first < a->first) {
        keys.push_back((b++)->first);
      } else {
        keys.push_back(a->first);
        ++a;
        ++b;
      }
    }
  }
  // A file covered by the rules of either side is left out. Otherwise a newly added exclusion
  // would make the files it covers look deleted.
  const Exclusion exclFirst = first.rules.compile(), exclSecond = second.rules.compile();

  // Every differing file is listed and, within the limits, read; the lines
  // are matched only once every read is done, so a path lock on the working
  // copy is held no longer than the reads need.
  struct Pending {
    DiffFile file;
    DiffContent content;
    bool read = false;
    std::string oldText, newText;
  };
  std::vector<Pending> pending;
  PathBudget budget;
  for (const auto& key : keys) {
    const std::string lib = path + "/" + key;
    if (exclFirst.covers(lib) || exclSecond.covers(lib)) continue;
    auto ia = first.entries.find(key), ib = second.entries.find(key);
    // Copies, because fillSize writes the size into the entry and both sides are const.
    std::optional<DiffEntry> a, b;
    if (ia != first.entries.end()) a = ia->second;
    if (ib != second.entries.end()) b = ib->second;
    // Tested before any size lookup or read, so unchanged files cost no access to the store.
    if (a && b && a->hash == b->hash) continue;
    Pending p;
    p.file.path = key;
    p.file.status = std::string(a && b ? kChangeModified : a ? kChangeDeleted : kChangeAdded);
    if (a) {
      p.file.oldHash = a->hash.hex();
      if (auto s = fillSize(repo, *a); !s) return fail(s.error());
    }
    if (b) {
      p.file.newHash = b->hash.hex();
      if (auto s = fillSize(repo, *b); !s) return fail(s.error());
    }
    // A missing side counts as 0 bytes. A file that is not admitted stays in the list with its
    // status and hashes, but its texts are not read.
    auto admitted = budget.admit(a ? a->size : 0, b ? b->size : 0, p.content);
    if (!admitted) return fail(admitted.error());
    if (*admitted) {
      p.read = true;
      if (a) {
        auto t = readSide(root, repo, first.meta, *a);
        // One unreadable side fails the whole comparison; no partial result is returned.
        if (!t) return fail(t.error());
        p.oldText = std::move(*t);
      }
      if (b) {
        auto t = readSide(root, repo, second.meta, *b);
        if (!t) return fail(t.error());
        p.newText = std::move(*t);
      }
    }
    pending.push_back(std::move(p));
  }
  // From here on only memory is used. An earlier error return skips this call, so the callback
  // cannot be relied on for cleanup.
  if (readsDone) readsDone();

  CompareOutcome out;
  out.files.reserve(pending.size());
  for (auto& p : pending) {
    if (p.read) {
      p.content = budget.measure(p.oldText, p.newText);
      // Swapping with an empty string gives the memory back at once, which clear() need not do.
      // Otherwise the texts of all files would stay allocated until the end.
      std::string().swap(p.oldText);
      std::string().swap(p.newText);
    }
    takeContent(p.file, std::move(p.content));
    out.files.push_back(std::move(p.file));
  }
  // Taken after the loop, because measure works on the same budget as admit.
  out.tooLargeFile = budget.tooLargeFile;
  out.truncated = budget.truncated;
  return out;
}

// --- the service's operations -------------------------------------------------------------

Result<Rules> HistoryLayer::effectiveRules(GitRepo* repo, const std::string& path, RulesLookup how) {
  // Looks for rules first in the watched entry of the path, then in the metadata of its head
  // version, and otherwise returns rules that carry only the path. A failure to list the watched
  // paths is an error in both modes.
  auto watched = Watched();
  if (!watched) return fail(watched.error());
  const bool restore = how == RulesLookup::restore;
  Rules none;
  none.Path = path;
  for (const auto& e : *watched) {
    // A restore passes over an entry whose rules were never initialized and goes on to the head's
    // rules; a comparison takes the entry as it is.
    if (e.Path != path || (restore && !e.RulesInitialized)) continue;
    Rules r = e.Rules;
    r.Path = path;
    if (r.Validate()) return r;
    // Invalid rules end the search for a comparison, which then runs without exclusions. A restore
    // keeps looking.
    if (!restore) return none;
  }
  if (!repo) return none;
  auto head = headOf(*repo, path);
  // An unreadable head is an error for a comparison, while a restore carries on with empty rules.
  if (!head) {
    if (restore) return none;
    return fail(head.error());
  }
  if (!*head) return none;
  auto meta = commitMetadata((*head)->message);
  if (!meta) return none;
  Rules r = rulesOfVersion(*meta, path);
  r.PreCarve = false;  // the legacy image rule never becomes a current rule
  if (!r.Validate()) return none;
  return r;
}

Result<DiffSide> HistoryLayer::diffSide(const std::string& path, std::string_view side, GitRepo* repo) {
  DiffSide out;
  // The disk side leaves `meta` at its default; readSide does not look at it for entries that have
  // `abs` set.
  if (side == kDiskSide) {
    auto rules = effectiveRules(repo, path, RulesLookup::compare);
    if (!rules) return fail(rules.error());
    auto entries = diskDiffEntries(root_, path, *rules);
    if (!entries) return fail(entries.error());
    out.rules = std::move(*rules);
    out.entries = std::move(*entries);
    return out;
  }
  // The length test turns away shortened hashes, so a side is either the disk word or a full
  // 40-digit hash.
  if (side.size() != 40 || !Hash::fromHex(side)) return fail(Error(quote(side) + " is not a version of " + quote(path)));
  auto version = versionOf(repo, path, side);
  if (!version) return fail(version.error());
  auto& [commit, meta] = *version;
  auto steps = planTree(*repo, commit.tree);
  if (!steps) return fail(steps.error());
  // Filled completely before any entry is made, since a file's sidecar is looked up in the same
  // map and may come later in the tree. Files at the top get their bare name as key, like those on
  // disk.
  std::unordered_map<std::string, Hash> blobs;
  for (const auto& s : *steps)
    if (!s.dir) blobs[s.relDir.empty() || s.relDir == "." ? s.name : s.relDir + "/" + s.name] = s.hash;
  const bool single = meta.PathKind == kKindFile;
  for (const auto& [key, blob] : blobs) {
    DiffEntry e;
    e.hash = blob;
    // The entry for `ch/1.md` takes the blob of `ch/.1.md/encoding.json` if the version has one.
    if (auto it = blobs.find(companionSidecarPath(key)); it != blobs.end()) e.sidecar = it->second;
    // For a single-file version the compared path is already the document; appending the key would
    // give `book/1.md/1.md`.
    e.working = single ? path : path + "/" + key;
    out.entries.emplace(key, std::move(e));
  }
  // Has to come before the next line, which moves `meta` away.
  out.rules = rulesOfVersion(meta, path);
  out.meta = std::move(meta);
  return out;
}

Result<DiffResult> HistoryLayer::Diff(std::string_view pathIn, std::string_view fromIn, std::string_view toIn,
                                 const Context& ctx) {
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return fail(cleaned.error());
  const std::string path = *cleaned;
  const std::string from = trimSpace(fromIn), to = trimSpace(toIn);
  if (from.empty() || to.empty()) return fail(Error("both sides of a comparison are needed"));

  // Declared outside the block so that the lock outlives it and covers building both sides as well
  // as reading their texts.
  library::Release held;
  // Two stored versions need no lock, because commits and blobs do not change once written.
  if (from == kDiskSide || to == kDiskSide) {
    auto lock = pathLocks()->LockManyCtx(ctx.withTimeout(kComparePathLockWait), {path});
    if (!lock) return fail(lock.error().rewrap("the path " + quote(path) + " is busy: " + lock.error().message()));
    held = std::move(*lock);
  }
  auto repo = Repository();
  // `repo` may be null here, since files on disk can be listed and compared without a store.
  auto first = diffSide(path, from, repo.get());
  if (!first) return fail(first.error());
  auto second = diffSide(path, to, repo.get());
  if (!second) return fail(second.error());
  // Releases the path as soon as the last text is read; matching lines can take long and no longer
  // touches the working copy.
  auto outcome = compare(root_, path, repo.get(), *first, *second, [&] { held.release(); });
  if (!outcome) return fail(outcome.error());

  DiffResult r;
  r.path = path;
  r.from = from;
  r.to = to;
  r.files = std::move(outcome->files);
  // Counts each listed file, including those the budget did not let through to reading.
  r.filesChanged = static_cast<int>(r.files.size());
  for (const auto& f : r.files) {
    r.added += f.added;
    r.deleted += f.deleted;
  }
  r.tooLargeFile = outcome->tooLargeFile;
  r.truncated = outcome->truncated;
  return r;
}

}  // namespace quorvel::versions
