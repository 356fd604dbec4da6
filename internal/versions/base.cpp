/*
 * Opens a library's version store and guards its shared state. Openers take mu_ exclusively and go
 * through openRepositoryLocked, which sets repo_ only after the ownership check and a successful
 * open; readers take mu_ shared. A separate pair of flags under busyMu_ lets one switch or one
 * maintenance run claim the library at a time.
 */
#include "internal/versions/base.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/versions/errors.h"

namespace quorvel::versions {

ServiceBase::~ServiceBase() = default;

std::string ServiceBase::storeDir() const { return root_ + "/" + std::string(kStoreDirName); }
Status ServiceBase::openRepositoryLocked() {
  std::string dir = storeDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(Error(kNoRepository));
    return fail(sysError(errno, "stat " + dir));
  }
  if (auto own = checkOwnership(dir); !own) return own;
  auto repo = GitRepo::open(dir);
  if (!repo) return fail(repo.error());
  repo_ = std::move(*repo);
  return {};
}

bool ServiceBase::Foreign() const {
  std::shared_lock lk(mu_);
  return foreign_;
}

std::shared_ptr<GitRepo> ServiceBase::Repository() const {
  std::shared_lock lk(mu_);
  return repo_;
}

Status ServiceBase::writable() const {
  std::shared_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  if (foreign_) return fail(Error(kForeignStore));
  return {};
}

Status ServiceBase::ensureStoreLocked() {
  {
    // The shared lock must end with this block: refreshRepository locks mu_ exclusively and would
    // deadlock if it were still held here.
    std::shared_lock lk(mu_);
    if (repo_) return {};
  }
  if (auto st = EnsureRepository(root_); !st) return st;
  return refreshRepository();
}

Status ServiceBase::refreshRepository() {
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  if (repo_) return {};
  return openRepositoryLocked();
}

Status ServiceBase::reopenRepository() {
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  // Dropped first, so a failed reopen leaves no store open; callers holding the old shared_ptr
  // keep that object alive.
  repo_.reset();
  return openRepositoryLocked();
}

Status ServiceBase::BeginSwitch() {
  std::lock_guard lk(busyMu_);
  if (repacking_ || switching_) return fail(Error(kLibraryBusy));
  switching_ = true;
  return {};
}

// Clears the flag unconditionally, so call it only after a BeginSwitch that succeeded; otherwise
// it ends another caller's switch.
void ServiceBase::EndSwitch() {
  std::lock_guard lk(busyMu_);
  switching_ = false;
}

bool ServiceBase::switchPending() {
  std::lock_guard lk(busyMu_);
  return switching_;
}

Status ServiceBase::beginMaintenance() {
  std::lock_guard lk(busyMu_);
  if (repacking_ || switching_) return fail(Error(kLibraryBusy));
  repacking_ = true;
  return {};
}

void ServiceBase::endMaintenance() {
  std::lock_guard lk(busyMu_);
  repacking_ = false;
}

}  // namespace quorvel::versions
