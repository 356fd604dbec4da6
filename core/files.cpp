/*
 * Wraps POSIX file calls so that failures come back as Errors carrying the errno and its kind.
 * Reads and writes loop over short transfers and signals, and errno is saved before any cleanup
 * call that could overwrite it. New files are built under a random name opened with O_EXCL;
 * replaceFileAtomic then fills, flushes and renames such a file, in that order, so the target name
 * never points at half-written data.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quorvel {

Result<std::string> readToEnd(int fd, const std::string& context, size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, context));
    }
    // Only a read of 0 bytes means the end; a short read is appended and the loop goes on.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + path));
  auto out = readToEnd(fd, "read " + path);
  ::close(fd);
  return out;
}

namespace {

// Reads and closes an open folder listing.
Result<std::vector<std::string>> readSortedNames(DIR* d, const std::string& dir) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e) return fail(sysError(e, "read " + dir));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> sortedDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sysError(errno, "open " + dir));
  return readSortedNames(d, dir);
}

Result<std::vector<std::string>> sortedDirNamesAt(int dirFd, const std::string& label) {
  // fdopendir takes over its descriptor and closedir later closes it, so a duplicate is handed
  // over and the caller's dirFd stays open.
  int fd = ::dup(dirFd);
  if (fd < 0) return fail(sysError(errno, "open " + label));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(sysError(e, "open " + label));
  }
  ::rewinddir(d);  // the copy shares its position with the original
  return readSortedNames(d, label);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError(ENOTDIR, "mkdir " + path));
  }
  // Recurses on the parent first: for a/b/c with only a present, a/b is made and then a/b/c. A
  // slash at position 0 ends the recursion, as the root needs no creating.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int e = errno;
  if (e != EEXIST) return fail(sysError(e, "mkdir " + path));
  // Made by someone else meanwhile: fine when it is a folder.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(sysError(ENOTDIR, "mkdir " + path));
}

Result<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, "getrandom"));
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped.
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High half first: the byte 0xaf becomes "af".
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + dir));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // EINVAL is how a file system reports that it cannot sync a folder, so it counts as success.
  if (rc < 0 && e != EINVAL) return fail(sysError(e, "sync " + dir));
  return {};
}

Result<int> createTempIn(const std::string& dir, std::string_view prefix, mode_t mode, std::string& name) {
  for (int attempt = 0;; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) return fail(suffix.error());
    name = dir + "/" + std::string(prefix) + *suffix;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // Only a taken name is worth another draw, and the 101st collision gives up, so the loop ends.
    if (errno != EEXIST || attempt >= 100) return fail(sysError(errno, "create temporary file in " + dir));
  }
}

Status syncFilesTogether(const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError(errno, "open " + paths[i]));
    bool last = i + 1 == paths.size();
    // Offset 0 with length 0 covers the file to its end. The partial flush writes data but commits
    // no metadata, so the full fsync must come last.
    int rc = last ? ::fsync(fd)
                  : ::sync_file_range(fd, 0, 0,
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    // A file system without the partial flush gets the full one.
    if (rc != 0 && !last && (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) rc = ::fsync(fd);
    // Keeps the flush's errno, which close could overwrite.
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail(sysError(e, "sync " + paths[i]));
  }
  return {};
}

Status replaceFileAtomic(const std::string& path, std::string_view data, std::string_view tmpPrefix,
                         mode_t mode) {
  ReplaceOptions opts;
  opts.tmpPrefix = tmpPrefix;
  opts.mode = mode;
  return replaceFileAtomic(path, data, opts);
}

Status replaceFileAtomic(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  auto slash = path.rfind('/');
  // A bare name gives ".", /a.txt gives "/" and /x/a.txt gives "/x". The temporary file must share
  // the target's folder because rename cannot cross file systems.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string tmp;
  int fd = -1;
  // O_EXCL never reuses a name; a taken one (a leftover, another writer)
  // just means drawing again.
  for (int attempt = 0; fd < 0; ++attempt) {
    auto suffix = opts.tmpSuffix ? opts.tmpSuffix() : randomHex(8);
    if (!suffix) return fail(suffix.error());
    // For the root the folder part is left empty, so the name starts with one slash instead of
    // two.
    tmp = (dir == "/" ? "" : dir) + "/" + std::string(opts.tmpPrefix) + *suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100))
      return fail(sysError(errno, "create temporary file in " + dir));
  }
  // For failures while fd is still open; the Error argument is built before close and unlink run,
  // so its errno is the original one.
  auto failWith = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(sysError(errno, "write " + tmp));
    }
    // A write may accept only part of the data; the next round sends the rest.
    off += static_cast<size_t>(n);
  }
  // The umask must not narrow the mode asked for.
  if (::fchmod(fd, opts.mode) < 0) return failWith(sysError(errno, "chmod " + tmp));
  // Must precede the rename, or a crash could leave the target name on a file whose data never
  // reached the disk.
  if (::fsync(fd) < 0) return failWith(sysError(errno, "sync " + tmp));
  // The descriptor is given up even when close fails, so this path only unlinks and does not go
  // through failWith, which would close it again.
  if (::close(fd) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError(e, "close " + tmp));
  }
  Status renamed;
  // A caller's rename replaces the plain one entirely; either way a failure leaves the old target
  // to stand and removes the temporary file below.
  if (opts.rename) {
    renamed = opts.rename(tmp, path);
  } else if (::rename(tmp.c_str(), path.c_str()) < 0) {
    renamed = fail(sysError(errno, "rename " + tmp + " " + path));
  }
  if (!renamed) {
    ::unlink(tmp.c_str());
    return renamed;
  }
  // Without this the new entry may still be lost in a crash after the
  // caller has reported success.
  (void)syncDir(dir);
  return {};
}

}  // namespace quorvel
