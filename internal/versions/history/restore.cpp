// Restore and discard of a whole versioned path, and the versions around
// them: the safety version saved from the working files before they are
// overwritten, and the version that records the result.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/library/paths.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

constexpr auto kRestorePathLockWait = std::chrono::seconds(30);

// Flushes the folders that hold a ref, so that the ref's new name survives
// a power cut as well as its bytes.
void syncRefFolders(const std::string& storeDir, const std::string& ref) {
  std::string dir = storeDir + "/" + ref;
  while (true) {
    auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash <= storeDir.size()) break;
    dir.resize(slash);
    (void)syncDir(dir);
  }
}

// `tree` with the file at `key` ("/"-separated) set to `blob`; the folders
// on the way are made when missing, and whatever stood under a name of the
// way is replaced.
Result<Hash> withFileInTree(GitRepo& repo, ObjectSink& sink, const Hash& tree, std::string_view key,
                            const Hash& blob) {
  std::vector<TreeEntry> entries;
  if (tree != emptyTreeHash()) {
    auto read = readTree(repo, tree);
    if (!read) return fail(read.error());
    entries = std::move(*read);
  }
  const auto slash = key.find('/');
  const std::string name(key.substr(0, slash));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) { return e.name == name; });
  TreeEntry entry{0100644, name, blob};
  if (slash != std::string_view::npos) {
    const Hash& below = it != entries.end() && it->mode == 040000 ? it->hash : emptyTreeHash();
    auto sub = withFileInTree(repo, sink, below, key.substr(slash + 1), blob);
    if (!sub) return fail(sub.error());
    entry = TreeEntry{040000, name, *sub};
  }
  if (it != entries.end())
    *it = std::move(entry);
  else
    entries.push_back(std::move(entry));
  return sink.store(repo, ObjectType::Tree, bytesEncoder(encodeTree(std::move(entries))));
}

// The check a restore or a discard makes right before it replaces or deletes
// a working file. The safety version saved first holds what the writer had;
// but another program (an editor, a sync client) may write into the book
// while the files are being put in place, and such a save would otherwise be
// overwritten while no version holds it. No status proves that a file still
// holds the bytes the safety version read: a write through a shared memory
// mapping moves no time stamp. So the file's bytes are read each time, and a
// file that holds neither what the safety version recorded nor what is to
// be written is stored first, in a version like the safety version. The
// journal then names that version, so a rollback brings it back whole.
class BeforeReplace {
 public:
  BeforeReplace(HistoryLayer& svc, GitRepo& repo, std::string path, Hash safety, TreeMap recorded,
                OperationJournal& journal, std::string_view journalKind)
      : svc_(svc),
        repo_(repo),
        path_(std::move(path)),
        safety_(safety),
        recorded_(std::move(recorded)),
        journal_(journal),
        journalKind_(journalKind) {}

  // The newest safety version: the first one, or the last file stored.
  const Hash& safety() const { return safety_; }

  Result<bool> check(const std::string& key, const std::string& location, const Hash* blob) {
    auto was = recorded_.find(key);
    const Hash* kept = was == recorded_.end() ? nullptr : &was->second;
    // The file held these very bytes when the safety version read it:
    // nothing to write, and whatever it holds now stays.
    if (blob && kept && *kept == *blob) return true;
    struct stat st {};
    if (::lstat(location.c_str(), &st) != 0) {
      // Gone, or a file stands where a folder on the way should be (the
      // writer names that): no bytes here to lose.
      if (errno != ENOENT && errno != ENOTDIR) return fail(sysError(errno, "stat " + location));
      return blob == nullptr;
    }
    // A link or a folder is the writer's to refuse or to pass over.
    if (!S_ISREG(st.st_mode)) return false;
    auto now = hashFileAt(location);
    if (!now) {
      if (now.error().sysErrno() == ENOENT) return blob == nullptr;
      return fail(now.error());
    }
    if (blob && *now == *blob) return true;  // already the version's bytes
    if (kept && *now == *kept) return false;
    auto folded = svc_.foldIntoSafety(repo_, path_, safety_, key, location);
    if (!folded) return fail(folded.error());
    crashPoint("restore.folded");
    safety_ = folded->first;
    recorded_[key] = folded->second;
    journal_.safetyHash = safety_.hex();
    if (auto st = svc_.writeJournalJSON(journalKind_, operationJournalToJSON(journal_)); !st) return fail(st.error());
    // Written with the bytes just stored: the file may be replaced only if
    // they are still what it holds.
    if (blob && folded->second == *blob) return true;
    return false;
  }

 private:
  HistoryLayer& svc_;
  GitRepo& repo_;
  std::string path_;
  Hash safety_;
  TreeMap recorded_;
  OperationJournal& journal_;
  std::string_view journalKind_;
};

Error noVersionsYet(const std::string& path) {
  return Error(kNoVersionsYet).rewrap(std::string(kNoVersionsYet.text) + ": " + quote(path));
}

}  // namespace

Error revertUnrecorded(const std::string& path, const Error& cause, const Status& revert) {
  if (!revert)
    return cause.rewrap("the restore of " + quote(path) + " could not be recorded and could not be reverted: " +
                        cause.message() + " (revert: " + revert.error().message() + ")");
  return cause.rewrap("the restore of " + quote(path) + " could not be recorded, so it was reverted: " +
                      cause.message());
}

std::vector<LinkInTheWay> linksInTheWay(std::string_view kind, const std::string& location, const TreeMap& files) {
  std::vector<LinkInTheWay> out;
  for (const auto& [key, blob] : files) {
    std::string place = treeTarget(kind, location, key);
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(place, ec);
    if (!ec) out.push_back({place, target.string(), key});
  }
  return out;
}

std::vector<std::string> putBackLinks(const std::vector<LinkInTheWay>& links) {
  std::vector<std::string> lost;
  for (const auto& l : links) {
    struct stat st {};
    if (::lstat(l.place.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(l.place, ec).string() == l.target && !ec) continue;
      }
      lost.push_back(l.key);
    } else if (errno != ENOENT || ::symlink(l.target.c_str(), l.place.c_str()) != 0) {
      lost.push_back(l.key);
    }
  }
  return lost;
}

Rules rulesOfVersion(const Metadata& m, std::string_view path) {
  Rules r;
  r.Path = std::string(path);
  r.Exclude = m.Exclude;
  for (const auto& media : m.ExcludeMedia) {
    if (media == "images") r.MediaImages = true;
    if (media == "video") r.MediaVideo = true;
  }
  r.PreCarve = m.Version < 2;
  return r;
}

// ---- safety and rewind versions -------------------------------------------------

Result<Snapshot> HistoryLayer::snapshotKind(const std::string& path, std::string_view fallbackKind, std::string_view title,
                                       std::string_view kind, Rules rules, std::string_view restoredFrom,
                                       std::string_view restoredFile, const JustWritten* fresh) {
  if (auto m = library::ResolveMutationPath(root_, path); !m) return fail(m.error());
  rules.Path = path;
  if (auto st = rules.wireSafe(); !st) return fail(st.error());
  if (auto st = EnsureRepository(root_); !st) return fail(st.error());
  if (auto st = refreshRepository(); !st) return fail(st.error());
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto branch = refName(path);
  if (!branch) return fail(branch.error());
  const std::string ref = std::string(kBranchRefPrefix) + *branch;

  auto abs = library::ResolveLibraryPath(root_, path);
  if (!abs) return fail(abs.error());
  std::string shape;
  struct stat st {};
  if (::lstat(abs->c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode))
      shape = std::string(kKindFile);
    else if (S_ISDIR(st.st_mode))
      shape = std::string(kKindDir);
    else
      return fail(Error(quote(path) + " is not a file or a folder"));
  } else if (errno == ENOENT) {
    if (!validPathKind(fallbackKind)) return fail(Error(quote(path) + " is gone and no version records its shape"));
    shape = std::string(fallbackKind);
  } else {
    return fail(sysError(errno, "stat " + *abs));
  }

  ObjectSink sink(root_, std::make_shared<ObjectBatch>(storeDir()));
  auto undo = [&](Error e) -> Result<Snapshot> {
    sink.removeAll();
    return fail(std::move(e));
  };
  auto tree = treeFor(*repo, path, shape, sink, rules, StatCache::Clock::now(), nullptr, nullptr, fresh);
  if (!tree) return undo(tree.error());
  auto parent = readRef(*repo, ref);
  if (!parent) return undo(parent.error());

  Metadata m;
  m.Version = kTrailerFormat;
  m.Kind = std::string(kind);
  m.Path = path;
  m.PathKind = shape;
  m.Exclude = rules.Exclude;
  if (rules.MediaImages) m.ExcludeMedia.push_back("images");
  if (rules.MediaVideo) m.ExcludeMedia.push_back("video");
  m.RestoredFile = std::string(restoredFile);
  m.RestoredFrom = std::string(restoredFrom);
  auto message = m.encode(title);
  if (!message) return undo(message.error());
  auto readBack = parseMetadata(*message);
  if (!readBack) return undo(readBack.error());

  auto now = std::chrono::system_clock::now();
  CommitFields c;
  c.tree = *tree;
  if (*parent) c.parents.push_back(**parent);
  c.author = Signature{std::string(kCommitName), std::string(kCommitEmail),
                       static_cast<int64_t>(std::chrono::system_clock::to_time_t(now)), 0};
  c.committer = c.author;
  c.message = *message;
  auto commit = sink.store(*repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
  if (!commit) return undo(commit.error());
  // The objects are on disk before the branch names them.
  if (auto pub = sink.publish(); !pub) return undo(pub.error());
  crashPoint("snapshot.objects");

  RefWriter writer;
  {
    std::lock_guard lk(hooksMu_);
    writer = refWriter_;
  }
  auto written = writer ? writer(*repo, ref, *commit) : setRef(*repo, ref, *commit);
  if (!written) {
    // A write that reports a failure may still have landed; then the
    // objects are the branch's newest version and stay.
    auto current = readRef(*repo, ref);
    if (current && (!*current || **current != *commit)) return undo(written.error());
    return fail(written.error());
  }
  syncRefFolders(storeDir(), ref);
  return Snapshot{commit->hex(), readBack->Title, std::string(kind)};
}

std::pair<std::string, bool> HistoryLayer::watchedKindFromList(const std::string& path) {
  auto list = Watched();
  if (!list) return {"", false};
  for (const auto& e : *list)
    if (e.Path == path && validPathKind(e.Kind)) return {e.Kind, true};
  return {"", false};
}

std::pair<std::string, bool> HistoryLayer::watchedKindOf(const std::string& path) {
  if (auto list = Watched())
    for (const auto& e : *list)
      if (e.Path == path) return {e.Kind, e.Kind == kKindFile};
  struct stat st {};
  std::string abs = mustLibraryPath(root_, path);
  if (::lstat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {std::string(kKindFile), true};
  return {std::string(kKindDir), false};
}

std::string HistoryLayer::safetyKind(GitRepo& repo, const std::string& path) {
  if (auto [kind, found] = watchedKindFromList(path); found) return kind;
  if (auto head = headOf(repo, path); head && *head)
    if (auto m = commitMetadata((*head)->message); m && validPathKind(m->PathKind)) return m->PathKind;
  return std::string(kKindDir);
}

Result<std::string> HistoryLayer::commitSafety(GitRepo& repo, const std::string& path, std::string_view kind,
                                          std::string_view title) {
  Rules rules;
  rules.Path = path;
  if (auto r = effectiveRules(&repo, path, RulesLookup::restore)) rules = *r;
  auto snap = snapshotKind(path, safetyKind(repo, path), title, kind, rules, "", "");
  if (!snap) return fail(snap.error());
  return snap->hash;
}

Result<std::pair<Hash, Hash>> HistoryLayer::foldIntoSafety(GitRepo& repo, const std::string& path, const Hash& safety,
                                                           const std::string& key, const std::string& location) {
  auto base = loadCommit(repo, safety);
  if (!base) return fail(base.error());
  auto branch = refName(path);
  if (!branch) return fail(branch.error());
  const std::string ref = std::string(kBranchRefPrefix) + *branch;
  ObjectSink sink(root_, std::make_shared<ObjectBatch>(storeDir()));
  auto undo = [&](Error e) -> Result<std::pair<Hash, Hash>> {
    sink.removeAll();
    return fail(std::move(e));
  };
  // A cache of its own, empty: the stat cache cannot vouch for these bytes
  // (that is why they are being stored), so they are read.
  StatCache unproven("");
  StoreHooks hooks;
  hooks.sink = &sink;
  hooks.cache = &unproven;
  auto blob = hashAndStore(path + "/" + key, location, StatCache::Clock::now(), hooks);
  if (!blob) return undo(blob.error());
  auto tree = withFileInTree(repo, sink, base->tree, key, *blob);
  if (!tree) return undo(tree.error());
  auto now = std::chrono::system_clock::now();
  CommitFields c;
  c.tree = *tree;
  c.parents.push_back(safety);
  c.author = Signature{std::string(kCommitName), std::string(kCommitEmail),
                       static_cast<int64_t>(std::chrono::system_clock::to_time_t(now)), 0};
  c.committer = c.author;
  c.message = base->message;  // the same title, kind, path and rules
  auto commit = sink.store(repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
  if (!commit) return undo(commit.error());
  if (auto pub = sink.publish(); !pub) return undo(pub.error());
  if (auto set = setRef(repo, ref, *commit); !set) {
    auto current = readRef(repo, ref);
    if (current && (!*current || **current != *commit)) return undo(set.error());
    return fail(set.error());
  }
  syncRefFolders(storeDir(), ref);
  return std::pair<Hash, Hash>{*commit, *blob};
}

Result<std::string> HistoryLayer::commitRewind(GitRepo&, const std::string& path, std::string_view kind,
                                          std::string_view title, const Rules& rules, std::string_view target,
                                          const JustWritten* written) {
  auto snap = snapshotKind(path, kKindDir, title, kind, rules, target, "", written);
  if (!snap) return fail(snap.error());
  return snap->hash;
}

Result<WorkingFiles> HistoryLayer::diskHashes(const std::string& path, const Rules& rulesIn) {
  auto abs = library::ResolveLibraryPath(root_, path);
  if (!abs) return fail(abs.error());
  Rules rules = rulesIn;
  rules.Path = path;
  Exclusion excl = rules.compile();
  auto cache = cacheFor();
  auto scanStart = StatCache::Clock::now();
  WorkingFiles out;
  bool dirty = false;
  // One file: the stat cache, else its bytes. A vanished file is left out
  // of a walk (`inWalk`), every other failure fails.
  auto hashOne = [&](const std::string& key, const std::string& lib, const std::string& fileAbs,
                     bool inWalk) -> Status {
    auto st = statFollow(fileAbs);
    if (!st) {
      if (inWalk && st.error().sysErrno() == ENOENT) return {};
      return fail(st.error());
    }
    auto [hit, cached] = cache->lookup(lib, *st, [&](const Hash& h) { return hasBlob(h); });
    Hash h = cached;
    if (!hit) {
      auto got = hashFileAt(fileAbs);
      if (!got) {
        if (inWalk && got.error().sysErrno() == ENOENT) return {};
        return fail(got.error());
      }
      h = *got;
      cache->store(lib, *st, scanStart, h);
      dirty = true;
    }
    out[key] = WorkingFile{h, fileAbs, st->size};
    return {};
  };
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return fail(sysError(errno, "stat " + *abs));
  }
  if (S_ISREG(st.st_mode)) {
    if (auto r = hashOne(lastSegment(path), path, *abs, false); !r) return fail(r.error());
  } else if (S_ISDIR(st.st_mode)) {
    auto walked = walkNames(*abs, path, excl, [&](const std::string& rel, const std::string& fileAbs) {
      return hashOne(rel, path + "/" + rel, fileAbs, true);
    });
    if (!walked) return fail(walked.error());
  }
  if (dirty) markCacheDirty();
  return out;
}

Result<bool> HistoryLayer::pathDiffers(GitRepo& repo, const std::string& path, const Hash& tree, const Rules& rulesIn) {
  Rules rules = rulesIn;
  rules.Path = path;
  auto want = treeFilesOf(repo, tree, rules);
  if (!want) return fail(want.error());
  auto listed = versions::diskFiles(root_, path, rules);
  if (!listed) return fail(listed.error());
  if (listed->size() != want->size()) return true;
  auto have = diskHashes(path, rules);
  if (!have) return fail(have.error());
  for (const auto& [key, blob] : *want) {
    auto it = have->find(key);
    if (it == have->end() || it->second.hash != blob) return true;
  }
  return false;
}

Result<bool> HistoryLayer::fileDiffers(GitRepo& repo, const std::string& path) {
  auto head = headOf(repo, path);
  if (!head) return fail(head.error());
  if (!*head) return false;
  auto rules = effectiveRules(&repo, path, RulesLookup::restore);
  if (!rules) return fail(rules.error());
  return pathDiffers(repo, path, (*head)->tree, *rules);
}

Result<std::optional<HeadVersion>> HistoryLayer::headVersion(const std::string& path, GitRepo* repo) {
  if (!repo) return std::optional<HeadVersion>{};
  auto head = headOf(*repo, path);
  if (!head) return fail(head.error());
  if (!*head) return std::optional<HeadVersion>{};
  auto m = commitMetadata((*head)->message);
  if (!m)
    return fail(m.error().rewrap("the newest version of " + quote(path) +
                                 " cannot be restored from: " + m.error().message()));
  return std::optional<HeadVersion>{HeadVersion{std::move(**head), std::move(*m)}};
}

Status HistoryLayer::restoreFromHead(GitRepo& repo, const std::string& path, const Rules& rules) {
  auto head = headVersion(path, &repo);
  if (!head) return fail(head.error());
  if (!*head) return {};
  auto files = treeMapOf(repo, (*head)->commit.tree, rules, treeLanding(root_, path));
  if (!files) return fail(files.error());
  std::string shape = validPathKind((*head)->meta.PathKind) ? (*head)->meta.PathKind : std::string(kKindDir);
  return applyTree(path, shape, *files, rules);
}

// ---- restore and discard ------------------------------------------------------------

std::pair<RestoreResult, Status> HistoryLayer::Restore(std::string_view path, std::string_view hash) {
  auto [safety, version, st] = rewind(path, hash, kKindRestore, kJournalRestore);
  return {RestoreResult{safety, version}, st};
}

std::pair<DiscardResult, Status> HistoryLayer::Discard(std::string_view path) {
  auto [safety, version, st] = rewind(path, "", kKindDiscard, kJournalRestore);
  return {DiscardResult{safety, version}, st};
}

std::tuple<std::string, std::string, Status> HistoryLayer::rewind(std::string_view pathIn, std::string_view hash,
                                                             std::string_view kind, std::string_view journalKind) {
  using Answer = std::tuple<std::string, std::string, Status>;
  auto failed = [](Error e, std::string safety = "", std::string version = "") {
    return Answer{std::move(safety), std::move(version), fail(std::move(e))};
  };
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return failed(cleaned.error());
  const std::string path = *cleaned;
  if (auto m = library::ResolveMutationPath(root_, path); !m) return failed(m.error());

  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return failed(st.error());
  auto held = pathLocks()->LockManyCtx(Context::background().withTimeout(kRestorePathLockWait), {path});
  if (!held) return failed(held.error().rewrap("the path " + quote(path) + " is busy: " + held.error().message()));

  auto repo = Repository();
  if (!repo) return failed(noVersionsYet(path));
  auto head = headVersion(path, repo.get());
  if (!head) return failed(head.error());
  if (!*head) return failed(noVersionsYet(path));

  // The target.
  HeadVersion target;
  if (hash.empty()) {
    target = **head;
  } else {
    if (!Hash::fromHex(hash))
      return failed(Error(quote(hash) + " is not a version of " + quote(path)).addKind(kBadVersionName));
    auto v = versionOf(repo.get(), path, hash);
    if (!v) return failed(v.error());
    target = std::move(*v);
  }
  const std::string targetHash = target.commit.hash.hex();
  const std::string shape = target.meta.PathKind;
  if (!validPathKind(shape))
    return failed(Error("the version " + targetHash + " of " + quote(path) + " does not say what shape it is"));

  // Rules: both the target's and the current ones, so that nothing either
  // set leaves out is written or deleted.
  Rules targetRules = rulesOfVersion(target.meta, path);
  auto current = effectiveRules(repo.get(), path, RulesLookup::restore);
  if (!current) return failed(current.error());
  Rules writeRules = current->Merge(targetRules);
  writeRules.Path = path;
  auto files = treeMapOf(*repo, target.commit.tree, writeRules, treeLanding(root_, path));
  if (!files) return failed(files.error());
  if (writeRules.PreCarve) {
    auto listed = versions::diskFiles(root_, path, writeRules);
    if (!listed) return failed(listed.error());
    std::unordered_set<std::string> names;
    for (const auto& [key, blob] : *files) names.insert(key);
    writeRules = guardLegacyCompanion(writeRules, names, *listed);
    writeRules.Path = path;
  }
  if (auto st = checkShapeForWrite(path, shape); !st) return failed(st.error());
  auto differs = pathDiffers(*repo, path, target.commit.tree, writeRules);
  if (!differs) return failed(differs.error());
  if (!*differs) return Answer{"", "", {}};

  const bool discard = kind == kKindDiscard;
  auto safety = commitSafety(*repo, path, discard ? kKindPreDiscard : kKindPreRestore,
                             discard ? "Перед отменой изменений" : "Перед восстановлением");
  if (!safety) return failed(safety.error());
  crashPoint("restore.safety");

  // What the safety version recorded of each file the write may touch.
  auto safetyCommit = loadCommit(*repo, *Hash::fromHex(*safety));
  if (!safetyCommit) return failed(safetyCommit.error(), *safety);
  auto recorded = treeFilesOf(*repo, safetyCommit->tree, writeRules);
  if (!recorded) return failed(recorded.error(), *safety);

  OperationJournal journal{std::string(journalKind), path, *safety, targetHash};
  if (auto st = writeJournalJSON(journalKind, operationJournalToJSON(journal)); !st) return failed(st.error());
  crashPoint("restore.journal");

  std::vector<LinkInTheWay> links;
  if (auto location = library::ResolveMutationPath(root_, path))
    links = linksInTheWay(shape, *location, *files);
  BeforeReplace guard(*this, *repo, path, safetyCommit->hash, std::move(*recorded), journal, journalKind);
  // What the writer puts in place, the version after it takes as written
  // instead of reading it again.
  JustWritten written;
  auto applied = applyTree(path, shape, *files, writeRules, &written,
                           [&guard](const std::string& key, const std::string& location, const Hash* blob) {
                             return guard.check(key, location, blob);
                           });
  const std::string safetyNow = guard.safety().hex();
  if (auto st = applied; !st) {
    auto reverted = recoverRestoreNow(storeDir(), journalKind);
    if (!reverted)
      return failed(st.error().rewrap("the restore of " + quote(path) +
                                      " failed and could not be reverted, so the path holds a mixture of two "
                                      "versions: " +
                                      st.error().message() + " (revert: " + reverted.error().message() + ")"),
                    safetyNow);
    auto lost = putBackLinks(links);
    if (!lost.empty()) {
      std::string names;
      for (const auto& k : lost) names += (names.empty() ? "" : ", ") + quote(k);
      return failed(st.error().rewrap("the restore of " + quote(path) +
                                      " failed and was reverted, except for the links it replaced, which could "
                                      "not be put back: " +
                                      names + ": " + st.error().message()),
                    safetyNow);
    }
    return failed(st.error().rewrap("the restore of " + quote(path) + " failed and was reverted: " +
                                    st.error().message()),
                  safetyNow);
  }
  crashPoint("restore.written");

  Rules after;
  after.Path = path;
  if (auto r = effectiveRules(repo.get(), path, RulesLookup::restore)) after = *r;
  auto made = commitRewind(*repo, path, kind, "Восстановление", after, targetHash, &written);
  if (!made) {
    // The journal must not outlive this call: a later opening could roll
    // back work saved after it. The path goes back to the safety version now.
    return failed(revertUnrecorded(path, made.error(), recoverRestoreNow(storeDir(), journalKind)), safetyNow);
  }
  crashPoint("restore.committed");

  journal.targetHash = *made;
  Status done = writeJournalJSON(journalKind, operationJournalToJSON(journal));
  crashPoint("restore.rewritten");
  if (done) done = clearJournal(storeDir(), journalKind);
  if (!done) {
    // The new version is saved: recovery finds it and only removes the journal.
    (void)recoverRestoreNow(storeDir(), journalKind);
    return failed(done.error(), safetyNow, *made);
  }
  crashPoint("restore.cleared");
  return Answer{safetyNow, *made, {}};
}

}  // namespace quorvel::versions
