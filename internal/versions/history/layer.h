// The history layer of the version service: what is done with a book's
// stored versions on this computer alone. Restore, discard and single-file
// restore with the writer that puts a tree on disk, comparisons, pruning,
// backups, reclaiming space and repacking, and moving versioned paths.
// Built on StoreLayer (store/layer.h); sync/layer.h builds on this.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/history/compare.h"
#include "internal/versions/history/filecompare.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/history/rename.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/store/layer.h"

namespace quorvel::versions {

class HistoryLayer : public StoreLayer {
 public:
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
  // The tree writer: checkShapeForWrite, then applyTreeInto (`written`:
  // ApplyOptions).
  Status applyTree(const std::string& path, std::string_view kind, const TreeMap& files, const Rules& rules,
                   JustWritten* written = nullptr, ReplaceCheck beforeReplace = {});
  Status applyTreeInto(const Context& ctx, const std::string& path, std::string_view kind, const TreeMap& files,
                       const Rules& rules, const ApplyOptions& opts);
  // Refuses to write a version of one shape over a path that has the other.
  Status checkShapeForWrite(const std::string& path, std::string_view kind);
  // One file written by writeRestoredFileTo; a large one is remembered in
  // the stat cache and in `written` (under `lib`, its library path).
  Status writeRestoredFile(GitRepo& repo, const std::string& location, const Hash& blob,
                           const std::string& lib = "", JustWritten* written = nullptr);
  // Remembers a file just written from `blob` in the stat cache (so that no
  // later version reads it again) and in `written` when given.
  void noteWritten(const std::string& lib, const FileStat& st, StatCache::Clock::time_point before, const Hash& blob,
                   JustWritten* written);
  Status restoreFromHead(GitRepo& repo, const std::string& path, const Rules& rules);
  // Safety and rewind versions.
  // `written`: files the running operation has just written (StoreHooks).
  Result<Snapshot> snapshotKind(const std::string& path, std::string_view fallbackKind, std::string_view title,
                                std::string_view kind, Rules rules, std::string_view restoredFrom,
                                std::string_view restoredFile, const JustWritten* written = nullptr);
  Result<std::string> commitSafety(GitRepo& repo, const std::string& path, std::string_view kind,
                                   std::string_view title);
  std::string safetyKind(GitRepo& repo, const std::string& path);
  // Another program wrote the file at `location` (tree key `key`) after the
  // safety version `safety` of `path` read it: a version like the safety
  // version with the file's bytes as they are now, on the path's branch
  // (write lock held). Gives its hash and the file's blob.
  Result<std::pair<Hash, Hash>> foldIntoSafety(GitRepo& repo, const std::string& path, const Hash& safety,
                                               const std::string& key, const std::string& location);
  Result<std::string> commitRewind(GitRepo& repo, const std::string& path, std::string_view kind,
                                   std::string_view title, const Rules& rules, std::string_view target,
                                   const JustWritten* written = nullptr);
  Result<bool> pathDiffers(GitRepo& repo, const std::string& path, const Hash& tree, const Rules& rules);
  Result<bool> fileDiffers(GitRepo& repo, const std::string& path);
  Result<WorkingFiles> diskHashes(const std::string& path, const Rules& rules);
  Result<std::optional<HeadVersion>> headVersion(const std::string& path, GitRepo* repo);
  std::pair<std::string, bool> watchedKindFromList(const std::string& path);
  std::pair<std::string, bool> watchedKindOf(const std::string& path);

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

  // --- what the layers above keep about rewritten and moved histories -------
  // Removes every sync record of the branch `ref`, whatever its server.
  virtual Status dropSyncRecords(const std::string& ref) = 0;
  // A rewritten history of `path` waits to be carried to each server (one
  // intent per configured server); the write lock is held by the caller.
  virtual Status recordRewriteIntent(const std::string& path, const Hash& oldHead, const Hash& newHead) = 0;
  // An abandoned rewrite of `ref` to `rewritten` (hex) carries nothing.
  virtual Status forgetRewriteIntent(const std::string& ref, const std::string& rewritten) = 0;
  // Pending rewrites follow the branches a move renamed.
  virtual Status moveRewriteIntents(const MovePlan& plan) = 0;
  // The autosave book list follows moved paths (old path -> new path).
  virtual Status remapAutosavePaths(const std::map<std::string, std::string>& moved) = 0;
  // Compacts the stores of this library's folder servers the way
  // housekeeping compacts the library's; a failure is logged and leaves
  // that store as it was.
  virtual void housekeepFolderStores(const Context& ctx, bool force, int64_t looseThreshold,
                                     std::time_t graceSeconds) = 0;

 protected:
  using StoreLayer::StoreLayer;

  std::shared_ptr<MoveSlot> moveSlot_ = std::make_shared<MoveSlot>();  // never replaced
};

}  // namespace quorvel::versions
