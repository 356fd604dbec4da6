#include "internal/versions/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/pusher.h"

namespace quorvel::versions {

namespace {

Result<std::string> serviceAbsolute(const std::string& root) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  if (ec) return fail(sysError(ec.value(), "absolute path of " + root));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Service::~Service() { joinCacheFlush(); }

Result<std::shared_ptr<Service>> Service::Open(const std::string& rootIn) {
  // libgit2's start-up parses the system's certificate bundle (several
  // milliseconds); it runs while the library is locked and swept, and
  // opening the repository waits for it.
  std::jthread init(gitInit);
  auto root = serviceAbsolute(rootIn);
  if (!root) return fail(root.error());
  auto lock = acquireLock(*root);
  if (!lock) return fail(lock.error());
  std::shared_ptr<Service> s(new Service(*root));
  s->lock_ = std::move(*lock);
  // The leftovers of interrupted work are swept before anything else reads
  // the library. The stat cache is not read here: a large book's cache takes
  // seconds to read on a busy machine, and only saving and status need it
  // (cacheFor reads it then, or the library runtime has it read in the
  // background once the library is open).
  Status swept = sweepTemporaryRepositories(s->root_);
  if (swept) swept = sweepTemporaryFiles(s->root_);
  if (swept) sweepStoreLeftovers(s->root_);
  if (swept) sweepPreviewDirectories(s->root_);
  auto bail = [&](Error e) -> Result<std::shared_ptr<Service>> {
    (void)s->lock_.release();
    return fail(std::move(e));
  };
  if (!swept) return bail(swept.error());
  if (auto st = s->openRepositoryLocked(); st) {
    // Nothing of ours writes yet: a damaged watch list is rebuilt before
    // anyone reads it.
    if (auto repaired = s->repairWatchList(); !repaired)
      log::printf("Версии: список книг под версиями не удалось восстановить: {}", repaired.error().message());
  } else {
    if (st.error().is(kForeignStore))
      s->foreign_ = true;
    else if (!st.error().is(kNoRepository))
      return bail(st.error());
  }
  return s;
}

std::shared_ptr<Service> Service::recoveryInstance(const std::string& storeDir) {
  return std::static_pointer_cast<Service>(recoveryBase(storeDir));
}

std::shared_ptr<ServiceBase> ServiceBase::recoveryBase(const std::string& storeDir) {
  gitInit();
  std::string dir = storeDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return bareInstance(std::filesystem::path(dir).parent_path().string());
}

std::shared_ptr<ServiceBase> ServiceBase::bareInstance(const std::string& root) {
  return std::shared_ptr<Service>(new Service(root));
}

Status Service::Close() {
  // A cache save started after a version finds the service closed and
  // writes nothing; it is waited for once the write lock is let go.
  struct JoinAfter {
    Service* s;
    ~JoinAfter() { s->joinCacheFlush(); }
  } joinAfter{this};
  std::lock_guard w(writeMu_);
  std::optional<Error> first;
  if (auto st = flushCacheLocked(); !st) first = st.error();
  closeAllPreviews();
  {
    std::unique_lock lk(mu_);
    repo_.reset();
    closed_ = true;
  }
  if (auto st = lock_.release(); !st && !first) first = st.error();
  if (first) return fail(*first);
  return {};
}

const std::vector<RecoveryHook>& recoveryHooks() {
  static const std::vector<RecoveryHook> hooks = {
      {"recoverPrune", recoverPrune},
      {"recoverRestore", recoverRestore},
      {"recoverMove", recoverMove},
      {"recoverTakeRemote", recoverTakeRemote},
      {"recoverMaterialise", recoverMaterialise},
  };
  return hooks;
}

Status Service::RecoverPending() {
  auto st = recoverPendingWith(recoveryHooks());
  // A forced push that a process ended in the middle leaves its temporary
  // ref behind; nothing else would ever remove it.
  (void)sweepPendingPushRefs(storeDir());
  return st;
}

}  // namespace quorvel::versions
