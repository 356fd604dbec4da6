/*
 * Lists versions by walking commit graphs, for one path, for one file inside a watched folder, or
 * across all watched paths. Each listing finds the branch head, lets walkHistory visit the
 * commits, turns them into rows, sorts these newest first, cuts out a page and only then adds the
 * details that cost more, such as upload status and metadata. ListVersions and AllVersions also
 * pass their failures through explainDamage, which checks the pack indexes when an object is
 * missing and names the damaged one.
 */
#include "internal/versions/store/history.h"

#include <git2.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/layer.h"
#include "internal/versions/store/trailers.h"

namespace quorvel::versions {

OrderedJson sourceToJSON(const Source& s) {
  OrderedJson j = OrderedJson::object();
  j["path"] = s.Path;
  j["ref"] = s.Ref;
  j["kind"] = s.Kind;
  j["title"] = s.Title;
  j["head"] = s.Head;
  j["time"] = formatTimeOffset(s.Time, s.OffsetMinutes);
  return j;
}

OrderedJson fileVersionToJSON(const FileVersion& f) {
  OrderedJson j = OrderedJson::object();
  j["path"] = f.Path;
  j["hash"] = f.Hash;
  j["title"] = f.Title;
  j["kind"] = f.Kind;
  j["time"] = formatTimeOffset(f.Time, f.OffsetMinutes);
  j["source"] = f.Source;
  j["sourceRef"] = f.SourceRef;
  j["changed"] = f.Changed;
  j["present"] = f.Present;
  j["restorable"] = f.Restorable;
  j["upload"] = uploadStatusToJSON(f.Upload);
  j["pinned"] = f.Pinned;
  if (f.Words != 0) j["words"] = f.Words;
  if (!f.Blob.empty()) j["blob"] = f.Blob;
  return j;
}

OrderedJson timelineToJSON(const TimelinePage& t) {
  OrderedJson j = OrderedJson::object();
  j["rows"] = OrderedJson::array();
  for (const auto& r : t.rows) j["rows"].push_back(fileVersionToJSON(r));
  j["truncated"] = t.truncated;
  j["total"] = t.total;
  return j;
}

Status walkHistory(GitRepo& repo, const Hash& head, const std::function<bool(const CommitInfo&)>& visit) {
  // Pre-order depth-first walk: the first parent's line is followed to its
  // end before a second parent is entered.
  HashUSet seen;
  std::vector<Hash> stack{head};
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    // A commit can be on the stack twice, pushed by two children before it was visited, so it is
    // checked again when popped.
    if (!seen.insert(h).second) continue;
    auto c = loadCommit(repo, h);
    if (!c) return fail(c.error());
    // Stopping early counts as success. A visitor that stops because of a failure has to carry it
    // out itself, as sourceRows does.
    if (!visit(*c)) return {};
    // Pushed in reverse so that the first parent ends on top: for a merge with parents {A, B}, B
    // is pushed, then A, and A is visited next.
    for (auto it = c->parents.rbegin(); it != c->parents.rend(); ++it)
      if (!seen.count(*it)) stack.push_back(*it);
  }
  return {};
}

namespace {

TimePoint historyTime(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Stable, so commits of the same second keep the walk's order, in which a commit comes after the
// one it was reached from.
void historySortNewest(std::vector<Version>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Version& a, const Version& b) { return a.Time > b.Time; });
}

git_oid historyOid(const Hash& h) {
  git_oid o;
  std::memcpy(o.id, h.bytes.data(), 20);
  return o;
}

// Lowers by Unicode rules and not byte by byte, so a search also finds Cyrillic titles whatever
// their case.
std::string historyLower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A listed folder version whose names this library's disk cannot all hold
// is not restorable here.
void markNameClashes(GitRepo& repo, const std::string& root, std::vector<Version>& versions) {
  for (auto& v : versions) {
    if (!v.Restorable) continue;
    auto h = Hash::fromHex(v.Hash);
    // Whatever cannot be read here only skips the check: the row keeps its state and the listing
    // goes on.
    if (!h) continue;
    auto c = loadCommit(repo, *h);
    if (!c) continue;
    auto md = commitMetadata(c->message);
    // Only folder versions are checked, as a version of a single file has no second name to clash
    // with.
    if (!md || md->PathKind != kKindDir) continue;
    markNameClash(repo, root, v, c->tree);
  }
}

}  // namespace

// A commit counts as external until its metadata proves otherwise.
Version versionFromCommit(const CommitInfo& c, const std::string& path) {
  Version v;
  v.Path = path;
  v.Hash = c.hash.hex();
  v.Title = ExternalTitle(c.message);
  v.Kind = std::string(kKindExternal);
  v.Time = historyTime(c.time);
  v.OffsetMinutes = c.offsetMinutes;
  auto md = commitMetadata(c.message);
  // The path must match as well as the kinds: a commit whose metadata names "novel" stays external
  // and not restorable when it is reached through the branch of "essays".
  if (md && md->Path == path && validKind(md->Kind) && validPathKind(md->PathKind)) {
    v.Title = md->Title;
    v.Kind = md->Kind;
    v.Restorable = true;
  }
  return v;
}

// Gives the full ref name, or an empty string for a path that cannot name a branch.
std::string mustRefOrEmpty(std::string_view path) {
  auto b = refName(path);
  return b ? std::string(kBranchRefPrefix) + *b : std::string();
}

// Unlike readRef, this follows symbolic refs to the commit, and a ref that does not exist is a
// failure.
Result<Hash> resolveRef(GitRepo& repo, const std::string& name) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_oid oid;
  int rc = git_reference_name_to_id(&oid, handle->get(), name.c_str());
  if (rc != 0) return fail(gitError(rc));
  Hash h;
  std::memcpy(h.bytes.data(), oid.id, 20);
  return h;
}

// Equal paths give the last component: "books/novel" within itself is "novel", "/" stays "/" and
// an empty path becomes ".". A path further down gives the rest: "novel/ch1.md" within "novel" is
// "ch1.md".
Result<std::string> relWithin(std::string_view base, std::string_view path) {
  if (base == path) {
    if (path.empty()) return std::string(".");
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return std::string("/");
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  // The slash has to follow the base directly, or "novel2/a.md" would pass as lying inside
  // "novel".
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/')
    return std::string(path.substr(base.size() + 1));
  return fail(Error(kNotInside).rewrap(quote(path) + " is not inside " + quote(base)));
}

// The hash of the file at `rel`, or nothing when the tree cannot be read, the name is absent or it
// names a folder.
std::optional<std::string> blobInTree(GitRepo& repo, const Hash& tree, std::string_view rel) {
  auto handle = repo.borrow();
  if (!handle) return std::nullopt;
  git_oid oid = historyOid(tree);
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, handle->get(), &oid) != 0) return std::nullopt;
  git_tree_entry* e = nullptr;
  std::optional<std::string> out;
  if (git_tree_entry_bypath(&e, t, std::string(rel).c_str()) == 0) {
    if (git_tree_entry_type(e) != GIT_OBJECT_TREE) {
      Hash h;
      std::memcpy(h.bytes.data(), git_tree_entry_id(e)->id, 20);
      out = h.hex();
    }
    git_tree_entry_free(e);
  }
  git_tree_free(t);
  return out;
}

// Compares the file's state in a commit with each parent and stops at the first that differs. A
// merge therefore counts as a change when the file differs from just one of its parents.
Result<bool> fileChangedIn(GitRepo& repo, const CommitInfo& c, std::string_view rel, const std::string& blob,
                           bool present) {
  // The first commit has nothing before it, so the file changed there exactly when it is present.
  if (c.parents.empty()) return present;
  for (const auto& p : c.parents) {
    auto pc = loadCommit(repo, p);
    if (!pc) return fail(pc.error());
    auto pb = blobInTree(repo, pc->tree, rel);
    // Presence and hash are both compared, so that a file appearing or vanishing counts as well as
    // new content.
    if (pb.has_value() != present || pb.value_or("") != blob) return true;
  }
  return false;
}

// Merges rows of different sources that show the same content at the same time. If "a" and "b"
// both have blob X at one moment, the first row stays and the second is dropped. Two such rows of
// one source are separate saves, and both stay.
std::vector<FileVersion> collapseSharedSaves(std::vector<FileVersion> rows) {
  struct Kept {
    size_t index;
    std::string source;
  };
  std::map<std::string, Kept> first;
  std::vector<FileVersion> out;
  for (auto& r : rows) {
    // Rows without the file share the word "absent" in place of a hash, so they merge by time
    // alone.
    std::string key = (r.Present ? r.Blob : std::string("absent")) + "@" + formatTimeUTC(r.Time);
    auto it = first.find(key);
    if (it == first.end()) {
      // The index and the source are noted before the row is moved into `out`; after the move
      // r.Source could no longer be relied on.
      first[key] = {out.size(), r.Source};
      out.push_back(std::move(r));
    } else if (it->second.source == r.Source) {
      out.push_back(std::move(r));
    } else if (r.Changed) {
      // The dropped row hands its change mark to the kept one; otherwise a list of changes only
      // would lose that save.
      out[it->second.index].Changed = true;
    }
  }
  return out;
}

// ---- damage ---------------------------------------------------------------

namespace {

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// True when the index `idx` can serve its pack `pack` as git reads it: the
// version 2 header, rising counts, the size its counts call for and the
// pack's own checksum at its end. An index that fails any of these is
// passed over by the object database without a word, and every object
// only its pack holds then reads as missing.
// The last 20 bytes of `pack` (its checksum), or nothing.
std::optional<std::string> packChecksum(const std::string& pack) {
  int fd = ::open(pack.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string sum(20, '\0');
  struct stat st {};
  // A pack shorter than 20 bytes cannot hold a checksum, and a short read counts as a failure too.
  const bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 20 &&
                  ::pread(fd, sum.data(), sum.size(), st.st_size - 20) == static_cast<ssize_t>(sum.size());
  ::close(fd);
  if (!ok) return std::nullopt;
  return sum;
}

bool packIndexWhole(const std::string& idx, const std::string& pack) {
  auto data = readFile(idx);
  auto sum = packChecksum(pack);
  // A missing index, or a pack whose checksum cannot be read, counts as not whole.
  if (!data || !sum) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data->data());
  const size_t size = data->size();
  constexpr size_t kHeader = 8, kFanout = 256 * 4, kTrailer = 40;
  // This size is the smallest possible index, one for no objects: 8 + 1024 + 40 = 1072 bytes.
  // Checking it first keeps the reads of the header and the counts inside the data.
  if (size < kHeader + kFanout + kTrailer || std::memcmp(p, "\377tOc", 4) != 0 || bigEndian32(p + 4) != 2)
    return false;
  uint32_t previous = 0;
  for (size_t i = 0; i < 256; ++i) {
    const uint32_t n = bigEndian32(p + kHeader + 4 * i);
    // Entry i counts the objects whose hash begins with a byte up to i, so the counts can never
    // fall, and the last one is the total.
    if (n < previous) return false;
    previous = n;
  }
  const size_t objects = previous;
  // Each object takes 20 bytes of name, 4 of checksum and 4 of offset. Three objects need 8 + 1024
  // + 84 + 40 = 1156 bytes; anything beyond that must be whole 8-byte offsets.
  const size_t fixed = kHeader + kFanout + objects * (20 + 4 + 4) + kTrailer;
  if (size < fixed || (size - fixed) % 8 != 0) return false;
  size_t large = 0;
  // The 4-byte offsets follow all names and checksums, for three objects at byte 1032 + 72 = 1104.
  // The size check above has made sure that they lie within the data.
  const unsigned char* offsets = p + kHeader + kFanout + objects * (20 + 4);
  for (size_t i = 0; i < objects; ++i)
    if (offsets[4 * i] & 0x80) ++large;
  // A set top bit marks an offset kept in the 8-byte table, so one such entry among three objects
  // calls for exactly 1164 bytes.
  if (size != fixed + large * 8) return false;
  // The trailer starts with the pack's checksum, which ties this index to this very pack.
  return std::memcmp(p + size - kTrailer, sum->data(), 20) == 0;
}

}  // namespace

// Starts from the packs and not from the indexes, so that a pack whose .idx is gone is reported
// too. The names returned are relative to the store folder.
std::vector<std::string> damagedPackIndexes(const std::string& storeDir) {
  std::vector<std::string> out;
  const std::string dir = storeDir + "/objects/pack";
  auto names = sortedDirNames(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    if (!n.ends_with(".pack")) continue;
    const std::string base = n.substr(0, n.size() - 5);
    if (!packIndexWhole(dir + "/" + base + ".idx", dir + "/" + n)) out.push_back("objects/pack/" + base + ".idx");
  }
  return out;
}

// Only a missing object is looked into, since reading every index is costly; other errors pass
// unchanged, and so does a missing object when all indexes are whole. If several are damaged, the
// first one is named.
Error StoreLayer::explainDamage(const Error& err) {
  if (!err.is(kObjectMissing)) return err;
  auto damaged = damagedPackIndexes(storeDir());
  if (damaged.empty()) return err;
  const std::string name = ".git/" + damaged.front();
  Error named = pathFailure(kStoreDamaged, name);
  named = named.rewrap(named.message() + " (" + err.message() + ")");
  const std::string notice = storeDamagedNotice(name);
  // The indexes were read before the lock was taken; mu_ is held only for the notices.
  std::unique_lock lk(mu_);
  // The same damage shows up again with every listing, so a file is noted and logged once.
  if (std::find(notices_.begin(), notices_.end(), notice) == notices_.end()) {
    notices_.push_back(notice);
    log::printf("Версии: индекс архива версий {} повреждён, и версии из этого архива недоступны: {}", name,
                err.message());
  }
  return named;
}

// The text depends on the file name alone, which lets explainDamage recognise a notice it has
// already given.
std::string storeDamagedNotice(std::string_view file) {
  return fmt::format(
      "Хранилище версий повреждено: файл {} не читается, и версии из этого архива сейчас недоступны. Не удаляйте "
      "папку .git: восстановите её из резервной копии или обратитесь за помощью, подробности в app.log.",
      file);
}

// ---- listings -------------------------------------------------------------

Result<std::vector<Version>> StoreLayer::ListVersions(std::string_view pathIn, int page, int size) {
  // Run as a lambda so that a failure from any step leaves through the one explainDamage call
  // below.
  auto listed = [&]() -> Result<std::vector<Version>> {
    auto cleaned = cleanLibraryPath(pathIn);
    if (!cleaned) return fail(cleaned.error());
    std::string path = *cleaned;
    auto repo = Repository();
    if (!repo) return std::vector<Version>{};
    auto sources = Sources(path);
    if (!sources) return fail(sources.error());
    // A path inside a watched folder lists the folder's versions: for "novel/ch1.md" these are the
    // versions of "novel".
    if (!sources->empty()) path = sources->front().Path;
    auto head = headOf(*repo, path);
    if (!head) return fail(head.error());
    if (!*head) return std::vector<Version>{};
    std::vector<Version> all;
    auto walked = walkHistory(*repo, (*head)->hash, [&](const CommitInfo& c) {
      all.push_back(versionFromCommit(c, path));
      return true;
    });
    if (!walked) return fail(walked.error());
    historySortNewest(all);
    // Cut before the details are added: the clash check loads a commit and a tree per row, which
    // is paid only for the rows shown.
    auto out = pageOf(std::move(all), page, size);
    markNameClashes(*repo, root_, out);
    attachUploadStatus(repo.get(), out);
    attachMeta(out);
    return out;
  }();
  if (!listed) return fail(explainDamage(listed.error()));
  return listed;
}

// Finds the watched top-level folder whose history covers the path, which may be the folder
// itself. The result holds one source at most, because the loop returns at the first match that
// has a branch.
Result<std::vector<Source>> StoreLayer::Sources(std::string_view pathIn) {
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return fail(cleaned.error());
  const std::string& path = *cleaned;
  auto repo = Repository();
  if (!repo) return std::vector<Source>{};
  auto watched = Watched();
  if (!watched) return fail(watched.error());
  for (const auto& e : *watched) {
    if (e.Kind != kKindDir || e.Path.find('/') != std::string::npos) continue;
    if (!(path == e.Path || (path.starts_with(e.Path) && path.size() > e.Path.size() && path[e.Path.size()] == '/')))
      continue;
    Rules rules = e.Rules;
    rules.Path = e.Path;
    // An excluded file is not part of the folder's trees, so the folder is no source for it.
    if (rules.IsExcluded(path)) continue;
    auto head = headOf(*repo, e.Path);
    if (!head) return fail(head.error());
    if (!*head) continue;
    const CommitInfo& c = **head;
    Source s;
    s.Path = e.Path;
    s.Ref = mustRefOrEmpty(e.Path);
    s.Kind = e.Kind;
    if (auto md = commitMetadata(c.message)) s.Title = md->Title;
    s.Head = c.hash.hex();
    s.Time = historyTime(c.time);
    s.OffsetMinutes = c.offsetMinutes;
    return std::vector<Source>{s};
  }
  return std::vector<Source>{};
}

// Gives one row per commit of the source, including commits in which the file is absent or
// unchanged; FileTimeline filters later. The flag tells that the history was cut at
// kTimelineLimit.
Result<std::pair<std::vector<FileVersion>, bool>> StoreLayer::sourceRows(GitRepo& repo, const std::string& rel,
                                                                      const std::string& file, const Source& src) {
  std::pair<std::vector<FileVersion>, bool> out{{}, false};
  auto head = headOf(repo, src.Path);
  if (!head) return fail(head.error());
  if (!*head) return out;
  int taken = 0;
  std::optional<Error> failure;
  auto walked = walkHistory(repo, (*head)->hash, [&](const CommitInfo& c) {
    // Tested on entering the next commit, so a history of exactly kTimelineLimit commits is not
    // marked as cut.
    if (taken >= kTimelineLimit) {
      out.second = true;
      return false;
    }
    ++taken;
    auto blob = blobInTree(repo, c.tree, rel);
    // The folder's path is passed, not the file's, because that is what the commit's metadata
    // records.
    Version v = versionFromCommit(c, src.Path);
    auto changed = fileChangedIn(repo, c, rel, blob.value_or(""), blob.has_value());
    if (!changed) {
      // The visitor can only say stop, and walkHistory then reports success, so the error is kept
      // aside and checked after the walk.
      failure = changed.error();
      return false;
    }
    FileVersion r;
    r.Path = file;
    r.Hash = v.Hash;
    r.Title = v.Title;
    r.Kind = v.Kind;
    r.Time = v.Time;
    r.OffsetMinutes = v.OffsetMinutes;
    r.Source = src.Path;
    r.SourceRef = src.Ref;
    r.Changed = *changed;
    r.Present = blob.has_value();
    r.Restorable = v.Restorable;
    r.Blob = blob.value_or("");
    out.first.push_back(std::move(r));
    return true;
  });
  if (!walked) return fail(walked.error());
  if (failure) return fail(*failure);
  return out;
}

Result<std::pair<std::vector<FileVersion>, bool>> StoreLayer::fileRows(std::string_view fileIn, std::string_view source) {
  auto cleaned = cleanLibraryPath(fileIn);
  if (!cleaned) return fail(cleaned.error());
  const std::string& file = *cleaned;
  auto sources = Sources(file);
  if (!sources) return fail(sources.error());
  std::pair<std::vector<FileVersion>, bool> out{{}, false};
  auto repo = Repository();
  if (!repo) return out;
  for (const auto& src : *sources) {
    // An empty `source` accepts every source; otherwise the path has to match exactly.
    if (!source.empty() && source != src.Path) continue;
    auto rel = relWithin(src.Path, file);
    if (!rel) continue;
    auto rows = sourceRows(*repo, *rel, file, src);
    if (!rows) return fail(rows.error());
    for (auto& r : rows->first) out.first.push_back(std::move(r));
    out.second = out.second || rows->second;
  }
  // Sorted before collapsing, because collapseSharedSaves keeps the first row it meets; equal
  // times keep the order of the sources.
  std::stable_sort(out.first.begin(), out.first.end(),
                   [](const FileVersion& a, const FileVersion& b) { return a.Time > b.Time; });
  out.first = collapseSharedSaves(std::move(out.first));
  return out;
}

Result<TimelinePage> StoreLayer::FileTimeline(std::string_view file, std::string_view source, bool changedOnly,
                                           int page, int size) {
  auto rows = fileRows(file, source);
  if (!rows) return fail(rows.error());
  std::vector<FileVersion> all = std::move(rows->first);
  // Filters after the collapse, when kept rows have already taken over the change marks of dropped
  // ones.
  if (changedOnly) std::erase_if(all, [](const FileVersion& r) { return !r.Changed; });
  TimelinePage out;
  // Counts what is left after the filter, so that page numbers fit the rows the caller can reach.
  out.total = static_cast<int>(all.size());
  out.truncated = rows->second;
  out.rows = pageOf(std::move(all), page, size);
  // The repository may be absent here; fileRows has then returned no rows.
  attachFileUploadStatus(Repository().get(), out.rows);
  attachFileMeta(out.rows);
  return out;
}

Result<VersionPage> StoreLayer::AllVersions(std::string_view filterIn, std::string_view queryIn, bool localOnly, int page,
                                         int size) {
  auto listed = [&]() -> Result<VersionPage> {
    auto watched = Watched();
    if (!watched) return fail(watched.error());
    auto repo = Repository();
    VersionPage out;
    if (!repo) return out;
    std::string filter = trimSpace(filterIn);
    std::string query = historyLower(trimSpace(queryIn));
    UploadLookup upload;
    // Left empty unless only local versions are wanted; the walk below tests it to decide whether
    // to filter.
    if (localOnly) upload = uploadLookup(*repo);
    std::vector<Version> all;
    for (const auto& e : *watched) {
      if (!filter.empty() && filter != e.Path) continue;
      auto head = headOf(*repo, e.Path);
      if (!head) return fail(head.error());
      if (!*head) continue;
      auto walked = walkHistory(*repo, (*head)->hash, [&](const CommitInfo& c) {
        Version v = versionFromCommit(c, e.Path);
        // Returning true skips the row but goes on walking; false would end the history of this
        // path.
        if (!query.empty() && historyLower(v.Title).find(query) == std::string::npos) return true;
        if (upload) {
          v.Upload = upload(e.Path, c.hash);
          // One server holding the version is enough to leave it out. This has to happen during
          // the walk, so that the total and the pages count local versions only.
          if (!v.Upload.Uploaded.empty()) return true;
        }
        all.push_back(std::move(v));
        return true;
      });
      if (!walked) return fail(walked.error());
    }
    historySortNewest(all);
    out.total = static_cast<int>(all.size());
    out.versions = pageOf(std::move(all), page, size);
    markNameClashes(*repo, root_, out.versions);
    // With localOnly the rows were given their upload status during the walk.
    if (!localOnly) attachUploadStatus(repo.get(), out.versions);
    attachMeta(out.versions);
    return out;
  }();
  if (!listed) return fail(explainDamage(listed.error()));
  return listed;
}

void StoreLayer::attachMeta(std::vector<Version>& versions) {
  if (versions.empty()) return;
  // One snapshot serves the whole page, so all its rows show the same state of the metadata.
  auto meta = metaSnapshot();
  for (auto& v : versions) {
    auto it = meta.find(v.Hash);
    // A version without a record keeps its defaults: not pinned, and no word count.
    if (it == meta.end()) continue;
    v.Pinned = it->second.pinned;
    v.Words = it->second.words;
  }
}

void StoreLayer::attachFileMeta(std::vector<FileVersion>& rows) {
  if (rows.empty()) return;
  auto meta = metaSnapshot();
  for (auto& r : rows) {
    auto it = meta.find(r.Hash);
    if (it == meta.end()) continue;
    r.Pinned = it->second.pinned;
    r.Words = it->second.words;
  }
}

}  // namespace quorvel::versions
