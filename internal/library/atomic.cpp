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

Status copyTree(const std::string& source, const std::string& target, const struct stat& st) {
  if (auto made = mkdirAll(target, st.st_mode & 0777); !made) return made;
  auto names = sortedDirNames(source);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    std::string s = joinPath(source, name);
    std::string t = joinPath(target, name);
    struct stat est {};
    if (::lstat(s.c_str(), &est) < 0) return fail(sysError(errno, "lstat " + s));
    if (S_ISDIR(est.st_mode)) {
      if (auto r = copyTree(s, t, est); !r) return r;
    } else if (S_ISREG(est.st_mode)) {
      if (auto r = copyFile(s, t); !r) return r;
    } else if (S_ISLNK(est.st_mode)) {
      // Recreated, never followed: copying through a link could pull a file
      // from outside the library into it.
      std::vector<char> buf(static_cast<size_t>(est.st_size > 0 ? est.st_size : 255) + 1);
      ssize_t n = ::readlink(s.c_str(), buf.data(), buf.size());
      if (n < 0) return fail(sysError(errno, "readlink " + s));
      std::string to(buf.data(), static_cast<size_t>(n));
      if (::symlink(to.c_str(), t.c_str()) < 0) return fail(sysError(errno, "symlink " + t));
    } else {
      return fail(errorf("cannot copy special file {}", s));
    }
  }
  return {};
}

// Rename failures where a copy would merge into or overwrite what is at the
// target, copy a folder into itself, or create folders the rename would not.
bool renameFailureAllowsCopy(int err) {
  switch (err) {
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case ENOTDIR:
    case EINVAL:
    case ENOENT:
      return false;
    default:
      return true;
  }
}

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
  auto p = std::filesystem::path(target);
  return (p.parent_path() / (".quorvel-tmp-move-" + p.filename().string())).string();
}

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
  std::filesystem::remove_all(source, ec);
  if (ec) return fail(sysError(ec.value(), "remove " + source));
  return {};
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

Status copyDir(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) < 0) return fail(sysError(errno, "lstat " + source));
  if (!S_ISDIR(st.st_mode)) return fail(sysError(ENOTDIR, "copy " + source));
  return atomic_detail::copyTree(source, target, st);
}

Status copyFile(const std::string& source, const std::string& target) {
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + source));
  struct stat st {};
  int e = ::fstat(fd, &st) < 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (e) {
    ::close(fd);
    return fail(sysError(e, "read " + source));
  }
  auto data = readToEnd(fd, "read " + source);
  ::close(fd);
  if (!data) return fail(data.error());
  return WriteAtomic(target, *data);
}

}  // namespace quorvel::library
