/*
 * Compares one library file between two sides and gives its status, blob ids, line counts and
 * hunks. FileDiff cleans the path, locks it when a side is the working copy, and has fileSide
 * describe both sides: present or not, blob id, size, and a reader that produces the text later.
 * Text is read once the ids differ and the sizes pass the limit, so equal or oversized files are
 * never decoded. relSourceOf picks the watched path whose exclusion rules govern the working copy.
 */
#include "internal/versions/history/filecompare.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/versions/errors.h"
#include "internal/versions/store/history.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/status.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

OrderedJson fileDiffResultToJSON(const FileDiffResult& r) {
  OrderedJson j = diffFileToJSON(r);
  if (r.truncated) j["truncated"] = true;
  return j;
}

namespace {

bool namesWorkingCopy(std::string_view source) { return source.empty() || source == kDiskSide; }

}  // namespace

// Depth is the number of slashes, so for books/novel/ch1.html the entry books/novel (1) beats
// books (0); bestDepth starts at -1 so that an entry without a slash can win.
Result<std::string> HistoryLayer::relSourceOf(const std::string& file) {
  auto watched = Watched();
  if (!watched) return fail(watched.error());
  const WatchEntry* best = nullptr;
  long bestDepth = -1;
  for (const auto& e : *watched) {
    // The slash after the prefix keeps books/no from holding books/novel/ch1.html.
    const bool holds = e.Path == file || (file.size() > e.Path.size() && file.starts_with(e.Path) &&
                                          file[e.Path.size()] == '/');
    if (!holds) continue;
    const long depth = std::count(e.Path.begin(), e.Path.end(), '/');
    if (depth > bestDepth) {
      best = &e;
      bestDepth = depth;
    }
  }
  return best ? best->Path : file;
}

// A missing or excluded file is a success with present false; its reader is then unset and must
// not be called. Failures are kept for paths, versions and files that cannot be read.
Result<FileSide> HistoryLayer::fileSide(const std::string& file, std::string_view source, std::string_view hash,
                                   std::string_view sideName, GitRepo* repo) {
  FileSide side;
  if (namesWorkingCopy(source)) {
    side.path = file;
    auto governing = relSourceOf(file);
    if (!governing) return fail(governing.error());
    auto rules = effectiveRules(repo, *governing, RulesLookup::compare);
    if (!rules) return fail(rules.error());
    if (rules->IsExcluded(file)) return side;
    auto abs = library::ResolveLibraryPath(root_, file);
    if (!abs) return fail(abs.error());
    // lstat does not follow a link, so a link is seen as one and counts as absent below.
    struct stat st {};
    if (::lstat(abs->c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return side;
      return fail(sysError(errno, "lstat " + *abs));
    }
    if (!S_ISREG(st.st_mode)) return side;  // a folder, a link or something else
    auto f = library::OpenRead(root_, file);
    if (!f) return fail(f.error());
    auto h = hashOpenFile(f->get(), *abs);
    if (!h) return fail(h.error());
    side.present = true;
    side.entry.hash = *h;
    side.entry.abs = *abs;
    side.entry.size = st.st_size;
    side.entry.working = file;
    // The entry is captured by value, so the reader can outlive this FileSide, but the layer must
    // outlive the reader.
    side.reader = [this, entry = side.entry] { return readSide(root_, nullptr, Metadata{}, entry); };
    return side;
  }

  auto src = cleanLibraryPath(source);
  if (!src) return fail(src.error());
  auto rel = relWithin(*src, file);
  if (!rel) return fail(rel.error());
  side.path = *rel;
  if (!repo) return fail(Error(quote(*src) + " has no versions yet"));
  if (hash.size() != 40 || !Hash::fromHex(hash)) return fail(Error(quote(hash) + " is not a version of " + quote(*src)));
  auto version = versionOf(repo, *src, hash);
  if (!version)
    return fail(version.error().rewrap(std::string(sideName) + " side of the comparison: " + version.error().message()));
  auto& [commit, meta] = *version;
  // An unreadable tree has to fail here, because a failed lookup further down is taken as the file
  // being absent.
  if (auto tree = readTree(*repo, commit.tree); !tree) return fail(tree.error());
  // The rules recorded with the version decide here, not those of the working copy.
  Rules rules = rulesOfVersion(meta, *src);
  if (rules.IsExcluded(file)) return side;
  auto blob = blobInTree(*repo, commit.tree, *rel);
  if (!blob) return side;
  side.present = true;
  side.entry.hash = *Hash::fromHex(*blob);
  if (auto s = fillSize(repo, side.entry); !s) return fail(s.error());
  if (auto sidecar = blobInTree(*repo, commit.tree, companionSidecarPath(*rel)))
    side.entry.sidecar = *Hash::fromHex(*sidecar);
  side.entry.working = file;
  // The reader keeps the repository it was given alive.
  auto keep = repo->shared_from_this();
  side.reader = [this, keep, meta = meta, entry = side.entry] { return readSide(root_, keep.get(), meta, entry); };
  return side;
}

Result<FileDiffResult> HistoryLayer::FileDiff(std::string_view fileIn, std::string_view fromSource,
                                         std::string_view fromHash, std::string_view toSource,
                                         std::string_view toHash, const Context& ctx) {
  auto cleaned = cleanLibraryPath(fileIn);
  if (!cleaned) return fail(cleaned.error());
  const std::string file = *cleaned;

  library::Release held;
  if (namesWorkingCopy(fromSource) || namesWorkingCopy(toSource)) {
    // The lock spans both the hashing and the later read, so a writer that takes the same lock
    // cannot change the file between them.
    auto lock = pathLocks()->LockManyCtx(ctx.withTimeout(kComparePathLockWait), {file});
    if (!lock) return fail(lock.error().rewrap("the file " + quote(file) + " is busy: " + lock.error().message()));
    held = std::move(*lock);
  }
  auto repo = Repository();
  auto first = fileSide(file, fromSource, fromHash, "from", repo.get());
  if (!first) return fail(first.error());
  auto second = fileSide(file, toSource, toHash, "to", repo.get());
  if (!second) return fail(second.error());
  // From here on at least one side is present, which the status below relies on: with neither, it
  // would read as added.
  if (!first->present && !second->present) return fail(Error("the file " + quote(file) + " is in neither version"));

  FileDiffResult r;
  r.path = first->path;
  r.status = std::string(first->present && second->present ? kChangeModified
                         : first->present                   ? kChangeDeleted
                                                            : kChangeAdded);
  if (first->present) r.oldHash = first->entry.hash.hex();
  if (second->present) r.newHash = second->entry.hash.hex();
  // Equal ids end the comparison before a reader runs: status modified, zero counts and no hunks.
  if (first->present && second->present && first->entry.hash == second->entry.hash) return r;

  DiffContent content;
  // An absent side counts as 0 bytes and its text stays empty, so a new three-line file gives 3
  // added and 0 deleted.
  if (!fileTooLarge(first->present ? first->entry.size : 0, second->present ? second->entry.size : 0, content)) {
    std::string oldText, newText;
    if (first->present) {
      auto t = first->reader();
      if (!t) return fail(t.error());
      oldText = std::move(*t);
    }
    if (second->present) {
      auto t = second->reader();
      if (!t) return fail(t.error());
      newText = std::move(*t);
    }
    held.release();  // the lines are matched without holding the file
    content = fileContent(oldText, newText, r.truncated);
  }
  takeContent(r, std::move(content));
  return r;
}

}  // namespace quorvel::versions
