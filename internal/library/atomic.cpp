#include "internal/library/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/files.h"
#include "internal/library/errors.h"

namespace quorvel::library {

namespace atomic_detail {

constexpr int kRenameAttempts = 5;
constexpr auto kRenamePauseStep = std::chrono::milliseconds(20);

// The temporary file's number: a random 32-bit decimal.
Result<std::string> randomNumber() {
  std::uint32_t v = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, "getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  return std::to_string(v);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A failure to read `path`, an entry of a copy's source: marked
// kCopyUnreadable when permission was refused, and named in `stoppedAt`.
Error sourceFailure(int err, const std::string& context, const std::string& path, std::string* stoppedAt) {
  Error e = sysError(err, context + " " + path);
  if (err == EACCES || err == EPERM) e.addKind(kCopyUnreadable);
  if (stoppedAt) *stoppedAt = path;
  return e;
}

Status copyFileTo(const std::string& source, const std::string& target, std::string* stoppedAt) {
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(sourceFailure(errno, "open", source, stoppedAt));
  struct stat st {};
  if (::fstat(fd, &st) < 0) {
    const int e = errno;
    ::close(fd);
    return fail(sourceFailure(e, "stat", source, stoppedAt));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (stoppedAt) *stoppedAt = source;
    return fail(sysError(EINVAL, "read " + source).addKind(kCopySpecial));
  }
  auto data = readToEnd(fd, "read " + source);
  ::close(fd);
  if (!data) {
    if (stoppedAt) *stoppedAt = source;
    Error e = data.error();
    if (e.sysErrno() == EACCES || e.sysErrno() == EPERM) e.addKind(kCopyUnreadable);
    return fail(e);
  }
  return WriteAtomic(target, *data);
}

// Folders are made 0700 while they are filled (a source folder without
// write permission must not stop its own copy) and given the source's
// permission bits once whole.
Status copyTree(const std::string& source, const std::string& target, const struct stat& st,
                std::string* stoppedAt) {
  if (auto made = mkdirAll(target, 0700); !made) return made;
  auto names = sortedDirNames(source);
  if (!names) {
    const int e = names.error().sysErrno();
    if (stoppedAt) *stoppedAt = source;
    Error err = names.error();
    if (e == EACCES || e == EPERM) err.addKind(kCopyUnreadable);
    return fail(err);
  }
  for (const auto& name : *names) {
    std::string s = joinPath(source, name);
    std::string t = joinPath(target, name);
    struct stat est {};
    if (::lstat(s.c_str(), &est) < 0) return fail(sourceFailure(errno, "lstat", s, stoppedAt));
    if (S_ISDIR(est.st_mode)) {
      if (auto r = copyTree(s, t, est, stoppedAt); !r) return r;
    } else if (S_ISREG(est.st_mode)) {
      if (auto r = copyFileTo(s, t, stoppedAt); !r) return r;
    } else if (S_ISLNK(est.st_mode)) {
      // Recreated, never followed: copying through a link could pull a file
      // from outside the library into it.
      std::vector<char> buf(static_cast<size_t>(est.st_size > 0 ? est.st_size : 255) + 1);
      ssize_t n = ::readlink(s.c_str(), buf.data(), buf.size());
      if (n < 0) return fail(sourceFailure(errno, "readlink", s, stoppedAt));
      std::string to(buf.data(), static_cast<size_t>(n));
      if (::symlink(to.c_str(), t.c_str()) < 0) return fail(sysError(errno, "symlink " + t));
    } else {
      if (stoppedAt) *stoppedAt = s;
      return fail(errorf("cannot copy special file {}", s).addKind(kCopySpecial));
    }
  }
  if (::chmod(target.c_str(), st.st_mode & 07777) < 0) return fail(sysError(errno, "chmod " + target));
  return {};
}

// The sibling of `target` a copy fills before it is renamed into place.
std::string copyTempPath(const std::string& target, std::string_view prefix) {
  auto p = std::filesystem::path(target);
  return (p.parent_path() / (std::string(prefix) + p.filename().string())).string();
}

// Only a rename across file systems is done by copying: any other refusal
// (no permission, a target in the way, a folder into itself) would refuse
// the copy's removal of the source or its placing as well, and a copy made
// first would be left behind.
bool renameFailureAllowsCopy(int err) { return err == EXDEV; }

}  // namespace atomic_detail

Status WriteAtomic(const std::string& target, std::string_view content) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
  ReplaceOptions opts;
  opts.tmpPrefix = ".quorvel-tmp-";
  opts.mode = mode;
  opts.tmpSuffix = atomic_detail::randomNumber;
  opts.rename = renameWithRetry;
  return replaceFileAtomic(target, content, opts);
}

Status renameWithRetry(const std::string& temp, const std::string& target) {
  Error last;
  for (int attempt = 1; attempt <= atomic_detail::kRenameAttempts; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    last = sysError(errno, "rename " + temp + " " + target);
    std::this_thread::sleep_for(atomic_detail::kRenamePauseStep * attempt);
  }
  return fail(std::move(last));
}

Status renameInLibrary(const std::string& source, const std::string& target) {
  auto renameErr = [&](int e) { return fail(sysError(e, "rename " + source + " " + target)); };
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e != EEXIST && e != EINVAL) return renameErr(e);
  // Something is at the target (or the file system cannot say so
  // atomically): only a file may replace a file.
  struct stat ss {}, ts {};
  if (::lstat(source.c_str(), &ss) < 0) return renameErr(errno);
  if (::lstat(target.c_str(), &ts) < 0) {
    if (e == EEXIST || errno != ENOENT) return renameErr(e);
  } else if (S_ISDIR(ss.st_mode) || S_ISDIR(ts.st_mode)) {
    return renameErr(EEXIST);
  }
  if (::rename(source.c_str(), target.c_str()) < 0) return renameErr(errno);
  return {};
}

Status moveFile(const std::string& source, const std::string& target, const MoveStep& step) {
  auto renamed = renameInLibrary(source, target);
  if (renamed) return {};
  if (!atomic_detail::renameFailureAllowsCopy(renamed.error().sysErrno())) return renamed;
  struct stat st {};
  if (::lstat(source.c_str(), &st) < 0 || S_ISLNK(st.st_mode)) return renamed;
  return copyThenRemove(source, target, step);
}

std::string moveCopyPath(const std::string& target) {
  return atomic_detail::copyTempPath(target, ".quorvel-tmp-move-");
}

namespace atomic_detail {

// Removes the source of a move whose copy is in place. When nothing of it
// can be removed, the copy goes instead and the move is undone; a folder is
// first renamed aside in its own folder, which fails as a whole when it may
// not be removed from there.
Status removeMovedSource(const std::string& source, const std::string& target, bool isDir) {
  std::error_code ec;
  if (!isDir) {
    if (::unlink(source.c_str()) == 0) return {};
    Error e = sysError(errno, "remove " + source);
    std::filesystem::remove_all(target, ec);
    return fail(e);
  }
  const std::string aside = copyTempPath(source, ".quorvel-tmp-gone-");
  std::filesystem::remove_all(aside, ec);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) < 0) {
    Error e = sysError(errno, "remove " + source);
    std::filesystem::remove_all(target, ec);
    return fail(e);
  }
  std::filesystem::remove_all(aside, ec);
  if (!ec) return {};
  // Part of it is gone already: the whole copy stays at the target and what
  // is left goes back to the source's place.
  Error e = sysError(ec.value(), "remove " + source);
  (void)::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, source.c_str(), RENAME_NOREPLACE);
  return fail(e);
}

}  // namespace atomic_detail

Status copyThenRemove(const std::string& source, const std::string& target, const MoveStep& step) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) < 0) return fail(sysError(errno, "stat " + source));
  const std::string tmp = moveCopyPath(target);
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);  // a leftover of an interrupted move to the same place
  if (ec) return fail(sysError(ec.value(), "remove " + tmp));
  Status copied = S_ISDIR(st.st_mode) ? copyDir(source, tmp) : copyFileFallback(source, tmp);
  if (copied && !S_ISDIR(st.st_mode)) {
    // The file copy is not flushed by itself; the rename below must not
    // publish a file whose bytes may still be lost.
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) < 0) copied = fail(sysError(errno, "sync " + tmp));
    if (fd >= 0) ::close(fd);
  }
  if (copied) {
    if (step) step("move-copied");
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) < 0)
      copied = fail(sysError(errno, "rename " + tmp + " " + target));
  }
  if (!copied) {
    std::filesystem::remove_all(tmp, ec);
    return copied;
  }
  if (step) step("move-copy-placed");
  return atomic_detail::removeMovedSource(source, target, S_ISDIR(st.st_mode));
}

Status copyFileFallback(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(sysError(errno, "open " + source));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(sysError(e, "open " + target));
  }
  Status result;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(sysError(errno, "read " + source));
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail(sysError(errno, "write " + target));
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  ::close(in);
  ::close(out);
  return result;
}

Status copyDir(const std::string& source, const std::string& target, std::string* stoppedAt) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) < 0) return fail(atomic_detail::sourceFailure(errno, "lstat", source, stoppedAt));
  if (!S_ISDIR(st.st_mode)) return fail(sysError(ENOTDIR, "copy " + source));
  return atomic_detail::copyTree(source, target, st, stoppedAt);
}

Status copyFile(const std::string& source, const std::string& target, std::string* stoppedAt) {
  return atomic_detail::copyFileTo(source, target, stoppedAt);
}

Status copyWhole(const std::string& source, const std::string& target, std::string* stoppedAt) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) < 0) return fail(atomic_detail::sourceFailure(errno, "lstat", source, stoppedAt));
  const std::string tmp = atomic_detail::copyTempPath(target, ".quorvel-tmp-copy-");
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);  // a leftover of an interrupted copy to the same place
  if (ec) return fail(sysError(ec.value(), "remove " + tmp));
  Status copied = S_ISDIR(st.st_mode) ? copyDir(source, tmp, stoppedAt) : copyFile(source, tmp, stoppedAt);
  if (copied && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) < 0)
    copied = fail(sysError(errno, "rename " + tmp + " " + target));
  if (!copied) std::filesystem::remove_all(tmp, ec);
  return copied;
}

}  // namespace quorvel::library
