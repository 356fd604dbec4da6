// The install lock: the in-process mutex, then an exclusive lock on byte 0
// of versions/.lock. The byte lock belongs to the open file, so the kernel
// drops it when a process dies: a crashed installer never blocks the next.
#include <memory>

#include "internal/install/detail.h"
#include "internal/install/install.h"
#include "internal/platform/filelock.h"

namespace quorvel::install {

Result<std::function<void()>> Service::acquireLock() const {
  const std::string path = detail::join(versionsDir(), kLockName);
  auto lock = platform::FileLock::tryLock(path);
  if (lock) {
    auto held = std::make_shared<platform::FileLock>(std::move(*lock));
    return std::function<void()>([held] { (void)held->release(); });
  }
  const Error& e = lock.error();
  if (e.is(platform::kLockHeld)) return fail(Error(kBusy));
  if (e.is(platform::kLockFailed)) {
    // A file system without byte locks: the store still works, protected
    // against this process's other tasks by mu_ alone.
    return std::function<void()>([] {});
  }
  return fail(wrap(e, "блокировка установки"));
}

Result<Service::LockGuard> Service::lockStore() {
  std::unique_lock<std::mutex> mu(mu_);
  auto release = acquireLock();
  if (!release) return fail(release.error());
  return LockGuard(std::move(mu), std::move(*release));
}

Status Service::TryLock(const std::function<Status()>& fn) {
  auto guard = lockStore();
  if (!guard) return fail(guard.error());
  return fn();
}

bool Service::tryWithLock(const std::function<Status()>& step) {
  auto guard = lockStore();
  if (!guard) return false;
  return step().has_value();
}

}  // namespace quorvel::install
