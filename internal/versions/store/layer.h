// The store layer of the version service: the watch list and marks, saving
// versions, the stat cache, journals, change status, histories, pins and
// word counts. Built on ServiceBase (base.h, which holds the state and the
// lock order); history/layer.h builds on this.
#pragma once

#include <atomic>
#include <thread>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "internal/versions/base.h"
#include "internal/versions/store/create.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/store/pins.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/statcache.h"
#include "internal/versions/store/status.h"
#include "internal/versions/store/tree.h"
#include "internal/versions/store/watch.h"

namespace quorvel::versions {

// Options of one hashAndStore call.
struct StoreHooks {
  ObjectSink* sink = nullptr;  // the running operation's sink, or none
  StatCache* cache = nullptr;  // the service's stat cache, when the caller holds it already
  // Files of the path's newest version: their blobs are in the store, so a
  // cached hash that matches needs no look into the store.
  const HeadFileMap* known = nullptr;
  // Files the running operation wrote itself a moment ago (a restore): a
  // large one whose status is still the one the writer saw is checked
  // against the blob it was written from by one read in place.
  const JustWritten* written = nullptr;
};

// A private copy of one file in the store folder, and its blob hash.
struct StagedFile {
  std::string path;
  Hash hash;
  void cleanup() const;
};

class StoreLayer : public ServiceBase {
 public:
  // --- snapshots and the stat cache ----------------------------------------
  // The blob hash of the file at `abs` (known to the cache as `rel`), stored
  // from a private staged copy unless the stat cache knows it.
  Result<Hash> hashAndStore(const std::string& rel, const std::string& abs, StatCache::Clock::time_point readAt,
                            const StoreHooks& hooks);
  // The same, given the status a walk has just read (not following links),
  // which saves a second status call per file.
  Result<Hash> hashAndStoreStat(const std::string& rel, const std::string& abs, const FileStat& first,
                                StatCache::Clock::time_point readAt, const StoreHooks& hooks);
  Result<StagedFile> stageFile(const std::string& abs, int64_t size, const StoreHooks& hooks);
  bool hasBlob(const Hash& h) const;
  // Loaded from the cache file on the first call; callers meanwhile wait
  // for that one load.
  std::shared_ptr<StatCache> cacheFor();
  void markCacheDirty();
  // Saves the cache when dirty (Close calls it with the write lock held).
  Status flushCacheLocked();
  // Saves the cache on a thread of its own (called with the write lock held,
  // after a version), so the save is not waited for; that thread never takes
  // the write lock. A save already waiting covers this one.
  void flushCacheSoon();
  // Waits for that thread; called after the service was closed, with no
  // lock of the service held.
  void joinCacheFlush();

  // --- journals and recovery ---------------------------------------------
  // Runs `hooks` for this library, then reloads the service's view of the
  // store. The first hook failure is returned; later hooks and the reload
  // still run.
  Status recoverPendingWith(const std::vector<RecoveryHook>& hooks);
  // Encodes `record` compactly and writes it as the journal of `kind`.
  Status writeJournalJSON(std::string_view kind, const Json& record);

  // --- watch list (watch.cpp) ----------------------------------------------
  // All take library-relative paths; "\\" is accepted in place of "/".
  Result<std::vector<WatchEntry>> Watched();
  Result<WatchEntry> Watch(std::string_view path);
  Status Unwatch(std::string_view path);
  Result<Rules> Exclusions(std::string_view path);
  Status SetExclusions(std::string_view path, Rules rules);
  // The entry's kind and true when the cleaned path is watched.
  std::pair<std::string, bool> WatchedKind(std::string_view path);
  std::pair<std::string, bool> watchedKind(const std::string& cleaned);
  // A private copy loaded from the file now; the cache is not touched. A
  // file that cannot be read is repaired first (repairWatchList); a folder
  // in its place fails with kWatchListNotFile. Writers call it with the
  // write lock held.
  Result<WatchStore> freshWatchList();
  // A list that cannot be read is never written over by an emptier one: it
  // is rebuilt from the branches and saved, the damaged file kept beside it
  // under a new name, and the rebuilt list cached. Anything else is left as
  // it is. Runs with the write lock held, or while the library is opened.
  Status repairWatchList();
  // A folder in place of the list: said in a notice and the log once, and
  // the books shown from the copy or the histories. Under the state lock.
  Status noteWatchListFolder(const Error& cause);
  // A failure to read the store, said as the damage that explains it (a
  // pack index git passes over: kStoreDamaged naming it, told once in a
  // notice and the log); anything else unchanged.
  Error explainDamage(const Error& err);
  void setWatchStore(WatchStore list);
  // What the store had to repair since it was opened and could not recover
  // whole, in the writer's words; oldest first, kept while the store is open.
  std::vector<std::string> Notices();
  // Applies `change` to a private copy under the write lock and saves and
  // caches it when its saved form changed.
  using WatchChange = std::function<Status(WatchStore&, const std::shared_ptr<GitRepo>&)>;
  Status mutateWatch(const WatchChange& change);
  // The cleaned path and its kind on disk ("file" or "dir").
  Result<std::pair<std::string, std::string>> watchable(std::string_view path);

  // --- marks (marks.cpp) -----------------------------------------------------
  Result<std::vector<Mark>> Marks();
  // Leaves `path` out of versions (on) or takes it back in; clearing what
  // was never left out fails with kNotMarked. With `onlyExisting` a path
  // not on disk is refused (kNoSuchPath): the page marks what it shows,
  // while the store also takes marks for a book still to be brought.
  Status SetMark(std::string_view path, bool on, bool onlyExisting = false);
  // Turns the marks under the top-level folder `path` into its exclusions.
  Status absorbMarks(WatchStore& list, std::string_view path);
  Status absorbAllMarks(WatchStore& list);
  bool rootCanAbsorb(const WatchStore& list, const std::string& path);

  // --- saving versions (create.cpp) ------------------------------------------
  // Saves the current state of `path` as a new version. The watched flag is
  // set even when the failure is kNothingNew. The path lock wait ends after
  // 30 seconds or with `ctx`.
  std::pair<CreateResult, Status> CreateVersion(std::string_view path, std::string_view title,
                                                const Context& ctx = Context::background());
  Result<SavePlan> planSave(GitRepo& repo, const WatchStore& list, const std::vector<SyncRecordView>& sync,
                            const std::string& path, ObjectSink& sink, StatCache::Clock::time_point scanStart);
  // The new version (none when nothing changed) and its commit hash.
  Result<std::pair<std::optional<Version>, Hash>> commitPlan(GitRepo& repo, std::string_view title, ObjectSink& sink,
                                                             const SavePlan& plan);
  // `known`: the newest version's files, when there is one; `files`, when
  // given, receives the files of the new tree; `written`: see StoreHooks.
  Result<Hash> treeFor(GitRepo& repo, const std::string& path, const std::string& kind, ObjectSink& sink,
                       const Rules& rules, StatCache::Clock::time_point scanStart, const HeadFileMap* known = nullptr,
                       FileList* files = nullptr, const JustWritten* written = nullptr);
  Result<std::string> savedKind(const std::string& path, const std::string& known, bool watched);
  void rememberWatched(WatchStore& list, const SavePlan& plan);

  // The word count change of a save, and the record of a version's words.
  std::optional<int64_t> saveWordDelta(GitRepo& repo, const SavePlan& plan);
  Status SetWords(const std::string& hash, int64_t words);

  // --- version records: pins and word deltas (pins.cpp) ---------------------
  // Loads the metadata file under metaMu_, applies `change` and saves it.
  Status mutateMeta(const std::function<void(OpinionStore&)>& change);
  // Fails with kNoVersionsYet (wrapped with the hash for a malformed hash or
  // one that names no commit). The hash is filed in lower case.
  Status SetPinned(std::string_view hash, bool on);
  // SetWords is declared with the hooks of saving versions above.
  HashSet pinnedSnapshot();
  std::map<std::string, VersionMeta> metaSnapshot();
  // Pins and deltas follow rewritten versions; dropped versions lose theirs.
  Status remapAndDropMeta(const HashRemap& remap, const HashSet& drop);
  void attachMeta(std::vector<Version>& versions);
  void attachFileMeta(std::vector<FileVersion>& rows);

  // --- version records: histories (history.cpp) -----------------------------
  // A path inside a watched book lists the book's versions.
  Result<std::vector<Version>> ListVersions(std::string_view path, int page, int size);
  // The watched book holding `path` with its newest version (none or one).
  Result<std::vector<Source>> Sources(std::string_view path);
  Result<TimelinePage> FileTimeline(std::string_view file, std::string_view source, bool changedOnly, int page,
                                    int size);
  Result<VersionPage> AllVersions(std::string_view pathFilter, std::string_view query, bool localOnly, int page,
                                  int size);
  // Rows of a file across its sources, newest first, and the truncated flag.
  Result<std::pair<std::vector<FileVersion>, bool>> fileRows(std::string_view file, std::string_view source);
  Result<std::pair<std::vector<FileVersion>, bool>> sourceRows(GitRepo& repo, const std::string& rel,
                                                               const std::string& file, const Source& src);

  // --- version records: change status (status.cpp) --------------------------
  // The status of every watched book with at least one change.
  Result<std::vector<PathStatus>> ChangeStatus();
  Result<std::vector<StatusNode>> StatusTree();
  Result<std::vector<TrackingNode>> Tracking();
  Result<std::pair<std::shared_ptr<GitRepo>, std::shared_ptr<StatCache>>> readState();
  Result<PathStatus> statusFor(GitRepo* repo, StatCache& cache, const WatchEntry& e);
  // Whether the file has the content `blob`; a file that had to be read and
  // has it is recorded in the cache (and `filled` set), so the next status
  // or version of a fresh session finds it without reading it again.
  Result<bool> sameContent(StatCache& cache, const std::string& rel, const FileStat& st, const Hash& blob,
                           std::atomic<bool>& filled);
  Result<DiskFiles> diskFiles(const WatchEntry& e);
  // The files (path -> blob) of version `commit` of the watched path `path`
  // of kind `kind`. A version never changes, so its tree is read once and
  // the answer kept per path for as long as the path's newest version is
  // that commit.
  Result<std::shared_ptr<const HeadFileMap>> headFilesOf(GitRepo& repo, const std::string& path,
                                                         std::string_view kind, const Hash& commit);
  // Keeps the files of a version just saved, as headFilesOf would read them
  // (turned into a map when first asked for).
  void rememberHeadFiles(const std::string& path, std::string_view kind, const Hash& commit,
                         std::shared_ptr<FileList> files);

  // --- what the layers above keep about saves and versions -----------------
  // The sync records a save needs to choose a version's parents.
  virtual std::vector<SyncRecordView> syncRecordsForSave() = 0;
  // After a save moved a branch to `newHead`: the servers' records follow.
  virtual Status reconcileSyncAfterSave(const SavePlan& plan, const Hash& newHead) = 0;
  // The branch `ref` is gone: its pending rewrites for servers go too.
  virtual Status dropRewriteIntents(const std::string& ref) = 0;
  // Which servers hold each version (or file row).
  virtual void attachUploadStatus(GitRepo* repo, std::vector<Version>& versions) = 0;
  virtual void attachFileUploadStatus(GitRepo* repo, std::vector<FileVersion>& rows) = 0;
  // A lookup of the upload status of commits of the watched path, made once
  // for a listing that filters by it.
  using UploadLookup = std::function<UploadStatus(const std::string& path, const Hash& commit)>;
  virtual UploadLookup uploadLookup(GitRepo& repo) = 0;

 protected:
  using ServiceBase::ServiceBase;

  struct HeadFilesMemo {
    Hash commit;
    std::string kind;
    std::shared_ptr<const HeadFileMap> files;
    std::shared_ptr<FileList> list;  // until `files` is made from it
  };
  std::mutex headsMu_;  // guards heads_; a leaf lock
  std::map<std::string, HeadFilesMemo> heads_;  // by watched path

  std::mutex flusherMu_;  // guards flusher_; taken under the write lock or with no lock
  // One reader or writer of the stat cache file at a time (loading it,
  // saving it); taken after the write lock and path locks, before mu_.
  std::mutex cacheFileMu_;
  std::thread flusher_;
  std::atomic<bool> flushWaiting_{false};  // a flusher has not yet taken the write lock
};

}  // namespace quorvel::versions
