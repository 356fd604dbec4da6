// Reclaiming space: deleting chosen backups of a path and compacting the
// store at once, and the background housekeeping that keeps the store
// compact. Both run as store maintenance (excluding a second run and a
// library switch) and hold the write lock while they change refs or objects.
#include <git2.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "core/files.h"
#include "core/log.h"

#include "internal/platform/platform.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/repack.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/store/watch.h"

namespace quorvel::versions {

namespace {

// Unforced runs wait until this many loose objects have collected.
constexpr int64_t kLooseThreshold = 500;
// Loose objects younger than this may belong to a writer that has not yet
// pointed a ref at them.
constexpr std::time_t kPruneGraceSeconds = 3600;

// Present while the store holds what a finished run would have removed: a
// reclaim writes it before it deletes backups, and a run that repacked and
// pruned removes it. While it is there the next run does not wait for loose
// objects to collect, so a reclaim cut short (backups gone, their objects
// still in the old packs) is finished by the next one.
constexpr std::string_view kHousekeepingDueName = "quorvel-housekeeping-due";

struct MaintenanceGuard {
  HistoryLayer& svc;
  ~MaintenanceGuard() { svc.endMaintenance(); }
};

Status markHousekeepingDue(const std::string& storeDir) {
  return replaceFileAtomic(storeDir + "/" + std::string(kHousekeepingDueName), "", kTmpFilePrefix);
}

}  // namespace

Status HistoryLayer::Housekeeping(const Context& ctx, bool force) {
  if (auto st = beginMaintenance(); !st) return st;
  MaintenanceGuard guard{*this};
  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return st;
  return housekeepingLocked(ctx, force);
}

Status HistoryLayer::housekeepingLocked(const Context& ctx, bool force) {
  if (auto st = refreshRepository(); !st) {
    if (st.error().is(kNoRepository)) return {};
    return st;
  }
  auto repo = Repository();
  if (!repo) return {};
  housekeepFolderStores(ctx, force, kLooseThreshold, kPruneGraceSeconds);
  const std::string due = storeDir() + "/" + std::string(kHousekeepingDueName);
  if (!force) {
    if (ctx.done()) return fail(ctx.err());
    if (countLoose(root_) < kLooseThreshold && ::access(due.c_str(), F_OK) != 0)
      return fail(Error(kHousekeepingNotNeeded));
  }
  std::time_t cutoff = std::time(nullptr) - kPruneGraceSeconds;
  Status done = [&]() -> Status {
    // Every older pack goes, whatever wrote it and whatever its age: the
    // store's other writers of packs hold the write lock (held here) or, for
    // a fetch, the incoming lock, so none of them has a pack in place whose
    // ref is still to come.
    std::unique_lock incoming(incomingMu_, std::try_to_lock);
    if (!incoming.owns_lock()) {
      crashPoint(kHousekeepingStepWaits);
      incoming.lock();
    }
    auto packed = repackReachable(*repo, storeDir(), std::nullopt, cutoff);
    // Whatever happened, handles opened before may still list deleted packs.
    auto reopened = reopenRepository();
    if (!packed) return fail(wrap(packed.error(), "repack"));
    if (auto st = pruneLooseObjects(*packed, cutoff); !st) return fail(wrap(st.error(), "prune"));
    if (::unlink(due.c_str()) != 0 && errno != ENOENT)
      log::printf("Версии: не удалось удалить {}: {}", due, sysError(errno, "remove").message());
    return reopened;
  }();
  // The repack's peak (every object of the store passes through it) goes
  // back to the system once the old handle and its caches are gone.
  repo.reset();
  platform::releaseFreedMemory();
  return done;
}

std::pair<ReclaimResult, Status> HistoryLayer::Reclaim(std::string_view pathIn, const std::vector<std::string>& backups) {
  using Out = std::pair<ReclaimResult, Status>;
  if (auto st = beginMaintenance(); !st) return Out{{}, fail(st.error())};
  MaintenanceGuard guard{*this};
  auto path = cleanLibraryPath(pathIn);
  if (!path) return Out{{}, fail(path.error())};
  if (backups.empty()) return Out{{}, fail(Error(kNoBackupsChosen))};
  auto noVersions = [&] {
    return Out{{}, fail(wrapf(Error(kNoVersionsYet), "{}: {}", kNoVersionsYet.text, quote(*path)))};
  };
  if (!Repository()) {
    if (auto st = writable(); !st) return Out{{}, fail(st.error())};
    return noVersions();
  }
  ReclaimResult result;
  result.path = *path;
  result.beforeBytes = objectStoreSize();

  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return Out{{}, fail(st.error())};
  if (auto st = refreshRepository(); !st && !st.error().is(kNoRepository)) return Out{{}, fail(st.error())};
  auto repo = Repository();
  if (!repo) return noVersions();
  auto prefix = backupPrefixFor(*path);
  if (!prefix) return Out{{}, fail(prefix.error())};

  // Every name is checked before anything is deleted.
  for (const auto& name : backups) {
    if (!name.starts_with(*prefix))
      return Out{{}, fail(errorf("{} is not a backup of {}", quote(name), quote(*path)))};
    auto h = readRef(*repo, name);
    if (!h) return Out{{}, fail(h.error())};
    if (!*h) return Out{{}, fail(errorf("the backup {} is already gone", quote(name)))};
  }
  auto holds = backupsHoldPinned(*repo, backups);
  if (!holds) return Out{{}, fail(holds.error())};
  if (*holds)
    return Out{{}, fail(wrapf(Error(kPinnedBackup), "{}: {}", kPinnedBackup.text, quote(*path)))};

  if (auto st = markHousekeepingDue(storeDir()); !st) return Out{{}, fail(st.error())};
  for (const auto& name : backups) {
    auto handle = repo->borrow();
    if (!handle) return Out{result, fail(handle.error())};
    int rc = git_reference_remove(handle->get(), name.c_str());
    if (rc != 0) return Out{result, fail(gitError(rc))};
    result.removed.push_back(name);
  }

  crashPoint(kReclaimStepDeleted);
  // The housekeeping replaces the store's handle; this one would keep the
  // old one, with its caches, alive.
  repo.reset();
  auto kept = housekeepingLocked(Context::background(), true);
  result.afterBytes = objectStoreSize();
  result.freedBytes = std::max<int64_t>(0, result.beforeBytes - result.afterBytes);
  if (!kept)
    return Out{result, fail(kept.error().rewrap("the backups were deleted but housekeeping failed: " +
                                                 kept.error().message()))};
  result.serverNote = std::string(kReclaimServerNote);
  return Out{result, {}};
}

}  // namespace quorvel::versions
