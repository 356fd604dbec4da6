// Locks on files: the library lock (`.quorvel.lock` in the library folder,
// one open of a library at a time across processes and within this one) and
// the copy lock of a folder server.
#pragma once

#include <string>

#include "core/error.h"
#include "internal/platform/filelock.h"

namespace quorvel::versions {

inline constexpr const char* kLibraryLockName = ".quorvel.lock";

class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(platform::FileLock f) : f_(std::move(f)) {}
  bool held() const { return f_.held(); }
  // Unlocks and closes; nothing for a lock never taken or already released.
  // The file itself is never deleted.
  Status release() { return f_.release(); }

 private:
  platform::FileLock f_;
};

// Takes the library lock of `root` without waiting; a lock held elsewhere,
// or one that cannot be taken, fails with kAlreadyOpen. A failure to open the
// file is returned unchanged.
Result<LockFile> acquireLock(const std::string& root);

// Takes a lock on `path` without waiting: held elsewhere gives
// kMirrorLockHeld; any other locking failure gives kNoAdvisoryLocks followed
// by ": " and the system's message.
Result<LockFile> tryLockFile(const std::string& path);

}  // namespace quorvel::versions
