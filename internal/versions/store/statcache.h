// The stat cache (file size and modification time to blob hash, so that an
// unchanged file is recognised by one status call) and the atomic
// replacement used by every JSON file of the store folder.
#pragma once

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

// What the cache needs of a file's status.
struct FileStat {
  int64_t size = 0;
  int64_t mtimeNs = 0;  // Unix nanoseconds
  uint32_t mode = 0;    // full st_mode
  bool regular() const;
};
// The status of `path`, following links.
Result<FileStat> statFollow(const std::string& path);

// A file an operation has just written from a blob of the store: its status
// as the writer's own descriptor saw it after the flush, and the blob.
struct JustWrittenFile {
  FileStat stat;
  Hash hash;
};
// By library-relative path, as the stat cache keys its entries.
using JustWritten = std::unordered_map<std::string, JustWrittenFile>;

struct CacheEntry {
  int64_t Size = 0;
  int64_t Mtime = 0;   // Unix nanoseconds
  uint32_t Mode = 0;   // permission bits; recorded, never compared
  int64_t ReadAt = 0;  // Unix nanoseconds; recorded, never compared
  std::string Hash;    // 40 lower-case hexadecimal digits
};

class StatCache {
 public:
  using Clock = std::chrono::system_clock;

  explicit StatCache(std::string path) : path_(std::move(path)) {}

  // A hit only when the entry exists, size and modification time match, the
  // file was modified more than 2 seconds ago, and `hasBlob` confirms that the
  // store still holds the blob.
  std::pair<bool, versions::Hash> lookup(const std::string& rel, const FileStat& st,
                                         const std::function<bool(const versions::Hash&)>& hasBlob) const;
  void store(const std::string& rel, const FileStat& st, Clock::time_point readAt, const versions::Hash& h);
  // The hash recorded for exactly this size and modification time, however
  // recent: a lead to check against the file's bytes, never an answer.
  std::optional<versions::Hash> recorded(const std::string& rel, const FileStat& st) const;
  // Writes the cache file compactly and atomically.
  Status save() const;

  std::map<std::string, CacheEntry> entries() const;
  size_t size() const;
  const std::string& path() const { return path_; }

  // The clock of lookup; tests may replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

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
  mutable std::shared_mutex mu_;  // guards entries_; a leaf lock
  std::unordered_map<std::string, Slot> entries_;
  std::string path_;
};

// The cache of a store folder; a missing or unreadable file gives an empty
// cache, and whatever decodes of a damaged one is kept. Never fails.
std::shared_ptr<StatCache> loadCache(const std::string& storeDir);

// Replaces `path` with `bytes` through a `.quorvel-tmp-` file in the same
// folder (owner read and write), flushed before the rename. No retries: the
// store folder belongs to the service alone.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace quorvel::versions
