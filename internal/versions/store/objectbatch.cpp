// A batch of new objects: written loose one by one, or, once a batch holds
// many, appended to one pack; published with one flush before any ref may
// name them. And the sink through which an operation creates objects.
#include "internal/versions/store/objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include <git2.h>
#include <zlib.h>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/store/packwrite.h"


namespace quorvel::versions {

// ---- batched loose objects ------------------------------------------------------

namespace {

// Begins like every temporary file the open sweep removes from the store
// folder, so that a crash leaves nothing behind for good.
constexpr std::string_view kBatchTmpPrefix = ".quorvel-tmp-obj-";
// The repository library's loose-object compression level.
constexpr int kBatchZlibLevel = Z_BEST_SPEED;
// The level of a batch's pack.
constexpr int kBatchPackZlibLevel = Z_BEST_SPEED;
constexpr size_t kBatchFlushThreads = 16;

Status objectsWriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, "write " + path));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status objectsFlushFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + path));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(sysError(e, "flush " + path));
  return {};
}

// Runs job(0..n-1) on a few threads (flushes of separate files wait for the
// disk together); the first failure wins.
Status objectsParallel(size_t n, const std::function<Status(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::mutex errMu;
  std::optional<Error> first;
  auto work = [&] {
    for (size_t i; (i = next++) < n;) {
      if (auto st = job(i); !st) {
        std::lock_guard lk(errMu);
        if (!first) first = st.error();
      }
    }
  };
  size_t threads = std::min(n, kBatchFlushThreads);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (first) return fail(*first);
  return {};
}

// The pack entry of an object: its header and its content compressed as
// one zlib stream. The compressor is the thread's own, reset for each
// object: a fresh one costs page faults for its tables every time.
Status objectsPackEntry(ObjectType type, std::string_view content, std::string& out) {
  struct Deflater {
    z_stream z{};
    bool ok = deflateInit(&z, kBatchPackZlibLevel) == Z_OK;
    ~Deflater() {
      if (ok) deflateEnd(&z);
    }
  };
  thread_local Deflater d;
  if (!d.ok || deflateReset(&d.z) != Z_OK) return fail(Error("cannot start compressing an object"));
  unsigned char head[16];
  const size_t hn = encodeEntryHeader(head, static_cast<int>(type), content.size());
  out.resize(hn + deflateBound(&d.z, static_cast<uLong>(content.size())));
  std::memcpy(out.data(), head, hn);
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  d.z.avail_in = static_cast<uInt>(content.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data() + hn);
  d.z.avail_out = static_cast<uInt>(out.size() - hn);
  if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return fail(Error("cannot compress an object"));
  out.resize(hn + d.z.total_out);
  return {};
}

Status objectsPwriteAll(int fd, const char* p, size_t n, uint64_t at, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, "write " + path));
    }
    p += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return {};
}

// A new file for the batch in the store folder, named like its other
// temporary files.
Result<std::pair<int, std::string>> objectsTempFile(const std::string& storeDir) {
  std::string path = storeDir + "/" + std::string(kBatchTmpPrefix) + "XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "create an object in " + storeDir));
  return std::make_pair(fd, std::move(path));
}

}  // namespace

// The pack a batch is writing: a temporary file whose header counts no
// objects until publish() finishes it.
struct ObjectBatch::Pack {
  int fd = -1;
  std::string path;
  uint64_t end = 12;  // where the next entry goes
  std::vector<IdxEntry> entries;
};

ObjectBatch::ObjectBatch(std::string storeDir, size_t packThreshold)
    : storeDir_(std::move(storeDir)), packThreshold_(packThreshold) {}

ObjectBatch::~ObjectBatch() { discard(); }

bool ObjectBatch::holds(const Hash& h) const {
  std::lock_guard lk(mu_);
  return names_.count(h) != 0;
}

Result<std::string> ObjectBatch::writeTemp(EncodedObject& obj, const Hash& expect) {
  auto made = objectsTempFile(storeDir_);
  if (!made) return fail(made.error());
  auto [fd, path] = std::move(*made);
  z_stream z{};
  bool zOpen = false;
  auto discardTemp = [&](Error e) -> Result<std::string> {
    if (zOpen) deflateEnd(&z);
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(e));
  };
  if (deflateInit(&z, kBatchZlibLevel) != Z_OK) return discardTemp(Error("cannot start compressing an object"));
  zOpen = true;
  char* out = chunkBuffer(1);
  auto pump = [&](const char* data, size_t n, int flush) -> Status {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = static_cast<uInt>(kChunkSize);
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return fail(Error("cannot compress an object"));
      size_t have = kChunkSize - z.avail_out;
      if (auto st = objectsWriteAll(fd, out, have, path); !st) return st;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
    }
  };
  std::string header = std::string(objectTypeName(obj.type())) + " " + std::to_string(obj.size());
  header.push_back('\0');
  if (auto st = pump(header.data(), header.size(), Z_NO_FLUSH); !st) return discardTemp(st.error());
  auto rd = obj.reader();
  if (!rd) return discardTemp(rd.error());
  char* in = chunkBuffer(0);
  for (;;) {
    auto n = (*rd)->read(in, kChunkSize);
    if (!n) {
      (void)(*rd)->close();
      return discardTemp(n.error());
    }
    if (*n == 0) break;
    if (auto st = pump(in, *n, Z_NO_FLUSH); !st) {
      (void)(*rd)->close();
      return discardTemp(st.error());
    }
  }
  if (auto st = (*rd)->close(); !st) return discardTemp(st.error());
  if (auto st = pump(nullptr, 0, Z_FINISH); !st) return discardTemp(st.error());
  deflateEnd(&z);
  zOpen = false;
  // A file-backed blob hashed what it read; an in-memory object hashes its
  // content again, which is cheap.
  Hash got = obj.hash();
  if (got != expect) return discardTemp(errorf("stored object hashed to {}, expected {}", got.hex(), expect.hex()));
  (void)::fchmod(fd, 0444);
  // Start writing the bytes out now; publish() waits for them.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(sysError(e, "close " + path));
  }
  return path;
}

Status ObjectBatch::appendEntry(const Hash& h, std::string_view entry) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(entry.data()), static_cast<uInt>(entry.size())));
  std::lock_guard lk(mu_);
  if (!pack_) return fail(Error("the batch has no pack to write to"));
  // A failed write leaves the end where it was: the next entry overwrites
  // whatever part of this one reached the file.
  if (auto st = objectsPwriteAll(pack_->fd, entry.data(), entry.size(), pack_->end, pack_->path); !st) return st;
  pack_->entries.push_back({h, pack_->end, crc});
  pack_->end += entry.size();
  return {};
}

Status ObjectBatch::putPacked(EncodedObject& obj, const Hash& expect) {
  // The whole content fits the thread's read buffer.
  auto rd = obj.reader();
  if (!rd) return fail(rd.error());
  char* in = chunkBuffer(0);
  size_t have = 0;
  for (;;) {
    auto n = (*rd)->read(in + have, kChunkSize - have);
    if (!n) {
      (void)(*rd)->close();
      return fail(n.error());
    }
    if (*n == 0) break;
    have += *n;
    if (have == kChunkSize) {
      char probe;
      auto more = (*rd)->read(&probe, 1);
      if (!more || *more != 0) {
        (void)(*rd)->close();
        return more ? fail(Error(kFileChanged)) : fail(more.error());
      }
      break;
    }
  }
  if (auto st = (*rd)->close(); !st) return st;
  std::string_view content(in, have);
  if (static_cast<int64_t>(have) != obj.size()) return fail(Error(kFileChanged));
  Hash got = hashObject(obj.type(), content);
  if (got != expect) return fail(errorf("stored object hashed to {}, expected {}", got.hex(), expect.hex()));
  thread_local std::string entry;
  if (auto st = objectsPackEntry(obj.type(), content, entry); !st) return st;
  return appendEntry(expect, entry);
}

Result<Hash> ObjectBatch::put(GitRepo& repo, EncodedObject& obj, const Hash& expect, bool* created) {
  *created = false;
  if (holds(expect)) return expect;
  // Without a rescan of the pack folder for every new object: a pack some
  // other writer added since the store was opened can only make this write
  // a redundant copy.
  auto exists = objectExists(repo, expect, false);
  if (!exists) return fail(exists.error());
  if (*exists) return storeEncodedObject(repo, obj);
  const bool small = obj.size() <= static_cast<int64_t>(kChunkSize);
  bool packed = false;
  {
    std::lock_guard lk(mu_);
    if (!names_.insert(expect).second) return expect;  // another worker writes it
    if (repo_.expired()) repo_ = repo.weak_from_this();
    if (small && !pack_ && pending_.size() + 1 >= packThreshold_) {
      // Failing to start a pack leaves the batch writing loose objects.
      if (auto made = objectsTempFile(storeDir_)) {
        auto pack = std::make_unique<Pack>();
        pack->fd = made->first;
        pack->path = std::move(made->second);
        const char head[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2, 0, 0, 0, 0};
        if (objectsPwriteAll(pack->fd, head, sizeof head, 0, pack->path)) {
          pack_ = std::move(pack);
        } else {
          ::close(pack->fd);
          ::unlink(pack->path.c_str());
        }
      }
    }
    packed = small && pack_;
  }
  if (packed) {
    if (auto st = putPacked(obj, expect); !st) {
      std::lock_guard lk(mu_);
      names_.erase(expect);
      return fail(st.error());
    }
    *created = true;
    return expect;
  }
  auto tmp = writeTemp(obj, expect);
  std::lock_guard lk(mu_);
  if (!tmp) {
    names_.erase(expect);
    return fail(tmp.error());
  }
  pending_.push_back(Pending{expect, std::move(*tmp), small});
  *created = true;
  return expect;
}

void ObjectBatch::dropPack() {
  if (!pack_) return;
  ::close(pack_->fd);
  (void)::unlink(pack_->path.c_str());
  for (const auto& e : pack_->entries) names_.erase(e.hash);
  pack_.reset();
}

void ObjectBatch::discard() {
  std::lock_guard lk(mu_);
  for (const auto& p : pending_) {
    (void)::unlink(p.tmp.c_str());
    names_.erase(p.hash);
  }
  pending_.clear();
  dropPack();
}

Status ObjectBatch::packLoose(std::vector<Pending>& todo) {
  // Each loose file is inflated and its content compressed again without
  // the loose header, as a pack entry; several at once.
  return objectsParallel(todo.size(), [&](size_t i) -> Status {
    const Pending& p = todo[i];
    thread_local std::string raw, plain, entry;
    int fd = ::open(p.tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError(errno, "open " + p.tmp));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError(e, "stat " + p.tmp));
    }
    raw.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < raw.size()) {
      auto n = objectsReadSome(fd, raw.data() + got, raw.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    ::close(fd);
    auto damaged = [&] { return fail(Error("object " + p.hash.hex() + " was not written whole")); };
    if (got != raw.size()) return damaged();
    plain.resize(kChunkSize + 64);
    uLongf len = static_cast<uLongf>(plain.size());
    if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                   static_cast<uLong>(raw.size())) != Z_OK)
      return damaged();
    std::string_view all(plain.data(), len);
    size_t nul = all.find('\0');
    if (nul == std::string_view::npos) return damaged();
    std::string_view head = all.substr(0, nul), content = all.substr(nul + 1);
    std::optional<ObjectType> type;
    for (ObjectType t : {ObjectType::Blob, ObjectType::Tree, ObjectType::Commit})
      if (head == std::string(objectTypeName(t)) + " " + std::to_string(content.size())) type = t;
    if (!type || hashObject(*type, content) != p.hash) return damaged();
    if (auto st = objectsPackEntry(*type, content, entry); !st) return st;
    return appendEntry(p.hash, entry);
  });
}

Result<Hash> ObjectBatch::finishPack(std::vector<std::string>& dirs, bool& newDir) {
  // The header counts the entries; the trailer is the checksum of all that
  // comes before it.
  Pack& pk = *pack_;
  const uint32_t n = static_cast<uint32_t>(pk.entries.size());
  const unsigned char count[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  if (auto st = objectsPwriteAll(pk.fd, reinterpret_cast<const char*>(count), 4, 8, pk.path); !st)
    return fail(st.error());
  Sha1 sum;
  char* buf = chunkBuffer(0);
  for (uint64_t at = 0; at < pk.end;) {
    ssize_t k = ::pread(pk.fd, buf, static_cast<size_t>(std::min<uint64_t>(kChunkSize, pk.end - at)),
                        static_cast<off_t>(at));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return fail(k < 0 ? sysError(errno, "read " + pk.path) : Error(pk.path + " is shorter than written"));
    sum.update(buf, static_cast<size_t>(k));
    at += static_cast<uint64_t>(k);
  }
  const Hash checksum = sum.finish();
  if (auto st = objectsPwriteAll(pk.fd, reinterpret_cast<const char*>(checksum.bytes.data()), 20, pk.end, pk.path);
      !st)
    return fail(st.error());
  if (::ftruncate(pk.fd, static_cast<off_t>(pk.end + 20)) != 0) return fail(sysError(errno, "truncate " + pk.path));
  (void)::fchmod(pk.fd, 0444);
  const std::string dir = storeDir_ + "/objects/pack";
  if (::mkdir(dir.c_str(), 0777) == 0)
    newDir = true;
  else if (errno != EEXIST)
    return fail(sysError(errno, "create " + dir));
  dirs.push_back(dir);
  return checksum;
}

Status ObjectBatch::publish() {
  std::vector<Pending> todo;
  bool packing = false;
  {
    std::lock_guard lk(mu_);
    todo.swap(pending_);
    packing = pack_ != nullptr;
  }
  if (todo.empty() && !packing) return {};
  // With a pack, the small loose objects written before it began move into
  // it; the rest stay loose.
  std::vector<Pending> converted;
  if (packing) {
    auto small = std::stable_partition(todo.begin(), todo.end(), [](const Pending& p) { return !p.small; });
    converted.assign(std::make_move_iterator(small), std::make_move_iterator(todo.end()));
    todo.erase(small, todo.end());
  }
  size_t moved = 0;
  enum class PackStep { Writing, PackMoved, Shown } step = PackStep::Writing;
  std::string packBase, idxTmp;
  auto abandon = [&](Error e) -> Status {
    for (const auto& p : converted) (void)::unlink(p.tmp.c_str());
    if (!idxTmp.empty()) (void)::unlink(idxTmp.c_str());
    {
      std::lock_guard lk(mu_);
      for (size_t i = moved; i < todo.size(); ++i) {
        (void)::unlink(todo[i].tmp.c_str());
        names_.erase(todo[i].hash);
      }
      if (packing && step != PackStep::Shown) {
        // Without its index the pack was never visible: it goes.
        if (step == PackStep::PackMoved) (void)::unlink((packBase + ".pack").c_str());
        for (const auto& p : converted) names_.erase(p.hash);
        dropPack();
      } else if (pack_) {
        ::close(pack_->fd);
        pack_.reset();
      }
    }
    // The pack and its index are in place although the save failed:
    // handles that listed the pack folder before must learn of it.
    if (step == PackStep::Shown)
      if (auto repo = repo_.lock()) repo->packsAdded();
    return fail(std::move(e));
  };
  const std::string objects = storeDir_ + "/objects";
  std::vector<std::string> dirList;
  bool newDir = false;
  Hash checksum;
  if (packing) {
    if (auto st = packLoose(converted); !st) return abandon(st.error());
  }
  if (packing && pack_->entries.empty()) {
    // Its first object failed: no pack of nothing.
    std::lock_guard lk(mu_);
    dropPack();
    packing = false;
  }
  if (packing) {
    auto sum = finishPack(dirList, newDir);
    if (!sum) return abandon(sum.error());
    checksum = *sum;
    packBase = objects + "/pack/pack-" + checksum.hex();
  }
  // Every object's bytes first ...
  const size_t first = packing ? 1 : 0;
  auto flushOne = [&](size_t i) -> Status {
    if (i >= first) return objectsFlushFile(todo[i - first].tmp);
    if (::fsync(pack_->fd) != 0) return fail(sysError(errno, "flush " + pack_->path));
    return {};
  };
  if (auto st = objectsParallel(first + todo.size(), flushOne); !st) return abandon(st.error());
  if (packing) {
    // ... then the pack's index, which makes its objects visible, written
    // and flushed after the pack ...
    std::string idx = packIndexBytes(pack_->entries, checksum);
    auto made = objectsTempFile(storeDir_);
    if (!made) return abandon(made.error());
    int ifd = made->first;
    idxTmp = std::move(made->second);
    auto wrote = objectsWriteAll(ifd, idx.data(), idx.size(), idxTmp);
    (void)::fchmod(ifd, 0444);
    if (wrote && ::fsync(ifd) != 0) wrote = fail(sysError(errno, "flush " + idxTmp));
    ::close(ifd);
    if (!wrote) return abandon(wrote.error());
    // ... and moved into the pack folder after the pack: a reader never
    // finds an index without its pack ...
    if (::rename(pack_->path.c_str(), (packBase + ".pack").c_str()) != 0)
      return abandon(sysError(errno, "rename " + packBase + ".pack"));
    step = PackStep::PackMoved;
    if (::rename(idxTmp.c_str(), (packBase + ".idx").c_str()) != 0)
      return abandon(sysError(errno, "rename " + packBase + ".idx"));
    idxTmp.clear();
    step = PackStep::Shown;
    for (const auto& p : converted) (void)::unlink(p.tmp.c_str());
    converted.clear();
  }
  // ... then the loose objects' names ...
  std::set<std::string> dirs;
  for (; moved < todo.size(); ++moved) {
    std::string hex = todo[moved].hash.hex();
    std::string dir = objects + "/" + hex.substr(0, 2);
    if (dirs.insert(dir).second) {
      if (::mkdir(dir.c_str(), 0777) == 0)
        newDir = true;
      else if (errno != EEXIST)
        return abandon(sysError(errno, "create " + dir));
    }
    std::string to = dir + "/" + hex.substr(2);
    if (::rename(todo[moved].tmp.c_str(), to.c_str()) != 0) return abandon(sysError(errno, "rename " + to));
  }
  // ... and the folders that hold the names, once each.
  if (newDir) dirs.insert(objects);
  dirList.insert(dirList.end(), dirs.begin(), dirs.end());
  Status flushed = objectsParallel(dirList.size(), [&](size_t i) { return syncDir(dirList[i]); });
  if (packing) {
    {
      std::lock_guard lk(mu_);
      ::close(pack_->fd);
      pack_.reset();
    }
    // Handles that looked at the pack folder before do not know the pack.
    if (auto repo = repo_.lock()) repo->packsAdded();
    if (flushed) crashPoint("objects.packed");
  }
  return flushed;
}

Status ObjectSink::publish() { return batch_ ? batch_->publish() : Status{}; }

Result<Hash> ObjectSink::store(GitRepo& repo, ObjectType type, const Encoder& encode) {
  MemoryObject obj;
  obj.setType(type);
  if (auto st = encode(obj); !st) return fail(st.error());
  if (batch_) {
    bool created = false;
    auto h = batch_->put(repo, obj, obj.hash(), &created);
    if (!h) return fail(h.error());
    if (created) record(*h);
    return *h;
  }
  auto existed = objectExists(repo, obj.hash());
  if (!existed) return fail(existed.error());
  auto stored = storeEncodedObject(repo, obj);
  if (!stored) return fail(stored.error());
  if (!*existed) record(*stored);
  return *stored;
}

void ObjectSink::record(const Hash& h) { created_.push_back(ObjectRef{looseObjectPath(root_, h)}); }

void ObjectSink::absorb(ObjectSink&& other) {
  created_.insert(created_.end(), std::make_move_iterator(other.created_.begin()),
                  std::make_move_iterator(other.created_.end()));
  other.created_.clear();
}

void ObjectSink::removeAll() {
  if (batch_) batch_->discard();
  for (const auto& ref : created_) (void)::unlink(ref.path.c_str());
  created_.clear();
}

}  // namespace quorvel::versions
