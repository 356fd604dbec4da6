#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/versions/errors.h"
#include "internal/versions/store/layer.h"
#include "internal/versions/store/wordcount.h"

namespace quorvel::versions {

namespace {

// The first `size` bytes of a file of at most kChunkSize bytes, read into
// the thread's buffer for small files; kFileChanged when it is shorter now.
Result<std::string_view> snapshotReadWhole(const std::string& abs, int64_t size) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + abs));
  char* buf = chunkBuffer(2);
  size_t got = 0;
  const size_t want = static_cast<size_t>(size);
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError(e, "read " + abs));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != want) return fail(Error(kFileChanged));
  return std::string_view(buf, got);
}

}  // namespace

void StagedFile::cleanup() const {
  if (!path.empty()) (void)::unlink(path.c_str());
}

bool StoreLayer::hasBlob(const Hash& h) const {
  auto repo = Repository();
  if (!repo) return false;
  auto found = objectExists(*repo, h);
  return found && *found;
}

std::shared_ptr<StatCache> StoreLayer::cacheFor() {
  {
    std::shared_lock lk(mu_);
    if (cache_) return cache_;
  }
  // The file is read outside the state lock (a large book's cache takes a
  // while, and every reader of the store takes that lock), by one caller at
  // a time and never while the cache is being written: whoever waited here
  // finds the table the first one loaded.
  std::lock_guard file(cacheFileMu_);
  for (;;) {
    uint64_t drops = 0;
    {
      std::shared_lock lk(mu_);
      if (cache_) return cache_;
      drops = cacheDrops_;
    }
    auto loaded = loadCache(storeDir());
    std::unique_lock lk(mu_);
    if (cache_) return cache_;
    // Recovery dropped the cache while this one was read: what it read may
    // be older than the files the recovery changed.
    if (cacheDrops_ != drops) continue;
    cache_ = std::move(loaded);
    return cache_;
  }
}

void StoreLayer::markCacheDirty() {
  std::unique_lock lk(mu_);
  cacheDirty_ = true;
  ++cacheGeneration_;
}

Status StoreLayer::flushCacheLocked() {
  // One writer of the file at a time; the entries are read under the
  // cache's own lock, so no write lock of the service is needed.
  std::lock_guard file(cacheFileMu_);
  std::shared_ptr<StatCache> cache;
  uint64_t generation = 0;
  bool dirty = false;
  {
    std::shared_lock lk(mu_);
    if (closed_) return fail(Error(kServiceClosed));
    cache = cache_;
    generation = cacheGeneration_;
    dirty = cacheDirty_;
  }
  if (!cache || !dirty) return {};
  if (auto st = cache->save(); !st) return st;
  std::unique_lock lk(mu_);
  // Entries stored while the file was written keep the cache dirty.
  if (cacheGeneration_ == generation) cacheDirty_ = false;
  return {};
}

void StoreLayer::flushCacheSoon() {
  std::lock_guard lock(flusherMu_);
  if (flushWaiting_.exchange(true)) return;
  // A flusher no longer waiting has taken its snapshot of the entries; the
  // new one writes what came since. The flusher never takes the write lock:
  // an automatic version that finds the write lock taken skips its book, so
  // the save after a version must not look like another writer.
  if (flusher_.joinable()) flusher_.join();
  flusher_ = std::thread([this] {
    flushWaiting_ = false;
    (void)flushCacheLocked();  // a cache that cannot be written costs a re-read, nothing more
  });
}

void StoreLayer::joinCacheFlush() {
  std::lock_guard lock(flusherMu_);
  if (flusher_.joinable()) flusher_.join();
}

Result<StagedFile> StoreLayer::stageFile(const std::string& abs, int64_t size, [[maybe_unused]] const StoreHooks& hooks) {
  int in = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysError(errno, "open " + abs));
  struct InCloser {
    int fd;
    ~InCloser() { ::close(fd); }
  } inCloser{in};

  std::string dir = storeDir();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError(errno, "create " + dir));
  std::string path = dir + "/" + std::string(kStagePrefix) + "XXXXXX";
  int out = ::mkostemp(path.data(), O_CLOEXEC);
  if (out < 0) return fail(sysError(errno, "create staged copy in " + dir));
  auto discard = [&](Error e) -> Result<StagedFile> {
    ::close(out);
    ::unlink(path.c_str());
    return fail(std::move(e));
  };

  ObjectHasher h(ObjectType::Blob, size);
  char* buf = chunkBuffer(0);
  int64_t copied = 0;
  while (copied < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunkSize), size - copied));
    ssize_t n = ::read(in, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(sysError(errno, "read " + abs));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return discard(sysError(errno, "write " + path));
      }
      off += w;
    }
    h.update(std::string_view(buf, static_cast<size_t>(n)));
    copied += n;
  }
  if (copied != size) return discard(Error(kFileChanged));
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(sysError(e, "close " + path));
  }
  return StagedFile{path, h.finish()};
}

Result<Hash> StoreLayer::hashAndStore(const std::string& rel, const std::string& abs, StatCache::Clock::time_point readAt,
                                   const StoreHooks& hooks) {
  auto first = statFollow(abs);
  if (!first) return fail(first.error());
  return hashAndStoreStat(rel, abs, *first, readAt, hooks);
}

Result<Hash> StoreLayer::hashAndStoreStat(const std::string& rel, const std::string& abs, const FileStat& firstStat,
                                       StatCache::Clock::time_point readAt, const StoreHooks& hooks) {
  const FileStat* first = &firstStat;
  if (!first->regular()) {
    Error e(rel + " " + kNotRegularFile.text);
    return fail(e.addKind(kNotRegularFile));
  }
  std::shared_ptr<StatCache> owned;
  StatCache* cache = hooks.cache;
  if (!cache) {
    owned = cacheFor();
    cache = owned.get();
  }
  auto [hit, cached] = cache->lookup(rel, *first, [&](const Hash& h) {
    if (hooks.known) {
      auto it = hooks.known->find(rel);
      if (it != hooks.known->end() && it->second == h) return true;
    }
    return hasBlob(h);
  });
  if (hit) return cached;
  // Without a store nothing can hit above: the failure is the same as it
  // would have been first.
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));

  // A file that fits one buffer is held in memory while it is checked and
  // stored: the same checks as for a staged copy, without a file to create
  // and remove for every small chapter.
  const bool small = first->size <= static_cast<int64_t>(kChunkSize);
  if (!small) {
    // A large file whose bytes are known by this very status, only too
    // recently for the cache to trust it (just written by the running
    // operation, or hashed a moment ago, as a restore does before its safety
    // version): no status can prove that nothing was written since, so one
    // read in place checks the bytes. When they still hash to that blob and
    // the store holds it, nothing needs copying or storing. Anything else is
    // staged.
    std::optional<Hash> known;
    if (hooks.written) {
      auto it = hooks.written->find(rel);
      if (it != hooks.written->end() && it->second.stat.sameAs(*first)) known = it->second.hash;
    }
    if (!known) known = cache->recorded(rel, *first);
    if (known && hasBlob(*known)) {
      auto inPlace = hashFileAt(abs);
      if (!inPlace) return fail(inPlace.error());
      auto after = statFollow(abs);
      if (!after) return fail(after.error());
      if (*inPlace == *known && after->sameAs(*first)) {
        cache->store(rel, *after, readAt, *known);
        markCacheDirty();
        return *known;
      }
    }
  }
  std::string_view held;
  std::optional<StagedFile> staged;
  Hash want;
  if (small) {
    auto got = snapshotReadWhole(abs, first->size);
    if (!got) return fail(got.error());
    held = *got;
    want = hashObject(ObjectType::Blob, held);
  } else {
    auto s = stageFile(abs, first->size, hooks);
    if (!s) return fail(s.error());
    staged = std::move(*s);
    want = staged->hash;
  }
  struct StageRemover {
    const std::optional<StagedFile>& f;
    ~StageRemover() {
      if (f) f->cleanup();
    }
  } remover{staged};

  auto inPlace = hashFileAt(abs);
  if (!inPlace) return fail(inPlace.error());
  if (*inPlace != want) return fail(Error(kFileChanged));
  auto second = statFollow(abs);
  if (!second) return fail(second.error());
  if (second->size != first->size) return fail(Error(kFileChanged));

  ViewObject view(ObjectType::Blob, held);
  std::optional<FileBlobObject> onDisk;
  if (!small) onDisk.emplace(staged->path, first->size);
  EncodedObject& blob = small ? static_cast<EncodedObject&>(view) : *onDisk;
  ObjectBatch* batch = hooks.sink ? hooks.sink->batch() : nullptr;
  bool created = false;
  Result<Hash> stored = Hash{};
  if (batch) {
    stored = batch->put(*repo, blob, want, &created);
  } else {
    created = !hasBlob(want);
    stored = storeEncodedObject(*repo, blob);
  }
  if (!stored) return fail(stored.error());
  if (*stored != want)
    return fail(errorf("stored blob hashed to {}, the staged copy to {}", stored->hex(), want.hex()));
  if (created && hooks.sink) hooks.sink->record(*stored);
  // The version about to take in a new chapter counts its words next.
  if (created && small) rememberBlobWords(want, held);

  cache->store(rel, *second, readAt, *stored);
  markCacheDirty();
  return *stored;
}

}  // namespace quorvel::versions
