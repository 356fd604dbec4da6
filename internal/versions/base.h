// The version store of one library: what every layer of the service shares.
// The service is one object built in layers, each class deriving from the one
// below and declared in its layer's folder:
//
//   ServiceBase   (this file)         the open store, the state and the locks
//   StoreLayer    (store/layer.h)     watch list, saving, status, histories
//   HistoryLayer  (history/layer.h)   restore, compare, prune, backups, moves
//   SyncLayer     (sync/layer.h)      servers, transfers, autosave, previews
//   Service       (service.h)         opening and closing a library
//
// A lower layer never names a higher one. Where it must tell the layers
// above about its work (a save that changes what a server holds, a move that
// renames records kept for servers), it calls a pure virtual hook that the
// higher layer overrides.
//
// Lock order (a lock may be taken while holding only locks earlier in the
// list): attachMu_, writeMu_, path locks, then one of the per-server locks,
// syncMu_, metaMu_, autosaveMu_, previewMu_; last mu_. The autosave pass's
// run lock comes before all of them and is only ever tried. The stat cache's own
// mutex, a file-backed blob's mutex, an object batch's mutex, busyMu_,
// headsMu_, hooksMu_ and secretsMu_ are leaves. incomingMu_ is taken after
// writeMu_ and a per-server lock, and only the leaves after it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"
#include "internal/library/locks.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/statcache.h"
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

// Creating the store (store_init.cpp).
// Makes sure a store of this application exists as `.git` in `root`: an
// existing folder must carry the ownership marker; a new store is built in a
// `.quorvel-init-*` folder and moved into place without replacing anything.
Status EnsureRepository(const std::string& root);
// kForeignStore unless the store folder carries the ownership marker.
Status checkOwnership(const std::string& storeDir);
Status writeMarker(const std::string& storeDir);
// The main commit every store begins with (the same hash in every store).
Result<Hash> writeMainCommit(GitRepo& repo);

class ServiceBase {
 public:
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;
  virtual ~ServiceBase();

  // A service of every layer over the library holding `storeDir`: no
  // library lock, no repository opened yet (refreshRepository opens it).
  // Recovery hooks use it, each asking for the layer it works in; only the
  // whole service can be made, so the factory lives with it (service.cpp).
  static std::shared_ptr<ServiceBase> recoveryBase(const std::string& storeDir);
  // The same over the library at `root`, opened by no one.
  static std::shared_ptr<ServiceBase> bareInstance(const std::string& root);
  template <class Layer>
  static std::shared_ptr<Layer> recoveryInstanceAs(const std::string& storeDir) {
    return std::static_pointer_cast<Layer>(recoveryBase(storeDir));
  }

  bool Foreign() const;
  // The open store, or none (no store yet, a foreign store, closed).
  std::shared_ptr<GitRepo> Repository() const;
  const std::string& root() const { return root_; }
  std::string storeDir() const;

  // The write lock: held by every operation that writes objects, refs,
  // journals or the store's JSON files, for its whole run.
  std::mutex& writeMutex() { return writeMu_; }
  // Held shared by a fetch into the store from its download to its last ref
  // update (fetches do not take the write lock), and exclusively by a repack
  // while it decides on and deletes older packs: a pack a fetch has placed
  // but not yet named in a ref is never taken for one nothing needs.
  std::shared_mutex& incomingMutex() { return incomingMu_; }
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

  // The process-wide path lock table the file API uses; a service without
  // one uses a table of its own.
  void setPathLocks(std::shared_ptr<library::Locks> locks);
  std::shared_ptr<library::Locks> pathLocks();
  // For tests: how tree walks read an entry's status, and how a save points
  // the branch at its new commit.
  void setEntryStatForTest(EntryStatFn fn);
  using RefWriter = std::function<Status(GitRepo&, const std::string& ref, const Hash& target)>;
  void setRefWriterForTest(RefWriter fn);

 protected:
  explicit ServiceBase(std::string root) : root_(std::move(root)) {}
  // State lock held by the caller (or during Open).
  Status openRepositoryLocked();

  std::string root_;
  LockFile lock_;  // absent in recovery instances
  bool foreign_ = false;
  mutable std::shared_mutex mu_;  // state lock: repo_, cache_, watch_, notices_, cacheDirty_, cacheGeneration_, closed_, foreign_
  std::shared_ptr<GitRepo> repo_;
  std::shared_ptr<StatCache> cache_;
  std::shared_ptr<WatchStore> watch_;  // the cached watch list
  std::vector<std::string> notices_;   // repairs the writer must hear of
  bool cacheDirty_ = false;
  uint64_t cacheGeneration_ = 0;
  uint64_t cacheDrops_ = 0;  // times recovery dropped the loaded cache
  bool closed_ = false;
  std::mutex busyMu_;  // guards repacking_ and switching_
  bool repacking_ = false;
  bool switching_ = false;
  std::mutex writeMu_;
  std::shared_mutex incomingMu_;
  std::mutex metaMu_;
  std::mutex attachMu_;
  std::mutex syncMu_;
  mutable std::mutex previewMu_;  // guards the preview table's state (but its timers)
  mutable std::mutex secretsMu_;
  std::map<std::string, TimePoint> remoteUsed_;  // guarded by mu_
  mutable std::mutex hooksMu_;  // guards the three below and the move slot; a leaf lock
  std::shared_ptr<library::Locks> pathLocks_;
  EntryStatFn entryStat_;
  RefWriter refWriter_;
};

}  // namespace quorvel::versions
