/*
 * Opens a file, locks its byte 0 and hands the descriptor to a FileLock, which owns it until
 * release, destruction or a move. Locking and unlocking go through fcntl first and fall back to
 * flock; lockHeldElsewhere only asks, over a descriptor of its own that it closes again.
 */
#include "internal/platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

const ErrorKind kLockHeld{"the lock is held elsewhere"};
const ErrorKind kLockFailed{"cannot lock the file"};

namespace {

struct flock filelockByte0(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by open-file-description locks
  return fl;
}

// 0, or the errno of the failed attempt.
int filelockTake(int fd) {
  struct flock fl = filelockByte0(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  int e = errno;
  // Only EINVAL leads to the fallback: after a conflict, flock could grant what fcntl had just
  // refused.
  if (e != EINVAL) return e;
  // A kernel or file system without open-file-description locks: flock has
  // the same ownership rules (per open file), on the whole file.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  return errno == EWOULDBLOCK ? EAGAIN : errno;
}

void filelockDrop(int fd) {
  struct flock fl = filelockByte0(F_UNLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) (void)::flock(fd, LOCK_UN);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { (void)release(); }

Result<FileLock> FileLock::tryLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError(errno, "open " + path));
  int e = filelockTake(fd);
  if (e == 0) return FileLock(fd);
  ::close(fd);
  // POSIX lets a conflicting fcntl lock be reported with either number.
  if (e == EAGAIN || e == EACCES) {
    Error err(kLockHeld);
    err.withErrno(e);
    return fail(err);
  }
  Error err = sysError(e, "lock " + path);
  return fail(err.addKind(kLockFailed));
}

Status FileLock::release() {
  if (fd_ < 0) return {};
  filelockDrop(fd_);
  int fd = fd_;
  // Cleared before closing, so a failed close is not repeated on a number that may be in use
  // again.
  fd_ = -1;
  if (::close(fd) != 0) return fail(sysError(errno, "close lock file"));
  return {};
}

bool lockHeldElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno != ENOENT;
  struct flock fl = filelockByte0(F_WRLCK);
  // The kernel sets l_type to F_UNLCK when the lock could be taken, and otherwise describes the
  // conflicting one.
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace quorvel::platform
