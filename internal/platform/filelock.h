// An exclusive advisory lock on byte 0 of a file, taken without waiting.
//
// It is an open-file-description lock (flock where the kernel lacks those):
// unlike a classic POSIX record lock it belongs to the open file, so it
// conflicts with a second open of the same file in this very process, and
// closing some other descriptor of the file does not drop it. The kernel
// releases it when the process dies, so a crash never leaves a file locked.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvel::platform {

// The lock is held by another open file (in this or another process).
extern const ErrorKind kLockHeld;    // "the lock is held elsewhere"
// The file was opened but could not be locked for another reason (no lock
// support on its file system); the errno is kept.
extern const ErrorKind kLockFailed;  // "cannot lock the file"

class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();  // releases, ignoring failures

  // Opens `path` for reading and writing (created with mode 0644 when
  // missing; never truncated, never deleted) and locks byte 0 exclusively
  // without waiting. A lock held elsewhere fails with kLockHeld, another
  // locking failure with kLockFailed; both keep the system's errno, as does
  // a failure to open. The file stays closed on failure.
  static Result<FileLock> tryLock(const std::string& path);

  bool held() const { return fd_ >= 0; }

  // Unlocks (a failure to unlock is ignored) and closes the file; the
  // failure of closing is returned. Nothing happens when not held.
  Status release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether some open file holds the lock of `path`, asked without taking it
// (so that a program taking it at this moment is never turned away). A file
// that does not exist is not locked; where the answer cannot be had, the
// lock counts as held.
bool lockHeldElsewhere(const std::string& path);

}  // namespace quorvel::platform
