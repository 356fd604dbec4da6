#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "internal/platform/platform.h"
#include "internal/versions/service.h"
#include "internal/versions/store/leftovers.h"

namespace quorvel::versions {

namespace {

struct sweepEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// The entries of a folder (without . and ..), links not followed; the errno
// of a failure to list.
Result<std::vector<sweepEntry>> sweepList(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sysError(errno, "open " + dir));
  std::vector<sweepEntry> out;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    sweepEntry e{name};
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
        e.dir = S_ISDIR(st.st_mode);
        e.regular = S_ISREG(st.st_mode);
      }
    } else {
      e.dir = type == DT_DIR;
      e.regular = type == DT_REG;
    }
    out.push_back(std::move(e));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail(sysError(e, "read " + dir));
  return out;
}

bool sweepIsTmpName(const std::string& name) { return name.starts_with(kTmpFilePrefix); }

// Removes a leftover temporary file; one already gone is fine.
Status sweepRemove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(sysError(errno, "remove " + path));
}

// The temporary files directly in `dir`; a folder that cannot be listed is skipped.
Status sweepFlat(const std::string& dir) {
  auto entries = sweepList(dir);
  if (!entries) return {};
  for (const auto& e : *entries)
    if (e.regular && sweepIsTmpName(e.name))
      if (auto st = sweepRemove(dir + "/" + e.name); !st) return st;
  return {};
}

// Object files younger than this may belong to a writer that is still at
// work (a fetch of a library that was closed and opened again meanwhile);
// the same grace spares young loose objects from the housekeeping's prune.
constexpr std::chrono::hours kLeftoverGrace{1};

}  // namespace

void sweepStoreLeftovers(const std::string& root) {
  const std::string store = root + "/" + std::string(kStoreDirName);
  // A store that is not ours may be in the hands of other tools right now.
  struct stat marker {};
  if (::stat((store + "/" + std::string(kMarkerName)).c_str(), &marker) != 0) return;
  // The library lock is held, so no writer of ours is mid-write: a lock
  // file the repository library left is a killed writer's, whatever its age.
  clearStoreLeftovers(store, LeftoverAges{std::chrono::milliseconds(0), kLeftoverGrace});
}

Status sweepTemporaryRepositories(const std::string& root) {
  auto entries = sweepList(root);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    if (!e.dir || !e.name.starts_with(kInitDirPrefix)) continue;
    std::string dir = root + "/" + e.name;
    auto inside = sweepList(dir);
    if (!inside) continue;
    bool onlyStore = true;
    for (const auto& i : *inside)
      if (i.name != kStoreDirName) onlyStore = false;
    if (!onlyStore) continue;  // something else was put there: not ours to delete
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail(sysError(ec.value(), "remove " + dir));
  }
  return {};
}

Status sweepTemporaryFiles(const std::string& root) {
  if (auto st = sweepFlat(root + "/" + std::string(kStoreDirName)); !st) return st;
  if (auto st = sweepFlat(root); !st) return st;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    auto entries = sweepList(dir);
    if (!entries) {
      if (entries.error().sysErrno() == ENOENT && dir != root) continue;  // vanished meanwhile
      return fail(entries.error());
    }
    for (const auto& e : *entries) {
      std::string path = dir + "/" + e.name;
      if (e.dir) {
        if (e.name == kStoreDirName || e.name == kLibraryLockName || e.name.starts_with(".quorvel-")) continue;
        pending.push_back(path);
      } else if (e.regular && sweepIsTmpName(e.name)) {
        if (auto st = sweepRemove(path); !st) return st;
      }
    }
  }
  return {};
}

void sweepPreviewDirectories(const std::string& root) {
  const std::string prefix = previewDirPrefix(root);
  std::string tmp = platform::tempDir();
  auto entries = sweepList(tmp);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.dir || !e.name.starts_with(kPreviewDirPrefix)) continue;
    // Another library's previews go too once no program has it open, so
    // that no preview folder outlives the next start.
    const std::string dir = tmp + "/" + e.name;
    if (!e.name.starts_with(prefix) && !previewAbandoned(dir)) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace quorvel::versions
