/*
 * Sweeps a store folder for files that an interrupted writer left and deletes those old enough.
 * The sweep goes from the store's own lock files through the tree under `refs` to `objects`, its
 * two-digit folders and `pack`. Below the store folder it works from open folder descriptors, so
 * each check and removal names one entry relative to a folder already held open. A candidate has
 * to pass the age test before the removal helper unlinks, logs and counts it. A folder that cannot
 * be opened is passed over, or ends the sweep with the count so far.
 */
#include "internal/versions/store/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>

#include "core/json.h"
#include "core/log.h"

namespace quorvel::versions {

namespace leftovers {

DirFd::~DirFd() {
  if (fd >= 0) ::close(fd);
}

int openDirAt(int at, const std::string& name) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// closedir() closes the descriptor it was given, so the stream gets a duplicate and the caller's
// stays open. The duplicate shares its read position with the original: list a descriptor once, as
// the callers here do. Failing to start a listing gives an empty one.
std::vector<std::string> namesAt(int fd) {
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

// An age of zero or less accepts any regular file. Otherwise the seconds and nanoseconds are
// subtracted apart and added: changed at 10.9 s, now 12.1 s, gives 2 s - 0.8 s = 1.2 s. A time in
// the future gives a negative span, so such a file stays.
bool stale(int at, const std::string& name, std::chrono::milliseconds age) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (age.count() <= 0) return true;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto since = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
               std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
  return since > age;
}

bool remove(int at, const std::string& name, const std::string& shown) {
  if (::unlinkat(at, name.c_str(), 0) == 0) return true;
  if (errno != ENOENT)
    log::printf("Версии: оставшийся после сбоя файл {} не удалён: {}", quote(shown), std::strerror(errno));
  return false;
}

}  // namespace leftovers

namespace {

// Deeper than any ref folder goes; a walk stops there.
constexpr int kLeftoverRefDepth = 64;

// The cast matters: isxdigit() is undefined for a negative char, which a non-ASCII name can hold.
bool leftoverHexDir(const std::string& name) {
  return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
         std::isxdigit(static_cast<unsigned char>(name[1]));
}

void removeLeftoverLogged(int at, const std::string& name, const std::string& shown, std::string_view what,
                          size_t& removed) {
  if (!leftovers::remove(at, name, shown)) return;
  log::printf("Версии: удалён {}, оставшийся от прерванной работы: {}", what, quote(shown));
  ++removed;
}

// Lock files below `refs/`, at any depth.
void clearLeftoverRefLocks(int fd, const std::string& shown, int depth, std::chrono::milliseconds age,
                           size_t& removed) {
  // `refs` itself is depth 0, so folders down to depth 64 are still listed. Every level keeps its
  // descriptor open while its subfolders are walked, so this bounds open descriptors as well as
  // recursion.
  if (depth > kLeftoverRefDepth) return;
  for (const auto& name : leftovers::namesAt(fd)) {
    const std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The entry may have been replaced since fstatat(); the open refuses a link again by itself.
      leftovers::DirFd sub(leftovers::openDirAt(fd, name));
      if (sub.fd >= 0) clearLeftoverRefLocks(sub.fd, path, depth + 1, age, removed);
      continue;
    }
    if (name.ends_with(".lock") && leftovers::stale(fd, name, age))
      removeLeftoverLogged(fd, name, path, "файл блокировки", removed);
  }
}

}  // namespace

size_t clearStoreLeftovers(const std::string& storePath, LeftoverAges ages) {
  size_t removed = 0;
  leftovers::DirFd store(::open(storePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (store.fd < 0) return 0;

  for (const char* name : {"packed-refs.lock", "config.lock", "HEAD.lock", "index.lock"})
    if (leftovers::stale(store.fd, name, ages.locks))
      removeLeftoverLogged(store.fd, name, storePath + "/" + name, "файл блокировки", removed);
  if (leftovers::DirFd refs(leftovers::openDirAt(store.fd, "refs")); refs.fd >= 0)
    clearLeftoverRefLocks(refs.fd, storePath + "/refs", 0, ages.locks, removed);

  leftovers::DirFd objects(leftovers::openDirAt(store.fd, "objects"));
  if (objects.fd < 0) return removed;
  const std::string objectDir = storePath + "/objects";
  for (const auto& name : leftovers::namesAt(objects.fd)) {
    if (name.starts_with("tmp_object_git2_")) {
      if (leftovers::stale(objects.fd, name, ages.objects))
        removeLeftoverLogged(objects.fd, name, objectDir + "/" + name, "временный файл", removed);
    } else if (leftoverHexDir(name)) {
      leftovers::DirFd sub(leftovers::openDirAt(objects.fd, name));
      if (sub.fd < 0) continue;
      for (const auto& inside : leftovers::namesAt(sub.fd))
        if (inside.starts_with("tmp_quorvel_") && leftovers::stale(sub.fd, inside, ages.objects))
          removeLeftoverLogged(sub.fd, inside, objectDir + "/" + name + "/" + inside, "временный файл", removed);
    }
  }

  leftovers::DirFd packs(leftovers::openDirAt(objects.fd, "pack"));
  if (packs.fd < 0) return removed;
  const std::string packDir = objectDir + "/pack";
  auto names = leftovers::namesAt(packs.fd);
  // Taken before the loop deletes anything, so the order of removal cannot change which packs
  // count as having an index.
  const std::set<std::string> present(names.begin(), names.end());
  for (const auto& name : names) {
    const bool temporary = name.starts_with("tmp_quorvel_") || name.starts_with("pack_git2_");
    // A pack is read only through its index: without one (and no `.keep`
    // holding it) it is nothing but space, and no writer finishes it now.
    const std::string stem = name.ends_with(".pack") ? name.substr(0, name.size() - 5) : std::string();
    // For `pack-ab.pack` the stem is `pack-ab`, and either `pack-ab.idx` or `pack-ab.keep` spares
    // it.
    const bool orphan = name.starts_with("pack-") && !stem.empty() && !present.contains(stem + ".idx") &&
                        !present.contains(stem + ".keep");
    // The age matters for orphans too: ObjectBatch::publish() renames the pack into place before
    // its index, so a fresh pack may lack one for a moment.
    if ((temporary || orphan) && leftovers::stale(packs.fd, name, ages.objects))
      removeLeftoverLogged(packs.fd, name, packDir + "/" + name, orphan ? "пакет без индекса" : "временный файл",
                           removed);
  }
  return removed;
}

}  // namespace quorvel::versions
