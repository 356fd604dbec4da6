/*
 * Clears temporary files that an interrupted copy left in a folder server. The store is opened
 * first: its device and inode numbers let the walk recognise it, and temporary files lying
 * directly in it go before the copy tree is walked. The walk works through open folder
 * descriptors, goes down folder by folder, and counts into one total shared by both steps.
 * Whatever cannot be read on the way is passed over, so a run may clear only part.
 */
#include "internal/versions/sync/folderleftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "internal/versions/base.h"
#include "internal/versions/store/leftovers.h"
#include "internal/versions/sync/transport.h"

namespace quorvel::versions {

namespace {

// Deeper than any book folder goes; a walk stops there.
constexpr int kFolderLeftoverDepth = 64;

void clearCopyTempFiles(int fd, const std::string& shown, int depth, const struct stat& store,
                        std::chrono::milliseconds age, size_t& removed) {
  // The copy root is depth 0, so files in a folder 64 levels below it are still looked at and
  // those at 65 are not. Each level keeps its folder open while it goes deeper.
  if (depth > kFolderLeftoverDepth) return;
  for (const auto& name : leftovers::namesAt(fd)) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The store, other stores and our own working folders are not copies.
      if (name == kStoreDirName || name.starts_with(".quorvel-")) continue;
      // Knows the store by identity as well as by name, so it is not entered even when its folder
      // is called something else.
      if (st.st_dev == store.st_dev && st.st_ino == store.st_ino) continue;
      leftovers::DirFd sub(leftovers::openDirAt(fd, name));
      if (sub.fd >= 0) clearCopyTempFiles(sub.fd, shown + "/" + name, depth + 1, store, age, removed);
      continue;
    }
    if (!name.starts_with(kTmpFilePrefix) || !leftovers::stale(fd, name, age)) continue;
    if (leftovers::remove(fd, name, shown + "/" + name)) ++removed;
  }
}

}  // namespace

std::chrono::milliseconds folderLeftoverAge() { return transferLimits().deadline; }

size_t clearStoreLeftovers(const std::string& storePath, std::chrono::milliseconds age) {
  return clearStoreLeftovers(storePath, LeftoverAges{age, age});
}

size_t clearCopyLeftovers(const std::string& copyRoot, const std::string& storePath, std::chrono::milliseconds age) {
  size_t removed = 0;
  struct stat storeSt {};
  leftovers::DirFd store(::open(storePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without the store's identity the walk could not tell it from a copied folder, so nothing at
  // all is removed then.
  if (store.fd < 0 || ::fstat(store.fd, &storeSt) != 0) return 0;
  for (const auto& name : leftovers::namesAt(store.fd))
    if (name.starts_with(kTmpFilePrefix) && leftovers::stale(store.fd, name, age) &&
        leftovers::remove(store.fd, name, storePath + "/" + name))
      ++removed;
  leftovers::DirFd root(::open(copyRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd >= 0) clearCopyTempFiles(root.fd, copyRoot, 0, storeSt, age, removed);
  if (removed)
    log::printf("Версии: в папке {} удалено временных файлов, оставленных прерванной копией: {}", quote(copyRoot),
                removed);
  return removed;
}

}  // namespace quorvel::versions
