// The version store of one library: the git-format store in the library's
// `.git` folder, its life from opening to closing, and the locks every
// version operation takes.
//
// Lock order (a lock may be taken while holding only locks earlier in the
// list): attachMu_, writeMu_, path locks, then one of the per-server locks,
// syncMu_, metaMu_, autosaveMu_, previewMu_; last mu_. The autosave pass's
// run lock comes before all of them and is only ever tried. The stat cache's own
// mutex, a file-backed blob's mutex, an object batch's mutex, busyMu_ and
// headsMu_ are leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "internal/library/locks.h"
#include "internal/versions/sync/attach.h"
#include "internal/versions/history/compare.h"
#include "internal/versions/store/create.h"
#include "internal/versions/sync/divergence.h"
#include "internal/versions/history/filecompare.h"
#include "internal/versions/sync/foldercopy.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/sync/materialise.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/pins.h"
#include "internal/versions/sync/preview.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/store/status.h"
#include "internal/versions/sync/syncstate.h"
#include "internal/versions/sync/upload_status.h"
#include "internal/versions/history/rename.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/sync/secrets.h"
#include "internal/versions/sync/autosave.h"
#include "internal/versions/sync/catalogue.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/sync/upload_refresh.h"
#include "internal/versions/sync/transport.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/store/statcache.h"
#include "internal/versions/sync/take.h"
#include "internal/versions/store/tree.h"
#include "internal/versions/store/watch.h"

namespace quorvel::versions {

inline constexpr std::string_view kStoreDirName = ".git";
inline constexpr std::string_view kMarkerName = "quorvel-repo.json";
inline constexpr std::string_view kMarkerContent = R"({"app":"quorvel.editor","format":1})";
inline constexpr std::string_view kInitDirPrefix = ".quorvel-init-";
inline constexpr std::string_view kTmpFilePrefix = ".quorvel-tmp-";
inline constexpr std::string_view kStagePrefix = ".quorvel-tmp-stage-";

// The identity of every commit the program writes. The main commit's hash
// depends on it: it must never change.
inline constexpr std::string_view kCommitName = "Quorvel Editor";
inline constexpr std::string_view kCommitEmail = "editor@quorvel.invalid";
inline constexpr std::string_view kMainMessage = "Инициализация хранилища версий\n";

// Options of one hashAndStore call.
struct StoreHooks {
  ObjectSink* sink = nullptr;  // the running operation's sink, or none
  StatCache* cache = nullptr;  // the service's stat cache, when the caller holds it already
  // Files of the path's newest version: their blobs are in the store, so a
  // cached hash that matches needs no look into the store.
  const HeadFileMap* known = nullptr;
};

// A private copy of one file in the store folder, and its blob hash.
struct StagedFile {
  std::string path;
  Hash hash;
  void cleanup() const;
};

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Opens the library at `root`: takes the library lock, sweeps leftovers of
  // interrupted work and opens the store. A library without a store, or with
  // a foreign one, opens too. Fails with kAlreadyOpen while another open
  // holds the lock; a failed Open never keeps the lock.
  static Result<std::shared_ptr<Service>> Open(const std::string& root);

  // A service for a recovery hook: the library holding `storeDir`, no
  // library lock, no repository opened yet (refreshRepository opens it).
  static std::shared_ptr<Service> recoveryInstance(const std::string& storeDir);

  // Saves a dirty stat cache, closes previews, drops the repository and
  // releases the library lock (the lock file stays). A second Close fails
  // with kServiceClosed.
  Status Close();

  bool Foreign() const;
  // The open store, or none (no store yet, a foreign store, closed).
  std::shared_ptr<GitRepo> Repository() const;
  const std::string& root() const { return root_; }
  std::string storeDir() const;

  // --- for the store's own operations -----------------------------------
  // The write lock: held by every operation that writes objects, refs,
  // journals or the store's JSON files, for its whole run.
  std::mutex& writeMutex() { return writeMu_; }
  // The first check of every writer (write lock held): kServiceClosed after
  // Close, kForeignStore for a foreign store.
  Status writable() const;
  // Write lock held: creates the store when there is none, then opens it.
  Status ensureStoreLocked();
  // Opens the store if none is open.
  Status refreshRepository();
  // Drops the open store and opens it again (to see what arrived meanwhile).
  Status reopenRepository();

  // --- busy flags: maintenance and a library switch exclude each other ---
  Status BeginSwitch();
  void EndSwitch();
  // Whether a library switch has begun and not ended (background work
  // yields to it).
  bool switchPending();
  Status beginMaintenance();
  void endMaintenance();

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
  std::shared_ptr<StatCache> cacheFor();
  void markCacheDirty();
  // Saves the cache when dirty (Close calls it with the write lock held).
  Status flushCacheLocked();

  // --- journals and recovery ---------------------------------------------
  // Runs every recovery hook for this library, then reloads the service's
  // view of the store. The first hook failure is returned; later hooks and
  // the reload still run.
  Status RecoverPending();
  Status recoverPendingWith(const std::vector<RecoveryHook>& hooks);
  // Encodes `record` compactly and writes it as the journal of `kind`.
  Status writeJournalJSON(std::string_view kind, const Json& record);

  // --- previews and secrets ------------------------------------------------
  // Marks the preview table closed and removes every open preview.
  void closeAllPreviews();
  bool previewsClosed() const;

  // --- server-history previews (preview.cpp) ---------------------------------
  // Brings the server's history of the book at `path` into a temporary
  // repository (fetched within the transfer deadline under the server's
  // lock, or copied from a folder server) and gives its first page. `kind`
  // ("file" or "dir") counts when the server's head does not say.
  Result<RemotePreviewPage> OpenRemotePreview(const Context& ctx, std::string_view server, std::string_view path,
                                              std::string_view kind);
  Result<RemotePreviewPage> RemotePreviewHistory(std::string_view token, int page, int size);
  // Two sides, each a version hash or "disk"; at least one a server version.
  Result<RemoteDiffResult> RemotePreviewDiff(std::string_view token, std::string_view from, std::string_view to);
  // A token that is not open is no failure; an empty one is kPreviewGone.
  Status CloseRemotePreview(std::string_view token);
  // What every preview's idle timer does, for all of them now.
  void expireIdlePreviews();
  // For tests: the preview clock, the idle limit and the number of previews.
  void setPreviewClockForTest(std::function<TimePoint()> clock);
  void setPreviewLimitsForTest(std::chrono::steady_clock::duration idle, size_t limit);
  // A service over `repo` for one comparison: the library's root, files,
  // watch list and path locks, nothing else.
  static std::shared_ptr<Service> comparisonInstance(const std::string& root, std::shared_ptr<GitRepo> repo,
                                                     std::shared_ptr<library::Locks> locks);
  std::shared_ptr<PreviewSession> previewSession(std::string_view token);
  Status fetchIntoPreview(const Context& ctx, const std::string& server, const RemoteInfo& info,
                          const std::string& dir, const std::string& path, const std::string& branch);
  Status copyIntoPreview(const Context& ctx, const RemoteInfo& info, GitRepo& preview, const std::string& path,
                         const std::string& branch);
  Result<std::vector<RemoteVersion>> listPreviewVersions(GitRepo& preview, const Hash& head, const std::string& path,
                                                         const std::string& kind);
  // The preview's own mutex held by the caller.
  void armPreviewTimer(PreviewSession& s);
  void touchPreviewLocked(PreviewSession& s);
  void closePreviewLocked(PreviewSession& s);
  void expirePreview(const std::string& token);
  TimePoint previewNow();
  // The store of server passwords; none means the system credential store.
  std::shared_ptr<SecretStore> secrets() const;
  void setSecrets(std::shared_ptr<SecretStore> s);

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
  // A private copy loaded from the file now; the cache is not touched.
  Result<WatchStore> freshWatchList();
  void setWatchStore(WatchStore list);
  // Applies `change` to a private copy under the write lock and saves and
  // caches it when its saved form changed.
  using WatchChange = std::function<Status(WatchStore&, const std::shared_ptr<GitRepo>&)>;
  Status mutateWatch(const WatchChange& change);
  // The cleaned path and its kind on disk ("file" or "dir").
  Result<std::pair<std::string, std::string>> watchable(std::string_view path);

  // --- marks (marks.cpp) -----------------------------------------------------
  Result<std::vector<Mark>> Marks();
  Status SetMark(std::string_view path, bool on);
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
  // given, receives the files of the new tree.
  Result<Hash> treeFor(GitRepo& repo, const std::string& path, const std::string& kind, ObjectSink& sink,
                       const Rules& rules, StatCache::Clock::time_point scanStart, const HeadFileMap* known = nullptr,
                       FileList* files = nullptr);
  Result<std::string> savedKind(const std::string& path, const std::string& known, bool watched);
  void rememberWatched(WatchStore& list, const SavePlan& plan);

  // Hooks of the word counts, the sync-state store and the rewrite intents
  // (see create_hooks.cpp).
  std::optional<int64_t> saveWordDelta(GitRepo& repo, const SavePlan& plan);
  Status SetWords(const std::string& hash, int64_t words);
  std::vector<SyncRecordView> syncRecordsForSave();
  Status reconcileSyncAfterSave(const SavePlan& plan, const Hash& newHead);
  Status dropRewriteIntents(const std::string& ref);

  // --- pruning (prune.cpp), backups (backup_read.cpp), space (reclaim.cpp) ---
  Result<PruneResult> PrunePreview(const Context& ctx, std::string_view path, const PrunePolicy& policy);
  // The result comes back with some late failures (see applyPrunePlan).
  std::pair<PruneResult, Status> Prune(const Context& ctx, std::string_view path, const PrunePolicy& policy);
  Result<PrunePlanned> planPrune(std::string_view path, const PrunePolicy& policy);
  std::pair<PruneResult, Status> applyPrunePlan(const Context& ctx, PrunePlan& plan);
  Result<PrunedChain> buildPrunedChain(GitRepo& repo, const std::vector<PruneVersion>& listing,
                                       const HashKeepSet& keep);
  // Write lock held by the caller.
  Result<std::string> writePruneBackup(GitRepo& repo, const std::string& branchRef, const Hash& hash);
  void abandonPruneAttempt(GitRepo& repo, const PrunePlan& plan, const std::string& pendingRef,
                           const std::string& backupRef);
  // Removes every sync record of the branch `ref`, whatever its server.
  Status dropSyncRecords(const std::string& ref);
  Result<std::vector<Backup>> ListBackups(std::string_view path);
  Result<std::vector<Version>> ListBackupVersions(std::string_view path, std::string_view backupRef);
  // The path restored to version `hash` of a backup: the safety version's
  // hash, the new version's hash and the failure (as rewind gives them).
  std::tuple<std::string, std::string, Status> RestoreFromBackup(std::string_view path, std::string_view backupRef,
                                                                 std::string_view hash);
  Result<bool> backupsHoldPinned(GitRepo& repo, const std::vector<std::string>& backupRefs);
  Result<std::string> backupPrefixFor(std::string_view path);
  Result<std::string> resolveBackupRef(GitRepo& repo, std::string_view path, std::string_view backupRef);
  Result<bool> commitInBackup(GitRepo& repo, std::string_view path, std::string_view backupRef,
                              std::string_view hash);
  std::pair<ReclaimResult, Status> Reclaim(std::string_view path, const std::vector<std::string>& backups);
  Status Housekeeping(const Context& ctx, bool force);
  // The maintenance flag and the write lock held by the caller.
  Status housekeepingLocked(const Context& ctx, bool force);
  int64_t objectStoreSize() const;

  // The process-wide path lock table the file API uses; a service without
  // one uses a table of its own.
  void setPathLocks(std::shared_ptr<library::Locks> locks);
  std::shared_ptr<library::Locks> pathLocks();
  // For tests: how tree walks read an entry's status, and how a save points
  // the branch at its new commit.
  void setEntryStatForTest(EntryStatFn fn);
  using RefWriter = std::function<Status(GitRepo&, const std::string& ref, const Hash& target)>;
  void setRefWriterForTest(RefWriter fn);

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

  // --- version records: size estimate (syncstate.cpp) -----------------------
  // The bytes a save of `path` would have to read and store under `rules`.
  Result<int64_t> Estimate(std::string_view path, std::string_view kind, const Rules& rules);

  // --- version records: rewrite intents (rewrite_intent.cpp) ----------------
  // One intent per configured server; the write lock is held by the caller.
  Status recordRewriteIntent(const std::string& path, const Hash& oldHead, const Hash& newHead);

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

  // --- version records: upload status (upload_status.cpp) -------------------
  // Names of the servers in the store's configuration, sorted; empty without
  // a repository.
  Result<std::vector<std::string>> remoteNames();
  // The same, empty on any failure.
  std::vector<std::string> serverNames();
  void attachUploadStatus(GitRepo* repo, std::vector<Version>& versions);
  void attachFileUploadStatus(GitRepo* repo, std::vector<FileVersion>& rows);
  PendingUpload PendingUploadCount();

  // --- version records: change status (status.cpp) --------------------------
  // The status of every watched book with at least one change.
  Result<std::vector<PathStatus>> ChangeStatus();
  Result<std::vector<StatusNode>> StatusTree();
  Result<std::vector<TrackingNode>> Tracking();
  Result<std::pair<std::shared_ptr<GitRepo>, std::shared_ptr<StatCache>>> readState();
  Result<PathStatus> statusFor(GitRepo* repo, StatCache& cache, const WatchEntry& e);
  Result<bool> sameContent(StatCache& cache, const std::string& rel, const FileStat& st, const Hash& blob);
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

  // --- restore, discard and single-file restore ------------------------------
  // (treewriter.cpp, restore.cpp, restore_file.cpp, recovery.cpp)
  // The path's working files become version `hash` (empty: the newest
  // version), after a safety version of what was there. On failure the
  // result may still carry the safety version's hash.
  std::pair<RestoreResult, Status> Restore(std::string_view path, std::string_view hash);
  // The path's working files become its newest version again.
  std::pair<DiscardResult, Status> Discard(std::string_view path);
  // One file of version `hash` of `path` put back (or removed when the
  // version lacks it).
  std::pair<RestoreResult, Status> RestoreFile(std::string_view path, std::string_view file, std::string_view hash);
  // The whole-path operation behind Restore and Discard: the safety hash,
  // the new version's hash and the failure.
  std::tuple<std::string, std::string, Status> rewind(std::string_view path, std::string_view hash,
                                                      std::string_view kind, std::string_view journalKind);
  // The tree writer: checkShapeForWrite, then applyTreeInto.
  Status applyTree(const std::string& path, std::string_view kind, const TreeMap& files, const Rules& rules);
  Status applyTreeInto(const Context& ctx, const std::string& path, std::string_view kind, const TreeMap& files,
                       const Rules& rules, const ApplyOptions& opts);
  // Refuses to write a version of one shape over a path that has the other.
  Status checkShapeForWrite(const std::string& path, std::string_view kind);
  Status writeRestoredFile(GitRepo& repo, const std::string& location, const Hash& blob);
  Status restoreFromHead(GitRepo& repo, const std::string& path, const Rules& rules);
  // Safety and rewind versions.
  Result<Snapshot> snapshotKind(const std::string& path, std::string_view fallbackKind, std::string_view title,
                                std::string_view kind, Rules rules, std::string_view restoredFrom,
                                std::string_view restoredFile);
  Result<std::string> commitSafety(GitRepo& repo, const std::string& path, std::string_view kind,
                                   std::string_view title);
  std::string safetyKind(GitRepo& repo, const std::string& path);
  Result<std::string> commitRewind(GitRepo& repo, const std::string& path, std::string_view kind,
                                   std::string_view title, const Rules& rules, std::string_view target);
  Result<bool> pathDiffers(GitRepo& repo, const std::string& path, const Hash& tree, const Rules& rules);
  Result<bool> fileDiffers(GitRepo& repo, const std::string& path);
  Result<WorkingFiles> diskHashes(const std::string& path, const Rules& rules);
  Result<std::optional<HeadVersion>> headVersion(const std::string& path, GitRepo* repo);
  std::pair<std::string, bool> watchedKindFromList(const std::string& path);
  std::pair<std::string, bool> watchedKindOf(const std::string& path);

  // --- sibling copies (sibling.cpp) ------------------------------------------
  // Writes a version received from a server at `target` (a sibling path the
  // caller chose): every tree name is checked before the first write; a
  // "file" version's one entry goes to the target itself. The caller holds
  // the write lock and the target's path lock.
  Status applyReceivedTree(const std::string& target, std::string_view pathKind, const TreeMap& files);

  // --- comparisons (compare.cpp, filecompare.cpp) ---------------------------
  // Two sides of a versioned path, each "disk" or a version hash. A side on
  // disk holds the path's lock while files are read (the wait ends after 30
  // seconds or with `ctx`).
  Result<DiffResult> Diff(std::string_view path, std::string_view from, std::string_view to,
                          const Context& ctx = Context::background());
  // One file between two sides; a source that is empty or "disk" names the
  // working copy, any other a versioned path whose version the hash names.
  Result<FileDiffResult> FileDiff(std::string_view file, std::string_view fromSource, std::string_view fromHash,
                                  std::string_view toSource, std::string_view toHash,
                                  const Context& ctx = Context::background());
  // The exclusion rules of the working copy of `path`: its watch entry's,
  // else its newest version's, else none. A comparison takes the watch
  // entry's word (invalid rules: none) and fails when the head cannot be
  // read; a restore passes over an entry whose rules were never set or are
  // invalid to the version's, and reads an unreadable head as none.
  enum class RulesLookup { compare, restore };
  Result<Rules> effectiveRules(GitRepo* repo, const std::string& path, RulesLookup how);
  Result<DiffSide> diffSide(const std::string& path, std::string_view side, GitRepo* repo);
  Result<FileSide> fileSide(const std::string& file, std::string_view source, std::string_view hash,
                            std::string_view sideName, GitRepo* repo);
  // The deepest watched path that holds `file`; the file itself when none.
  Result<std::string> relSourceOf(const std::string& file);

  // --- servers: the registry (remote.cpp) ----------------------------------
  // Creates (update false) or updates a server; see remote.h for the
  // password rules. A folder server's folder is prepared before the write
  // lock; everything else runs under it.
  Result<RemoteInfo> saveRemote(bool update, const RemoteSpec& spec);
  // Every configured server, sorted by name; empty without a store.
  Result<std::vector<RemoteInfo>> ListRemotes();
  Status DeleteRemote(std::string_view name);
  Result<std::string> RemoteSecret(std::string_view name);
  // kNoSuchServer when the configuration has no remote of that name.
  Result<RemoteInfo> remoteInfo(const std::string& name, GitRepo& repo);
  Status writeRemoteMeta(const std::string& name, const std::string& username, const std::string& prefix, bool local,
                         bool managed);
  Status deleteRemoteMeta(const std::string& name);
  bool remoteIsManaged(const std::string& name);
  // Basic credentials for the server's transfers (user "token" when none is
  // stored), or none without a stored password.
  std::optional<BasicCredentials> remoteAuth(const std::string& name, const RemoteInfo& info);
  // The service's password store (the system credential store's unless
  // setSecrets gave another).
  SecretStore& passwordStore();

  // --- servers: renaming a folder server (remote_rename.cpp) ---------------
  // Gives a folder server another name, carrying its remote, options,
  // tracking refs, rewrite intents, sync records, autosave entry and
  // password; answers the server under the new name.
  Result<RemoteInfo> RenameRemote(std::string_view oldName, std::string_view newName);
  // Gives the old name's sync records to the new name (syncMu_ taken here).
  Status moveSyncRecords(const std::string& oldName, const std::string& newName);

  // --- servers: the catalogue (catalogue.cpp) ------------------------------
  // One read of a server's catalogue: as stored, the server's branches (none
  // when listing failed) and where its catalogue branch stood (zero: none).
  struct IndexRead {
    RemoteInfo info;
    RemoteIndex stored;
    std::optional<BranchMap> branches;
    Hash serverHead;
  };
  // `branches`: the server's branches as just listed, when the caller has
  // them (a push lists them after sending); else they are listed here.
  Result<IndexRead> readServerIndex(const Context& ctx, const std::string& server,
                                    const std::optional<BranchMap>& branches = std::nullopt);
  // The catalogue filtered to the books still on the server, and the
  // server's branches.
  Result<std::pair<RemoteIndex, std::optional<BranchMap>>> fetchIndex(const Context& ctx, const std::string& server);
  Result<BranchMap> listServerBranches(const Context& ctx, const std::string& server, const RemoteInfo& info);
  Result<RemoteIndex> readIndexAt(const std::string& ref);
  // Publishes the catalogue after a push; one retry when another publish
  // got there first. withCatalogue wraps its failure for the push's caller.
  Status pushIndex(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                   const std::optional<BranchMap>& advertised);
  // `listed`: `advertised` is the server's listing of this very moment, so
  // the catalogue read lists nothing again (not on a retry).
  Status publishIndex(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                      const std::optional<BranchMap>& advertised, bool listed = false);
  Status withCatalogue(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                       const std::optional<BranchMap>& advertised);

  // --- servers: the upload-status refresh (upload_refresh.cpp) -------------
  // One row per configured server, in name order; never fails as a whole.
  std::vector<RemoteStatus> RefreshUploadStatus(const Context& ctx, const std::vector<std::string>& paths);
  Result<std::vector<std::string>> refreshTargets(const std::vector<std::string>& paths);
  RemoteStatus refreshOneServer(const Context& ctx, const std::string& server, const std::vector<std::string>& paths);
  Status refreshTrackingRefBounded(const Context& ctx, const std::string& server, const std::string& path,
                                   std::chrono::milliseconds limit);

  // --- servers: rewrite propagation (rewrite_propagation.cpp) --------------
  // Carries pending rewrites of `paths` to the server before a push; gives
  // the paths forced. kNewerElsewhere: nothing at all may be pushed.
  std::pair<std::vector<std::string>, Status> mirrorRewrites(const Context& ctx, const std::string& server,
                                                             const std::vector<std::string>& paths);
  // The server's head of a book, refreshed into its tracking ref (zero: none).
  Result<Hash> readServerHead(const Context& ctx, const std::string& server, const std::string& path,
                              const std::string& ref);
  Status clearRewriteIntent(const std::string& path);

  // --- servers: the server test (remote_conn.cpp) --------------------------
  // Lists the server's refs with its stored credentials. The error is set
  // only for a bad or unknown name; an unreachable server is a result.
  Result<TestResult> TestRemote(const Context& ctx, std::string_view name);
  // Fetches `refspecs` (forced ones begin with "+") from the server into the
  // store, under the server's lock and within the transfer deadline counted
  // from taking it (or `limit`, what is left of an operation's budget).
  // Nothing new to fetch is success. Callers reopen the repository
  // afterwards to see the new refs.
  Status withRemoteFetch(const Context& ctx, const std::string& server, const std::vector<std::string>& refspecs,
                         const RemoteInfo& info, std::optional<Context::Clock::duration> limit = std::nullopt);

  // --- servers: fetch and sync states (transfer.cpp) -----------------------
  // Fetches the server's copies of `paths` (folders expanded to the books
  // below them) into their tracking refs and records their sync states.
  // Books the server does not list are left out and named in Missing.
  Result<FetchResult> FetchPaths(const Context& ctx, const std::string& server, const std::vector<std::string>& paths);
  // The cleaned paths, each followed by the watched paths below it, without
  // repeats.
  Result<std::vector<std::string>> expandPaths(const std::vector<std::string>& paths);
  // Records the states of `paths` from their tracking refs; gives the paths
  // now behind or diverged.
  std::vector<std::string> recordFetched(const std::string& server, const std::vector<std::string>& paths,
                                         const RemoteInfo& info);
  // One book's copy into its tracking ref (kNoVersionsYet when the server
  // lacks it); the Locked form is for callers holding the write lock.
  Status refreshTrackingRef(const Context& ctx, const std::string& server, const std::string& path);
  Status refreshTrackingRefLocked(const Context& ctx, const std::string& server, const std::string& path);
  // Fetches the listed sources of `specs` ("+src:dst") under the server's
  // lock and deadline, on one connection; gives the specs fetched.
  Result<std::vector<std::string>> fetchListed(const Context& ctx, const std::string& server, const RemoteInfo& info,
                                               const std::vector<std::string>& specs);
  // Runs `op` under the server's lock, within the transfer deadline (or
  // `limit`) counted from taking it, with the store's handle, the address
  // and credentials.
  using ServerTransfer = std::function<Status(GitRepo&, git_repository*, const std::string& url, RemoteCredentials&)>;
  Status underServerLock(const Context& ctx, const std::string& server, const RemoteInfo& info,
                         const ServerTransfer& op, std::optional<Context::Clock::duration> limit = std::nullopt);
  // Notes the time of the server's last successful transfer.
  void UsedRemote(std::string_view name);
  std::optional<TimePoint> remoteUsedAt(const std::string& name) const;

  // --- servers: sync states and pushing (sync.cpp) -------------------------
  // Every recorded state, then an "ahead" row per pending rewrite without a
  // record. Reads files and refs only.
  Result<std::vector<SyncState>> SyncStates();
  std::optional<SyncState> pendingRewriteState(GitRepo& repo, const RewriteIntent& intent);
  bool rewritePendingFor(const std::string& ref, const std::string& server);
  // Pushes the books' branches to the server (never forced). A server copy
  // holding versions the library lacks refuses the whole push with
  // kNewerElsewhere; the books are then fetched so their divergence can be
  // shown (Fetched).
  std::pair<FetchResult, Status> pushPaths(const Context& ctx, const std::string& server,
                                           const std::vector<std::string>& paths, bool background);
  std::pair<FetchResult, Status> finishPush(const Context& ctx, const std::string& server, const RemoteInfo& info,
                                            const std::vector<std::string>& pushed,
                                            const std::map<std::string, Hash>& sent, bool background);
  // Pushes `refs` under the server's lock and deadline after checking each
  // against the server's listing on the same connection. Gives whether
  // anything was sent (false: all already there).
  Result<bool> pushChecked(const Context& ctx, const std::string& server, const RemoteInfo& info,
                           const std::vector<PushRef>& refs);
  void markPushedAt(const std::string& server, const std::map<std::string, Hash>& heads, const RemoteInfo& info);
  void markPushed(const std::string& server, const std::vector<std::string>& paths, const RemoteInfo& info);
  void pushMainIfAbsent(const Context& ctx, const std::string& server, const RemoteInfo& info);
  // Publishing the server catalogue: the call point of the remote pusher,
  // which does not publish anything yet; builds the answer from its
  // arguments.
  std::pair<FetchResult, Status> withCatalogue(const Context& ctx, const std::string& server,
                                               const std::map<std::string, Hash>& sent,
                                               const std::optional<std::map<std::string, Hash>>& advertised,
                                               FetchResult result);

  // --- servers: divergence preview and resolution (divergence.cpp) --------
  // Fetches the book's server copy and shows how it relates to the
  // library's branch; proposes a sibling name for a parted book. Takes no
  // write lock and records no sync state.
  Result<Divergence> PreviewDivergence(const Context& ctx, const std::string& server, const std::string& path);
  // Carries out `choice` ("keep-both", "keep-mine", "take-server"). A
  // non-empty `token` must still match the heads (kNewerElsewhere
  // otherwise); `sibling` is the keep-both copy's path, empty: the one the
  // preview proposed.
  Result<FetchResult> ResolveDivergenceInto(const Context& ctx, const std::string& server, const std::string& path,
                                            const std::string& choice, const std::string& token,
                                            const std::string& sibling);
  Result<FetchResult> keepBoth(const Context& ctx, const std::string& server, const std::string& path,
                               const Hash& serverHead, const std::string& token, const std::string& sibling);
  // Forces the server's branch to `localHead` only while it is still at
  // `serverHead`, after both heads are kept as backups.
  Result<FetchResult> keepMine(const Context& ctx, const std::string& server, const std::string& path,
                               const Hash& localHead, const Hash& serverHead);

  // --- servers: taking a server's copy (take.cpp) ----------------------------
  // Makes `path` the server's version from its tracking ref and moves the
  // branch to it; local files that would be lost are moved aside, the old
  // head is kept as a backup. Pushed holds the path.
  Result<FetchResult> TakeRemote(const Context& ctx, const std::string& server, const std::string& path);
  // The same, where a preview showed what would be moved aside: the run
  // moves exactly that, under the names shown, or is refused
  // (kNewerElsewhere) before anything changes. `expected` may be none.
  Result<FetchResult> takeRemotePlanned(const Context& ctx, const std::string& server, const std::string& path,
                                        const TakePlanned* expected);
  // What TakeRemote would do now: the files replaced and added and the
  // local files moved aside with their new names. Reads the tracking ref an
  // earlier fetch filled; writes nothing and remembers the plan for the
  // resolution that carries its token.
  Result<TakePreview> PreviewTakeRemote(const Context& ctx, const std::string& server, const std::string& path);

  // --- autosave settings and notes (autosave.cpp) -----------------------------
  AutosaveSettings GetAutosaveSettings();
  Result<AutosaveSettings> SetAutosaveSettings(bool enabled, int64_t intervalMinutes, int64_t thresholdKB,
                                               std::vector<std::string> books, bool autoPush,
                                               std::vector<std::string> pushServers);
  // List maintenance: nothing without a settings file; saved only when
  // something changed.
  Status remapAutosavePaths(const std::map<std::string, std::string>& moved);
  Status removeAutosaveServer(const std::string& server);
  Status renameRemoteInSettings(const std::string& oldName, const std::string& newName);
  void appendNote(const std::string& kind, const std::string& path, const std::string& remote,
                  const std::string& message);
  std::vector<AutosaveNote> DrainAutosaveNotes();
  std::optional<TimePoint> autosaveMutedAt(const std::string& key);
  void muteAutosave(const std::string& key);
  void clearAutosaveMute(const std::string& key);
  // A note once per autosave interval per book (kind "save_failed") or per
  // mute key; the second answers whether the note was made.
  void suppressAndTell(const Context& ctx, const std::string& book, const std::string& message);
  bool suppressAndTellKind(const Context& ctx, const std::string& kind, const std::string& key,
                           const std::string& server, const std::string& message);
  void setAutosaveClockForTest(std::function<TimePoint()> clock);

  // --- the autosave pass (autosave_pass.cpp) -----------------------------------
  // One pass over the chosen books: an automatic version of each book changed
  // for a whole interval by enough bytes, pushed to the chosen servers when
  // asked for. Fails only when the store is closed or foreign; everything
  // else becomes a note or a book left for a later pass. A pass already
  // running or a library switch begun makes it return at once.
  Status AutosaveTick(const Context& ctx);
  // The book's eligibility time, recorded now when it has none.
  TimePoint markEligible(const std::string& book);
  void forgetEligible(const std::string& book);
  // Forgets every eligibility time but those of `seen`.
  void pruneEligible(const std::set<std::string>& seen);
  bool bookStillWatched(const std::string& book);


  // --- moving versioned paths (rename.cpp, replay.cpp) ----------------------
  // Before the file API moves `from` to `to`: checks, plans and journals the
  // move. The plan holds the move slot until it is applied, aborted or gone.
  Result<std::shared_ptr<MovePlan>> PrepareMove(const Context& ctx, std::string_view from, std::string_view to);
  // After the item moved: replays and carries everything; on failure undoes
  // its own steps and moves the item back.
  Status ApplyMove(const Context& ctx, MovePlan& plan);
  // The item did not move (or was moved back): the plan's journal goes.
  void AbortMove(MovePlan& plan);
  Result<MovePlan> planMove(const std::string& from, const std::string& to);
  // Carries the watch list, intents, rules, marks, backups and autosave
  // books; the write lock held. `repo` may be none.
  Status finishMove(MovePlan& plan, const std::shared_ptr<GitRepo>& repo);
  Status moveFilesBack(const MovePlan& plan);
  // Removes the plan's journal if it is still the one the plan wrote.
  Status clearMoveJournal(MovePlan& plan);

  // --- folder copies and the wipe question (foldercopy.cpp) --------------------
  // 0: not a managed folder server here; 1: its store is found and marked;
  // 2: its store cannot be found although this application made it.
  int folderOwnership(const std::string& name);
  // Writes the readable copies of the pushed books into a folder server's
  // folder and removes (or asks about) the copies of vanished books. Does
  // nothing for other servers.
  Result<FolderCopyResult> mirrorFolderCopy(const Context& ctx, const FolderCopyInput& in);
  Status mirrorFolderPath(const Context& ctx, GitRepo& repo, const std::string& copyRoot, const std::string& book,
                          FolderManifest& m, const std::string& head, const std::vector<std::string>& known);
  // The folder copy at the end of a push (the push calls this after its
  // catalogue is published): inline, its failure comes back as `stale` and
  // a standing wipe ask as `wipeAsk`; in the background (`async`) it runs on
  // a task of its own and tells its outcome through the autosave notes.
  struct FolderCopyOutcome {
    bool stale = false;
    std::optional<std::vector<std::string>> wipeAsk;
  };
  FolderCopyOutcome folderCopyAfterPush(const Context& ctx, FolderCopyInput in);
  // Waits for the background folder copies started so far.
  void waitForFolderCopies();
  Result<FolderCopyResult> folderWipeState(const std::string& name);
  Status answerFolderWipe(const Context& ctx, const std::string& name, bool keep);
  std::vector<FolderWipeRow> FolderWipeStates();
  // --- attaching a folder (attach.cpp) -----------------------------------------
  // The books a folder holds and how each compares with the library; changes
  // nothing.
  Result<AttachedFolder> InspectAttached(const std::string& folder);
  // Saves the folder as a server and applies `mode` ("verify", "replace",
  // "fill_missing"); an empty name asks for a generated one. Books handled
  // before a failure stay handled.
  std::pair<AttachResult, Status> AttachRemote(const Context& ctx, const std::string& folder, const std::string& name,
                                               const std::string& mode);
  Result<std::pair<RemoteInfo, AttachedFolder>> attachLocked(const std::string& folder, const std::string& name);
  Status attachFetch(const Context& ctx, const std::string& server, const std::string& path);
  // Copies a book's history from a folder server's store into the library's
  // store and points `refs/remotes/<server>/…` at it.
  Status fetchFromAttached(const Context& ctx, const std::string& server, const std::string& ref);
  std::string compareAttachedPath(GitRepo* lib, GitRepo& folder, const std::string& path, const Hash& tip);
  // What "replace" and "fill_missing" do with each fetched book: take the
  // server's copy, or bring a missing book in. They call the synchronisation's
  // TakeRemote and Materialise (attach_modes.cpp).
  Status attachTakeRemote(const Context& ctx, const std::string& server, const std::string& path);
  Status attachMaterialise(const Context& ctx, const std::string& server, const std::string& path);

  // --- servers: bringing a book in (materialise.cpp) -------------------------
  // Writes the server's version of `path` (from its tracking ref) into the
  // library, at the path or, when that is taken by something without
  // versions here, at a "с сервера" sibling; gives the target and the head.
  Result<Materialised> Materialise(const Context& ctx, const std::string& server, const std::string& path);
  // Watches a top-level folder with the rules a version carried (anything
  // else: nothing happens). The write lock held by the caller.
  Result<WatchEntry> watchWithRules(const std::string& path, std::string_view pathKind, const Rules& rules);
  // Drops the watch entry of exactly `path`, if there is one. The write lock
  // held by the caller.
  Status removeWatchEntry(const std::string& path);

  // Compacts the stores of this library's folder servers the way
  // housekeeping compacts the library's; a failure is logged and leaves
  // that store as it was.
  void housekeepFolderStores(const Context& ctx, bool force, int64_t looseThreshold, std::time_t graceSeconds);

 private:
  Status editAutosave(const std::function<bool(AutosaveSettings&)>& change);
  bool mutedNow(const std::string& key);
  AutosaveState autosave_;  // its mutex is the autosave lock

  explicit Service(std::string root) : root_(std::move(root)) {}
  // State lock held by the caller (or during Open).
  Status openRepositoryLocked();

  std::string root_;
  LockFile lock_;  // absent in recovery instances
  bool foreign_ = false;
  mutable std::shared_mutex mu_;  // state lock: repo_, cache_, watch_, cacheDirty_, cacheGeneration_, closed_, foreign_
  std::shared_ptr<GitRepo> repo_;
  std::shared_ptr<StatCache> cache_;
  std::shared_ptr<WatchStore> watch_;  // the cached watch list
  bool cacheDirty_ = false;
  uint64_t cacheGeneration_ = 0;
  bool closed_ = false;
  std::mutex busyMu_;  // guards repacking_ and switching_
  bool repacking_ = false;
  bool switching_ = false;
  std::mutex writeMu_;
  std::mutex metaMu_;
  std::mutex attachMu_;
  std::mutex syncMu_;
  mutable std::mutex previewMu_;  // guards previewClosed_ and previews_ (but its timers)
  bool previewClosed_ = false;
  mutable std::mutex secretsMu_;
  std::shared_ptr<SecretStore> secrets_;
  std::map<std::string, TimePoint> remoteUsed_;  // guarded by mu_
  struct HeadFilesMemo {
    Hash commit;
    std::string kind;
    std::shared_ptr<const HeadFileMap> files;
    std::shared_ptr<FileList> list;  // until `files` is made from it
  };
  std::mutex headsMu_;  // guards heads_; a leaf lock
  std::map<std::string, HeadFilesMemo> heads_;  // by watched path
  mutable std::mutex hooksMu_;  // guards the three below; a leaf lock
  std::shared_ptr<library::Locks> pathLocks_;
  std::shared_ptr<MoveSlot> moveSlot_ = std::make_shared<MoveSlot>();
  EntryStatFn entryStat_;
  RefWriter refWriter_;
  // Open previews; their timer thread is joined before the rest of the
  // service goes (hence next to last).
  PreviewTable previews_{[this](const std::string& token) { expirePreview(token); }};
  // Background folder copies, joined before anything else of the service
  // goes away (hence the last member).
  struct CopyTasks {
    std::mutex mu;
    std::vector<std::thread> threads;
    ~CopyTasks();
  } copyTasks_;
};

// Makes sure a store of this application exists as `.git` in `root`: an
// existing folder must carry the ownership marker; a new store is built in a
// `.quorvel-init-*` folder and moved into place without replacing anything.
Status EnsureRepository(const std::string& root);
// kForeignStore unless the store folder carries the ownership marker.
Status checkOwnership(const std::string& storeDir);
Status writeMarker(const std::string& storeDir);
// The main commit every store begins with (the same hash in every store).
Result<Hash> writeMainCommit(GitRepo& repo);

// Start-up sweeps of leftovers of interrupted work.
Status sweepTemporaryRepositories(const std::string& root);
Status sweepTemporaryFiles(const std::string& root);
// Removes this library's leftover server-history preview folders from the
// system temporary folder, and those of libraries no program has open;
// never fails.
void sweepPreviewDirectories(const std::string& root);

}  // namespace quorvel::versions
