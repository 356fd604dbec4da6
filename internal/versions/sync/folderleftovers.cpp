#include "internal/versions/sync/folderleftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "internal/versions/base.h"
#include "internal/versions/sync/transport.h"

namespace quorvel::versions {

namespace {

// Deeper than any store or book folder goes; a walk stops there.
constexpr int kFolderLeftoverDepth = 64;

struct FolderDirFd {
  int fd = -1;
  explicit FolderDirFd(int f) : fd(f) {}
  FolderDirFd(const FolderDirFd&) = delete;
  FolderDirFd& operator=(const FolderDirFd&) = delete;
  ~FolderDirFd() {
    if (fd >= 0) ::close(fd);
  }
};

int openFolderDirAt(int at, const std::string& name) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in an open folder (the descriptor stays ours).
std::vector<std::string> folderNamesAt(int fd) {
  std::vector<std::string> out;
  int dup = ::dup(fd);
  if (dup < 0) return out;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return out;
  }
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// A regular file (never a link) in `at` whose content has not changed for
// longer than `age`.
bool folderFileStale(int at, const std::string& name, std::chrono::milliseconds age) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto since = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
               std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
  return since > age;
}

// Removes one leftover; a file gone meanwhile is no failure.
bool removeFolderLeftover(int at, const std::string& name, const std::string& shown) {
  if (::unlinkat(at, name.c_str(), 0) == 0) return true;
  if (errno != ENOENT)
    log::printf("Версии: оставшийся после сбоя файл {} не удалён: {}", quote(shown), std::strerror(errno));
  return false;
}

// Lock files below `refs/`, at any depth.
void clearFolderRefLocks(int fd, const std::string& shown, int depth, std::chrono::milliseconds age, size_t& removed) {
  if (depth > kFolderLeftoverDepth) return;
  for (const auto& name : folderNamesAt(fd)) {
    const std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FolderDirFd sub(openFolderDirAt(fd, name));
      if (sub.fd >= 0) clearFolderRefLocks(sub.fd, path, depth + 1, age, removed);
      continue;
    }
    if (!name.ends_with(".lock") || !folderFileStale(fd, name, age)) continue;
    if (removeFolderLeftover(fd, name, path)) {
      log::printf("Версии: удалён замок {}, оставленный прерванной записью", quote(path));
      ++removed;
    }
  }
}

void clearCopyTempFiles(int fd, const std::string& shown, int depth, const struct stat& store,
                        std::chrono::milliseconds age, size_t& removed) {
  if (depth > kFolderLeftoverDepth) return;
  for (const auto& name : folderNamesAt(fd)) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The store, other stores and our own working folders are not copies.
      if (name == kStoreDirName || name.starts_with(".quorvel-")) continue;
      if (st.st_dev == store.st_dev && st.st_ino == store.st_ino) continue;
      FolderDirFd sub(openFolderDirAt(fd, name));
      if (sub.fd >= 0) clearCopyTempFiles(sub.fd, shown + "/" + name, depth + 1, store, age, removed);
      continue;
    }
    if (!name.starts_with(kTmpFilePrefix) || !folderFileStale(fd, name, age)) continue;
    if (removeFolderLeftover(fd, name, shown + "/" + name)) ++removed;
  }
}

}  // namespace

std::chrono::milliseconds folderLeftoverAge() { return transferLimits().deadline; }

size_t clearStoreLeftovers(const std::string& storePath, std::chrono::milliseconds age) {
  size_t removed = 0;
  FolderDirFd store(::open(storePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (store.fd < 0) return 0;

  for (const char* name : {"packed-refs.lock", "config.lock", "HEAD.lock"}) {
    if (!folderFileStale(store.fd, name, age)) continue;
    const std::string path = storePath + "/" + name;
    if (removeFolderLeftover(store.fd, name, path)) {
      log::printf("Версии: удалён замок {}, оставленный прерванной записью", quote(path));
      ++removed;
    }
  }
  if (FolderDirFd refs(openFolderDirAt(store.fd, "refs")); refs.fd >= 0)
    clearFolderRefLocks(refs.fd, storePath + "/refs", 0, age, removed);

  FolderDirFd packs(::openat(store.fd, "objects/pack", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (packs.fd < 0) return removed;
  const std::string packDir = storePath + "/objects/pack";
  auto names = folderNamesAt(packs.fd);
  std::set<std::string> present(names.begin(), names.end());
  for (const auto& name : names) {
    bool ours = name.starts_with("tmp_quorvel_");
    // A pack is read only through its index: without one it is nothing
    // but space, and no writer finishes it after so long.
    bool orphan = name.starts_with("pack-") && name.ends_with(".pack") &&
                  !present.contains(name.substr(0, name.size() - 5) + ".idx");
    if ((!ours && !orphan) || !folderFileStale(packs.fd, name, age)) continue;
    if (removeFolderLeftover(packs.fd, name, packDir + "/" + name)) {
      log::printf("Версии: удалён файл {}, оставленный прерванной отправкой", quote(packDir + "/" + name));
      ++removed;
    }
  }
  return removed;
}

size_t clearCopyLeftovers(const std::string& copyRoot, const std::string& storePath, std::chrono::milliseconds age) {
  size_t removed = 0;
  struct stat storeSt {};
  FolderDirFd store(::open(storePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (store.fd < 0 || ::fstat(store.fd, &storeSt) != 0) return 0;
  for (const auto& name : folderNamesAt(store.fd))
    if (name.starts_with(kTmpFilePrefix) && folderFileStale(store.fd, name, age) &&
        removeFolderLeftover(store.fd, name, storePath + "/" + name))
      ++removed;
  FolderDirFd root(::open(copyRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd >= 0) clearCopyTempFiles(root.fd, copyRoot, 0, storeSt, age, removed);
  if (removed)
    log::printf("Версии: в папке {} удалено временных файлов, оставленных прерванной копией: {}", quote(copyRoot),
                removed);
  return removed;
}

}  // namespace quorvel::versions
