// Reclaiming space: deleting chosen backups of a path and compacting the
// store at once, and the background housekeeping that keeps the store
// compact. Both run as store maintenance (excluding a second run and a
// library switch) and hold the write lock while they change refs or objects.
#include <git2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>

#include "core/files.h"
#include "core/log.h"

#include "internal/platform/platform.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/repack.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/store/watch.h"
#include "internal/versions/store/wholeness.h"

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
// still in the old packs) is finished by the next one. It names, one a line,
// the backups those reclaims deleted: asked again for them (the writer
// retrying after a full disk), a reclaim finishes the compaction instead of
// finding them gone.
constexpr std::string_view kHousekeepingDueName = "quorvel-housekeeping-due";

struct MaintenanceGuard {
  HistoryLayer& svc;
  ~MaintenanceGuard() { svc.endMaintenance(); }
};

std::string duePath(const std::string& storeDir) { return storeDir + "/" + std::string(kHousekeepingDueName); }

// The backups whose removal waits for its compaction.
std::set<std::string> readHousekeepingDue(const std::string& storeDir) {
  std::set<std::string> out;
  auto text = readFile(duePath(storeDir));
  if (!text) return out;
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    if (nl > at) out.insert(text->substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

Status markHousekeepingDue(const std::string& storeDir, const std::vector<std::string>& backups) {
  std::set<std::string> names = readHousekeepingDue(storeDir);
  names.insert(backups.begin(), backups.end());
  std::string text;
  for (const auto& n : names) text += n + "\n";
  return replaceFileAtomic(duePath(storeDir), text, kTmpFilePrefix);
}

// Everything the refs but `dropped` reach is in the store: the repack that
// follows the removal reads all of it, and a store that lacks some of it is
// found before any backup goes.
Status refsWhole(GitRepo& repo, const std::vector<std::string>& dropped) {
  auto refs = listDirectRefs(repo);
  if (!refs) return fail(refs.error());
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, handle->get()); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_odb, void (*)(git_odb*)> odbGuard(odb, git_odb_free);
  std::vector<git_oid> tips;
  for (const auto& [name, h] : *refs) {
    if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) continue;
    git_oid oid = toOid(h);
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &oid) != 0) {
      git_error_clear();
      return fail(Error(kStoreDamaged)
                      .rewrap(std::string(kStoreDamaged.text) + ": the ref " + name + " names " + h.hex() +
                              ", which is missing"));
    }
    if (type == GIT_OBJECT_COMMIT) tips.push_back(oid);
  }
  return historyWhole(handle->get(), tips, Trust::kNothing);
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
  const std::string due = duePath(storeDir());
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

  // Every name is checked before anything is deleted. A name that an
  // earlier reclaim deleted before its compaction failed is taken as
  // removed: asked again, the compaction is finished.
  const std::set<std::string> removedBefore = readHousekeepingDue(storeDir());
  std::vector<std::string> live;
  for (const auto& name : backups) {
    if (!name.starts_with(*prefix))
      return Out{{}, fail(errorf("{} is not a backup of {}", quote(name), quote(*path)))};
    auto h = readRef(*repo, name);
    if (!h) return Out{{}, fail(h.error())};
    if (*h) {
      live.push_back(name);
    } else if (!removedBefore.contains(name)) {
      return Out{{}, fail(errorf("the backup {} is already gone", quote(name)))};
    }
  }
  if (!live.empty()) {
    auto holds = backupsHoldPinned(*repo, live);
    if (!holds) return Out{{}, fail(holds.error())};
    if (*holds)
      return Out{{}, fail(wrapf(Error(kPinnedBackup), "{}: {}", kPinnedBackup.text, quote(*path)))};
  }
  // A store that lacks what the other refs reach would fail the repack
  // after the backups went: it is found now, and nothing is deleted.
  if (auto st = refsWhole(*repo, live); !st) return Out{{}, fail(st.error())};

  if (auto st = markHousekeepingDue(storeDir(), live); !st) return Out{{}, fail(st.error())};
  for (const auto& name : backups) {
    if (std::find(live.begin(), live.end(), name) == live.end()) {
      result.removed.push_back(name);
      continue;
    }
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
  if (!kept) {
    result.compactionLeft = true;
    return Out{result, fail(kept.error().rewrap("the backups were deleted but housekeeping failed: " +
                                                 kept.error().message()))};
  }
  result.serverNote = std::string(kReclaimServerNote);
  return Out{result, {}};
}

}  // namespace quorvel::versions
