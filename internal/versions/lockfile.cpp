/*
 * Takes file locks without waiting through the platform's tryLock, wraps a lock it gets in a
 * LockFile, and turns locking errors into the ones this library reports.
 */
#include "internal/versions/lockfile.h"

#include <cstring>

#include "internal/versions/errors.h"

namespace quorvel::versions {

Result<LockFile> acquireLock(const std::string& root) {
  std::string path = root + "/" + kLibraryLockName;
  auto lk = platform::FileLock::tryLock(path);
  if (lk) return LockFile(std::move(*lk));
  if (lk.error().is(platform::kLockHeld) || lk.error().is(platform::kLockFailed)) return fail(Error(kAlreadyOpen));
  return fail(lk.error());
}

Result<LockFile> tryLockFile(const std::string& path) {
  auto lk = platform::FileLock::tryLock(path);
  if (lk) return LockFile(std::move(*lk));
  if (lk.error().is(platform::kLockHeld)) return fail(Error(kMirrorLockHeld));
  if (lk.error().is(platform::kLockFailed)) {
    Error e(std::string(kNoAdvisoryLocks.text) + ": " + std::strerror(lk.error().sysErrno()));
    return fail(e.addKind(kNoAdvisoryLocks));
  }
  // Errors of any other kind pass through as they are, system error included.
  return fail(lk.error());
}

}  // namespace quorvel::versions
