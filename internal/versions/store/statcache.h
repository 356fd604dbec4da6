// The stat cache (a file's whole status to blob hash, so that an unchanged
// file is recognised by one status call) and the atomic replacement used by
// every JSON file of the store folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

inline constexpr std::string_view kCacheFileName = "quorvel-cache.json";

// What the cache needs of a file's status: everything a change of the file's
// bytes can move, as git's index keeps it.
struct FileStat {
  int64_t size = 0;
  int64_t mtimeNs = 0;  // Unix nanoseconds
  int64_t ctimeNs = 0;  // Unix nanoseconds; no program can set it back
  uint64_t ino = 0;
  uint64_t dev = 0;
  uint32_t mode = 0;  // full st_mode
  bool regular() const;
  // Every field the cache compares is equal.
  bool sameAs(const FileStat& o) const;
};
FileStat fileStatOf(const struct stat& st);
// The status of `path`, following links.
Result<FileStat> statFollow(const std::string& path);

// A file an operation has just written from a blob of the store: its status
// as the writer's own descriptor saw it once it had its name, and the blob.
struct JustWrittenFile {
  FileStat stat;
  Hash hash;
};
// By library-relative path, as the stat cache keys its entries.
using JustWritten = std::unordered_map<std::string, JustWrittenFile>;

struct CacheEntry {
  int64_t Size = 0;
  int64_t Mtime = 0;   // Unix nanoseconds
  int64_t Ctime = 0;   // Unix nanoseconds
  uint64_t Ino = 0;
  uint64_t Dev = 0;
  uint32_t Mode = 0;   // permission bits
  int64_t ReadAt = 0;  // Unix nanoseconds, taken before the file was read
  std::string Hash;    // 40 lower-case hexadecimal digits
  // Every field above was read; an entry of an older build lacks some and
  // is never trusted.
  bool Complete = false;
};

class StatCache {
 public:
  using Clock = std::chrono::system_clock;

  // `root` is the folder the entries' paths are relative to (the library);
  // it is asked which file system holds a file.
  explicit StatCache(std::string path, std::string root = "") : path_(std::move(path)), root_(std::move(root)) {}

  // A hit is a proof that the file holds the entry's bytes: the entry is
  // complete, every field of `st` equals it, the entry is not racy (see
  // `settled`), and `hasBlob` confirms that the store still holds the blob.
  std::pair<bool, versions::Hash> lookup(const std::string& rel, const FileStat& st,
                                         const std::function<bool(const versions::Hash&)>& hasBlob) const;
  // `readAt` must be taken before the bytes that gave `h` were read.
  void store(const std::string& rel, const FileStat& st, Clock::time_point readAt, const versions::Hash& h);
  // Whether an entry for `st` read at `readAt` can be trusted: the file's
  // last change (mtime and ctime) lies before `readAt` by more than its file
  // system's timestamp resolution. Otherwise a change made after the read
  // could have left the same times behind, and the entry is racy.
  bool settled(const std::string& rel, const FileStat& st, Clock::time_point readAt) const;
  // The hash recorded for exactly this status, however recent: a lead to
  // check against the file's bytes, never an answer.
  std::optional<versions::Hash> recorded(const std::string& rel, const FileStat& st) const;
  // How much older than the moment of a change the file system may stamp it
  // for this file: two seconds on FAT and network shares, one second where
  // times carry no fraction, a few milliseconds otherwise, each with the
  // kernel's clock tick on top. Known per device.
  std::chrono::nanoseconds resolution(const std::string& rel, const FileStat& st) const;
  // Writes the cache file compactly and atomically.
  Status save() const;

  std::map<std::string, CacheEntry> entries() const;
  size_t size() const;
  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<StatCache> loadCache(const std::string& storeDir);
  // An entry with its hash decoded once (lookups run for every file of
  // every walk, from several threads at once).
  struct Slot {
    CacheEntry entry;
    versions::Hash hash;
    bool hashValid = false;
  };
  static Slot slotOf(CacheEntry e);
  bool settledNs(const std::string& rel, const FileStat& st, int64_t readAtNs) const;
  mutable std::shared_mutex mu_;  // guards entries_; a leaf lock
  std::unordered_map<std::string, Slot> entries_;
  std::string path_;
  std::string root_;
  // What is known of each device's time stamps; a leaf lock of its own.
  struct DeviceTimes {
    bool coarse = false;    // FAT or a network share: two seconds
    bool fraction = false;  // a time with a fraction of a second was seen
  };
  mutable std::shared_mutex devMu_;
  mutable std::unordered_map<uint64_t, DeviceTimes> devices_;
};

// The cache of a store folder; a missing or unreadable file gives an empty
// cache, and whatever decodes of a damaged one is kept. Never fails.
std::shared_ptr<StatCache> loadCache(const std::string& storeDir);

// Replaces `path` with `bytes` through a `.quorvel-tmp-` file in the same
// folder (owner read and write), flushed before the rename. No retries: the
// store folder belongs to the service alone.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace quorvel::versions
