/*
 * Saves a version of a library path as a commit on the path's branch, and turns the records of a
 * save into JSON. CreateVersion drives the work under writeMu_: planSave compares the disk with
 * the branch's newest commit and fills a SavePlan, commitPlan writes the commit and then moves the
 * branch, and only afterwards are the watch list and the sync state brought up to date. A failure
 * known to come before the branch moves drops the stored objects; a later one is returned together
 * with the saved version. The lock and test hooks are shared members guarded by hooksMu_.
 */
#include "internal/versions/store/create.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/library/paths.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/status.h"
#include "internal/versions/store/layer.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

// How long a save waits for another holder of the same path before CreateVersion reports the path
// as busy.
constexpr auto kCreatePathLockWait = std::chrono::seconds(30);

Error createNewerElsewhere(const std::string& detail) {
  return Error(kNewerElsewhere).rewrap(std::string(kNewerElsewhere.text) + ": " + detail);
}

Error createCannotRead(const std::string& path, const Error& cause) {
  return cause.rewrap("cannot read the versions of " + quote(path) + ": " + cause.message());
}

// Starting from an array matters for empty input: a list without items is sent as [] and not as
// null.
OrderedJson createStringList(const std::vector<std::string>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

// ---- records -------------------------------------------------------------------

OrderedJson uploadStatusToJSON(const UploadStatus& u) {
  OrderedJson j = OrderedJson::object();
  j["uploaded"] = createStringList(u.Uploaded);
  j["absent"] = createStringList(u.Absent);
  j["unknown"] = createStringList(u.Unknown);
  j["total"] = u.Total;
  return j;
}

OrderedJson versionToJSON(const Version& v) {
  OrderedJson j = OrderedJson::object();
  j["path"] = v.Path;
  j["hash"] = v.Hash;
  j["title"] = v.Title;
  j["kind"] = v.Kind;
  // The time is written in the zone recorded with the version, not in the zone of the machine that
  // lists it.
  j["time"] = formatTimeOffset(v.Time, v.OffsetMinutes);
  j["restorable"] = v.Restorable;
  j["upload"] = uploadStatusToJSON(v.Upload);
  j["pinned"] = v.Pinned;
  if (v.Words != 0) j["words"] = v.Words;
  if (!v.Collision.empty()) j["collision"] = v.Collision;
  return j;
}

// On a disk that folds case, a version of "novel" whose tree holds Ch.md and ch.md gets the
// Collision {"novel/Ch.md", "novel/ch.md"}. A version that is already not restorable is left as it
// is, which also spares the look through its tree.
void markNameClash(GitRepo& repo, const std::string& root, Version& v, const Hash& tree) {
  if (!v.Restorable) return;
  auto clash = treeNameClash(repo, tree, treeLanding(root, v.Path));
  // A tree that cannot be read here is told by the restore itself.
  if (!clash || !*clash) return;
  v.Restorable = false;
  v.Collision = {v.Path + "/" + (*clash)->first, v.Path + "/" + (*clash)->second};
}

OrderedJson createResultToJSON(const CreateResult& r) {
  OrderedJson j = OrderedJson::object();
  j["watched"] = r.Watched;
  // Set before the loop, so that a save that made no version still sends an array.
  j["versions"] = OrderedJson::array();
  for (const auto& v : r.Versions) j["versions"].push_back(versionToJSON(v));
  return j;
}

std::vector<std::string> hashStrings(const std::vector<Hash>& hashes) {
  std::vector<std::string> out;
  for (const auto& h : hashes) out.push_back(h.hex());
  return out;
}

// With saved == 0 the error passes through untouched. With saved == 1 the text becomes the
// kSavedButState text followed by ": 1 saved, but: " and the cause, and the added kind lets a
// caller tell that the version exists despite the failure.
Error savedButE(const Error& err, int saved) {
  if (saved == 0) return err;
  Error e = err.rewrap(std::string(kSavedButState.text) + ": " + std::to_string(saved) + " saved, but: " +
                       err.message());
  return e.addKind(kSavedButState);
}

// Take a local head A and a diverged server head B. If A descends from B, B is already merged and
// skipped; if B descends from A, the save fails, because A is then simply out of date; if neither
// holds, B is returned and becomes a further parent of the new commit. The result keeps the order
// of the sync records.
Result<std::vector<Hash>> pendingParents(GitRepo& repo, const std::vector<SyncRecordView>& sync,
                                         const std::string& ref, const Hash& head) {
  std::vector<Hash> out;
  std::set<std::string> seen;
  for (const auto& r : sync) {
    if (r.ref != ref || r.state != "diverged") continue;
    auto h = Hash::fromHex(r.head);
    // Two servers may report the same head; the set keeps it from becoming a parent twice.
    // Unreadable and zero hashes are passed over.
    if (!h || h->isZero() || !seen.insert(h->hex()).second) continue;
    auto present = objectExists(repo, *h);
    if (!present) return fail(present.error());
    if (!*present) continue;  // the server's history was never fetched
    // Equality needs its own test, since descendantOf answers false for a commit and itself and
    // the head would otherwise be listed as its own second parent.
    if (*h == head) continue;
    auto merged = descendantOf(repo, head, *h);
    if (!merged) return fail(merged.error());
    if (*merged) continue;
    auto newer = descendantOf(repo, *h, head);
    if (!newer) return fail(newer.error());
    if (*newer) return fail(createNewerElsewhere("the other device holds a newer version of this path"));
    out.push_back(*h);
  }
  return out;
}

// ---- hooks of the service -------------------------------------------------------

void ServiceBase::setPathLocks(std::shared_ptr<library::Locks> locks) {
  std::lock_guard lk(hooksMu_);
  pathLocks_ = std::move(locks);
}

// Falls back to the locks shared by the process when none were set, and remembers them. The
// pointer is returned by value, so a save goes on with the locks it took even if setPathLocks
// replaces them meanwhile.
std::shared_ptr<library::Locks> ServiceBase::pathLocks() {
  std::lock_guard lk(hooksMu_);
  if (!pathLocks_) pathLocks_ = library::ProcessLocksShared();
  return pathLocks_;
}

void ServiceBase::setEntryStatForTest(EntryStatFn fn) {
  std::lock_guard lk(hooksMu_);
  entryStat_ = std::move(fn);
}

// commitPlan calls this writer in place of setRef; an empty function brings setRef back.
void ServiceBase::setRefWriterForTest(RefWriter fn) {
  std::lock_guard lk(hooksMu_);
  refWriter_ = std::move(fn);
}

// ---- the steps of a save --------------------------------------------------------

Result<std::string> StoreLayer::savedKind(const std::string& path, const std::string& known, bool watched) {
  auto abs = library::ResolveLibraryPath(root_, path);
  if (!abs) return fail(abs.error());
  struct stat st {};
  // lstat does not follow links, so a symbolic link is judged as itself and refused below as
  // neither a file nor a folder.
  if (::lstat(abs->c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError(errno, "stat " + *abs));
    if (!known.empty()) return known;  // a deleted book is saved as a version without files
    return fail(Error(quote(path) + " does not exist and has no versions").addKind(kNoSuchPath));
  }
  std::string disk;
  if (S_ISREG(st.st_mode))
    disk = "file";
  else if (S_ISDIR(st.st_mode))
    disk = "dir";
  else
    return fail(Error(quote(path) + " is not a file or a folder").addKind(kNotFileOrFolder));
  // A change of kind is accepted only when `known` came from the watch list, that is, when no
  // version has recorded a kind yet. An entry of kind "dir" whose path is now a file gives "file"
  // here, and rememberWatched then drops the entry. With a recorded version of kind "dir" the same
  // disk fails.
  if (known.empty() || known == disk || watched) return disk;
  return fail(createNewerElsewhere(quote(path) + " is a " + disk + " on disk, but its versions are of a " + known));
}

// Hashes what lies under the path into `sink` and returns the hash of its tree. The objects stay
// provisional until commitPlan publishes the sink.
Result<Hash> StoreLayer::treeFor(GitRepo& repo, const std::string& path, const std::string& kind, ObjectSink& sink,
                              const Rules& rules, StatCache::Clock::time_point scanStart, const HeadFileMap* known,
                              FileList* files, const JustWritten* written) {
  auto abs = library::ResolveLibraryPath(root_, path);
  if (!abs) return fail(abs.error());
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError(errno, "stat " + *abs));
    // A missing path gives a tree without entries, which is how a deletion is saved. savedKind has
    // already refused a missing path whose kind is not known from earlier.
    return sink.store(repo, ObjectType::Tree, bytesEncoder(""));
  }
  EntryStatFn statFn;
  {
    // The function is copied under the lock and called without it, so a long walk does not hold up
    // the other hooks.
    std::lock_guard lk(hooksMu_);
    statFn = entryStat_;
  }
  auto cache = cacheFor();
  // Captures this call's locals by reference, so it must not be kept beyond buildTreeWith. A
  // status the walk has already read is passed on to spare a second read.
  FileHashFn hasher = [&](const std::string& fileAbs, const std::string& rel, const FileStat* st, ObjectSink* into) {
    StoreHooks hooks{into, cache.get(), known, written};
    return st ? hashAndStoreStat(rel, fileAbs, *st, scanStart, hooks) : hashAndStore(rel, fileAbs, scanStart, hooks);
  };
  // Unchanged files cost a status read and a hash lookup each; the book's
  // parts are walked by a few threads at once.
  int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  // `workers` lies between 1 and 8; the lower bound also covers a machine whose thread count is
  // reported as 0.
  auto entries = buildTreeWith(repo, root_, path, kind, &sink, hasher, rules, statFn, workers, files);
  if (!entries) return fail(entries.error());
  return sink.store(repo, ObjectType::Tree, bytesEncoder(encodeTree(std::move(*entries))));
}

namespace {

// The watch list's rules win once they are initialized. Otherwise the exclusions recorded in the
// newest version are used, so that a path which is no longer watched is saved the way it was
// before. Without either, nothing is excluded.
Rules createRulesFor(const WatchStore& list, const std::string& path, const std::optional<Metadata>& meta) {
  if (const auto* e = list.entry(path); e && e->RulesInitialized) {
    Rules r = e->Rules;
    r.Path = path;
    return r;
  }
  Rules empty;
  empty.Path = path;
  if (!meta) return empty;
  Rules r;
  r.Path = path;
  r.Exclude = meta->Exclude;
  for (const auto& m : meta->ExcludeMedia) {
    if (m == "images") r.MediaImages = true;
    if (m == "video") r.MediaVideo = true;
  }
  // Recorded rules that do not validate are dropped as a whole instead of being applied in part.
  if (!r.Validate()) return empty;
  return r;
}

}  // namespace

// Decides everything about a save without moving the branch: ref, kind, rules, tree and parents.
// It does write objects through `sink`, so the caller has to call removeAll on it when this fails
// or when the plan turns out unchanged.
Result<SavePlan> StoreLayer::planSave(GitRepo& repo, const WatchStore& list, const std::vector<SyncRecordView>& sync,
                                   const std::string& path, ObjectSink& sink, StatCache::Clock::time_point scanStart) {
  SavePlan plan;
  plan.path = path;
  // Only a failure matters here, as an early refusal of a path that cannot name a branch; the ref
  // itself comes from claimRef.
  auto branch = refName(path);
  if (!branch) return fail(branch.error());
  auto claimed = claimRef(repo.shared_from_this(), list, path);
  if (!claimed) return fail(claimed.error());
  plan.ref = *claimed;

  auto headHash = readRef(repo, plan.ref);
  if (!headHash) return fail(createCannotRead(path, headHash.error()));
  std::optional<CommitInfo> head;
  if (*headHash) {
    auto c = loadCommit(repo, **headHash);
    if (!c) return fail(createCannotRead(path, c.error()));
    head = std::move(*c);
  }
  std::optional<Metadata> meta;
  if (head)
    if (auto m = commitMetadata(head->message)) meta = std::move(*m);

  // The kind recorded in the newest version outranks the watch list. A head without readable
  // metadata counts like no record, and the list entry is asked instead.
  std::string known;
  bool watchedFlag = false;
  if (meta) {
    known = meta->PathKind;
  } else if (const auto* e = list.entry(path)) {
    known = e->Kind;
    watchedFlag = true;
  }
  auto kind = savedKind(path, known, watchedFlag);
  if (!kind) return fail(kind.error());
  plan.kind = *kind;

  // Checked before any file is hashed. Committing on top of an outdated head would turn "behind"
  // into two diverged histories.
  for (const auto& r : sync)
    if (r.ref == plan.ref && r.state == "behind")
      return fail(createNewerElsewhere(quote(path) + " has a newer version on a remote; receive it first"));

  plan.rules = createRulesFor(list, path, meta);
  // commitPlan copies these rules into the commit message, so rules that cannot be written there
  // stop the save before the costly hashing.
  if (auto st = plan.rules.wireSafe(); !st) return fail(st.error());

  // The newest version's files let unchanged files skip the look into the
  // store; without them (an unreadable tree) every file is looked up.
  std::shared_ptr<const HeadFileMap> headMap;
  if (head && meta)
    if (auto k = headFilesOf(repo, path, meta->PathKind, head->hash)) headMap = std::move(*k);
  plan.files = std::make_shared<FileList>();
  auto tree = treeFor(repo, path, plan.kind, sink, plan.rules, scanStart, headMap.get(), plan.files.get());
  if (!tree) return fail(tree.error());
  plan.tree = *tree;

  // The local head comes first among the parents, because walkHistory follows the first parent's
  // line first. With head A and pending head B the parents are {A, B}, and the plan counts as
  // changed even if the tree equals A's: the merge itself has to be recorded.
  if (head) {
    auto pending = pendingParents(repo, sync, plan.ref, head->hash);
    if (!pending) return fail(pending.error());
    plan.pending = std::move(*pending);
    plan.parents.push_back(head->hash);
    plan.parents.insert(plan.parents.end(), plan.pending.begin(), plan.pending.end());
    plan.changed = !plan.pending.empty() || plan.tree != head->tree;
  } else {
    // Without a head there is nothing to compare with, so only an empty folder counts as
    // unchanged: its first save makes no version.
    plan.changed = plan.tree != emptyTreeHash();
  }
  return plan;
}

// Turns a plan into a commit and moves the branch to it. The order is fixed: store the commit,
// publish the sink, write the ref. An unchanged plan gives no version and a zero hash.
Result<std::pair<std::optional<Version>, Hash>> StoreLayer::commitPlan(GitRepo& repo, std::string_view title,
                                                                    ObjectSink& sink, const SavePlan& plan) {
  using Answer = std::pair<std::optional<Version>, Hash>;
  if (!plan.changed) return Answer{std::nullopt, Hash{}};
  Metadata m;
  m.Version = kTrailerFormat;
  m.Kind = std::string(kKindManual);
  m.Path = plan.path;
  m.PathKind = plan.kind;
  m.Exclude = plan.rules.Exclude;
  if (plan.rules.MediaImages) m.ExcludeMedia.push_back("images");
  if (plan.rules.MediaVideo) m.ExcludeMedia.push_back("video");
  m.RemoteHeads = hashStrings(plan.pending);
  auto message = m.encode(title);
  if (!message) return fail(message.error());
  // Parsing the message back proves that later listings can read it, and supplies the title as
  // they will show it.
  auto readBack = parseMetadata(*message);
  if (!readBack) return fail(readBack.error());

  // One clock reading serves the author, the committer and the returned version, so they cannot
  // disagree.
  auto now = std::chrono::system_clock::now();
  int offset = localOffsetMinutes(now);
  CommitFields c;
  c.tree = plan.tree;
  c.parents = plan.parents;
  c.author = Signature{std::string(kCommitName), std::string(kCommitEmail),
                       static_cast<int64_t>(std::chrono::system_clock::to_time_t(now)), offset};
  c.committer = c.author;
  c.message = *message;
  auto commit = sink.store(repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
  if (!commit) return fail(commit.error());
  // Every object the branch will name is on disk before the branch names it.
  if (auto st = sink.publish(); !st) return fail(st.error());

  RefWriter writer;
  {
    // Copied out so that the writer runs without hooksMu_ held.
    std::lock_guard lk(hooksMu_);
    writer = refWriter_;
  }
  auto written = writer ? writer(repo, plan.ref, *commit) : setRef(repo, plan.ref, *commit);
  if (!written) {
    // A write that reports a failure may still have landed: the objects
    // then make up the branch's newest version and must stay.
    auto current = readRef(repo, plan.ref);
    // CreateVersion calls removeAll on the sink after any failure. When the ref cannot be read
    // back, the sink is therefore replaced by a fresh one that knows none of these objects.
    if (!current) {
      sink = ObjectSink(sink.root());  // unknown: keep the objects
      return fail(written.error());
    }
    // If the ref names something else, the write did not land and the objects may go. If it names
    // this commit, the reported failure is overruled and the save counts as done.
    if (!*current || **current != *commit) return fail(written.error());
  }

  Version v;
  v.Path = plan.path;
  v.Hash = commit->hex();
  v.Title = readBack->Title;
  v.Kind = std::string(kKindManual);
  v.Time = now;
  v.OffsetMinutes = offset;
  // Every name of the tree was read from the folders a restore writes to,
  // so this disk holds them all side by side: the listing's check of names
  // that fold alike (markNameClash) cannot fail for it here, and a save does
  // not pay for walking the whole tree again.
  v.Restorable = true;
  return Answer{std::move(v), *commit};
}

// Brings the list in line with a finished plan. Only top-level folders are watched: "novel" as a
// folder gets an entry, while "novel/part1" or a single file loses any it had.
void StoreLayer::rememberWatched(WatchStore& list, const SavePlan& plan) {
  if (plan.kind != "dir" || plan.path.find('/') != std::string::npos) {
    // Must run before the erase, while the entry that holds the exclusions is still in the list.
    list.demoteExclusionsToMarks(plan.path);
    std::erase_if(list.Watched, [&](const WatchEntry& e) { return e.Path == plan.path; });
    return;
  }
  WatchEntry e;
  if (const auto* old = list.entry(plan.path)) {
    // Starting from the old entry keeps its AddedAt and whatever else is not overwritten below.
    e = *old;
  } else {
    e.Path = plan.path;
    e.AddedAt = std::chrono::system_clock::now();
  }
  e.Kind = plan.kind;
  e.Ref = plan.ref;
  e.Rules = plan.rules;
  e.Rules.Path = plan.path;
  e.RulesInitialized = true;
  list.add(std::move(e));
}

std::pair<CreateResult, Status> StoreLayer::CreateVersion(std::string_view pathIn, std::string_view title,
                                                       const Context& ctx) {
  CreateResult result;
  // For failures before a version exists: the answer carries an empty result. Later failures
  // return `result` itself.
  auto failed = [&](Error e) { return std::pair<CreateResult, Status>{CreateResult{}, fail(std::move(e))}; };
  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return failed(st.error());
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return failed(cleaned.error());
  const std::string path = *cleaned;
  if (auto m = library::ResolveMutationPath(root_, path); !m) return failed(m.error());

  auto list = freshWatchList();
  if (!list) return failed(list.error());
  // Taken before absorbMarks, so that marks absorbed into the list count as a change and get
  // written below.
  std::string before = list->fingerprint();
  if (auto st = absorbMarks(*list, path); !st) return failed(st.error());

  // `held` lives to the end of the function, so the path stays locked from the scan until the list
  // and sync state are written.
  auto held = pathLocks()->LockManyCtx(ctx.withTimeout(kCreatePathLockWait), {path});
  if (!held)
    return failed(held.error().rewrap("the path " + quote(path) + " is busy: " + held.error().message()));

  if (auto st = ensureStoreLocked(); !st) return failed(st.error());
  auto repo = Repository();
  if (!repo) return failed(Error(kNoRepository));

  // Read before the first file is looked at, because the hashing compares against it; a later
  // reading would not cover files changed during the scan.
  auto scanStart = StatCache::Clock::now();
  ObjectSink sink(root_, std::make_shared<ObjectBatch>(storeDir()));
  auto sync = syncRecordsForSave();

  auto plan = planSave(*repo, *list, sync, path, sink, scanStart);
  if (!plan) {
    sink.removeAll();
    // A file the program may not read is named, so that the writer is not
    // sent to look for a folder that refuses writes.
    const WatchEntry* book = list->entry(path.substr(0, path.find('/')));
    Rules rules = book ? book->Rules : Rules{};
    rules.Path = book ? book->Path : path;
    Exclusion excl = rules.compile();
    return failed(asReadFailure(root_, path, &excl, plan.error()));
  }
  auto committed = commitPlan(*repo, title, sink, *plan);
  if (!committed) {
    sink.removeAll();
    return failed(committed.error());
  }
  auto& [version, newHead] = *committed;
  if (version) {
    rememberHeadFiles(path, plan->kind, newHead, plan->files);
    // The word count is an extra: the commit already stands, so a missing count leaves Words at 0
    // and a failure to store it is ignored.
    if (auto words = saveWordDelta(*repo, *plan)) {
      version->Words = *words;
      (void)SetWords(newHead.hex(), *words);
    }
    result.Versions.push_back(*version);
  } else {
    // No new commit names the objects stored while planning, so they are dropped.
    sink.removeAll();
  }
  const int saved = static_cast<int>(result.Versions.size());

  // Runs for an unchanged plan too, so saving a folder that has nothing new still puts it on the
  // watch list.
  rememberWatched(*list, *plan);
  result.Watched = list->entry(path) != nullptr;
  // The list is written (and flushed) only when the save changed it: a
  // version of a book already watched leaves the file as it was.
  if (list->fingerprint() != before) {
    if (auto st = list->save(); !st)
      return {result, fail(savedButE(Error(st.error()).addKind(kWatchListNotSaved), saved))};
    setWatchStore(*list);
  } else if (result.Watched) {
    setWatchStore(*list);
  }
  // The stat cache goes to disk after every save, so that a process that
  // ends without closing the store costs the next start at most the files
  // changed since; the writer does not wait for it.
  flushCacheSoon();
  if (version) {
    // syncMu_ is taken while writeMu_ is held; code that needs both must keep this order.
    std::lock_guard s(syncMu_);
    if (auto st = reconcileSyncAfterSave(*plan, newHead); !st)
      return {result, fail(savedButE(Error(st.error()).addKind(kSyncStateNotSaved), saved))};
  }
  // Reported last, after the list has been written, and with `result`, so the caller still learns
  // whether the path is watched.
  if (!version) return {result, fail(Error(kNothingNew))};
  return {result, {}};
}

}  // namespace quorvel::versions
