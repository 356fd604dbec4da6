/*
 * Gathers objects from the repository's refs into one new pack, then clears away older packs and
 * loose copies. repackReachable lists the store first, has libgit2 write a pack into a temporary
 * directory, and rewrites it with offset deltas and a fresh index before renaming both into place.
 * Removal of listed packs and loose files starts only after that. Loose objects the new pack lacks
 * come back in the outcome, which pruneLooseObjects takes afterwards to remove those older than
 * the cut-off.
 */
#include "internal/versions/repack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <git2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "internal/versions/backups.h"
#include "internal/versions/service.h"

namespace quorvel::versions {

namespace {

// Shared by the code that creates the temporary directory and the sweep that removes leftovers, so
// both must use the same prefix.
constexpr std::string_view kRepackDirPrefix = ".quorvel-tmp-repack-";

// Reads byte by byte, so neither alignment nor the host's byte order matters: 00 00 01 02 gives
// 258.
uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBe32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

// Owns its digest context, hence no copying: two owners would free it twice. finish ends the
// computation, so call it once and last.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  Hash finish() {
    Hash h;
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, h.bytes.data(), &len);
    return h;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A file read through a private mapping.
struct Mapped {
  const unsigned char* data = nullptr;
  size_t size = 0;
  // An empty file has no mapping, so there is nothing to undo. Pointers into data die with this
  // object.
  ~Mapped() {
    if (data && size) ::munmap(const_cast<unsigned char*>(data), size);
  }
};

Status mapFile(const std::string& path, Mapped& m) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(sysError(e, "stat " + path));
  }
  m.size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file succeeds with data null; callers must check
  // size before reading.
  if (m.size > 0) {
    // The mapping outlives the descriptor, which can be closed right after.
    void* p = ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      m.size = 0;
      return fail(sysError(e, "map " + path));
    }
    m.data = static_cast<const unsigned char*>(p);
  }
  ::close(fd);
  return {};
}

struct IdxEntry {
  Hash hash;
  uint64_t offset = 0;
  uint32_t crc = 0;
};

// The objects of a version-2 pack index.
Result<std::vector<IdxEntry>> readIdx(const std::string& path) {
  Mapped m;
  if (auto st = mapFile(path, m); !st) return fail(st.error());
  auto bad = [&] { return fail(Error(path + ": not a version 2 pack index")); };
  // The smallest index has an 8-byte header, 256 four-byte fan-out slots and two 20-byte
  // checksums. Checking this first keeps the reads below inside the mapping.
  if (m.size < 8 + 1024 + 40 || std::memcmp(m.data, "\377tOc", 4) != 0 || be32(m.data + 4) != 2) return bad();
  // Fan-out slots hold running totals, so the last one is the number of objects.
  uint32_t n = be32(m.data + 8 + 255 * 4);
  // The tables follow each other without gaps. With n = 2, names start at 1032, CRCs at 1072,
  // offsets at 1080 and large offsets at 1088, so the file needs at least 1128 bytes.
  size_t names = 8 + 1024, crcs = names + size_t(n) * 20, offs = crcs + size_t(n) * 4, large = offs + size_t(n) * 4;
  if (m.size < large + 40) return bad();
  std::vector<IdxEntry> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(out[i].hash.bytes.data(), m.data + names + size_t(i) * 20, 20);
    out[i].crc = be32(m.data + crcs + size_t(i) * 4);
    uint32_t o = be32(m.data + offs + size_t(i) * 4);
    // A set top bit means the other 31 bits are a position in the table of 8-byte offsets:
    // 0x80000001 selects its second slot. That slot must end before the two checksums.
    if (o & 0x80000000u) {
      size_t at = large + size_t(o & 0x7fffffffu) * 8;
      if (at + 8 > m.size - 40) return bad();
      out[i].offset = uint64_t(be32(m.data + at)) << 32 | be32(m.data + at + 4);
    } else {
      out[i].offset = o;
    }
  }
  return out;
}

// Buffered output to a file that also hashes what it writes.
class PackOut {
 public:
  explicit PackOut(int fd) : fd_(fd) {}
  void write(const void* p, size_t n) {
    sha_.update(p, n);
    buf_.append(static_cast<const char*>(p), n);
    written_ += n;
    // A failure here is not lost: err_ keeps it, and the final flush returns it.
    if (buf_.size() >= (1u << 20)) (void)flush();
  }
  Status flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        break;
      }
      off += static_cast<size_t>(w);
    }
    // Emptied even after an error, so the buffer does not keep growing while the caller goes on
    // writing.
    buf_.clear();
    if (err_) return fail(sysError(err_, "write pack"));
    return {};
  }
  // Counts bytes accepted, buffered ones included, which makes it the pack offset of whatever is
  // written next.
  uint64_t written() const { return written_; }
  Sha1& sha() { return sha_; }
  int fd() const { return fd_; }

 private:
  // Borrowed: the caller opens and closes it.
  int fd_;
  std::string buf_;
  Sha1 sha_;
  uint64_t written_ = 0;
  int err_ = 0;
};

// The first byte holds the type and the low 4 bits of the size, later bytes 7 bits each, and the
// top bit says more follow. Type 6 with size 100 gives E4 06: 100 is 4 + (6 << 4). A 64-bit size
// takes at most 10 bytes.
size_t encodeEntryHeader(unsigned char* out, int type, uint64_t size) {
  size_t n = 0;
  unsigned char c = static_cast<unsigned char>(type << 4 | (size & 15));
  size >>= 4;
  while (size) {
    out[n++] = c | 0x80;
    c = size & 0x7f;
    size >>= 7;
  }
  out[n++] = c;
  return n;
}

Status writeAllFd(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data, so the loop continues from where it stopped.
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, "write pack index"));
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

struct NewPack {
  std::string packPath, idxPath;  // temporary files
  Hash checksum;
  // In pack order while the pack is being written, then sorted by hash for the index.
  std::vector<IdxEntry> entries;
};

// Copies the repository library's pack entry by entry, turning every
// reference delta whose base lies before it into an offset delta, and writes
// the index of the result.
Result<NewPack> rewriteWithOffsetDeltas(const std::string& packIn, const std::string& idxIn, const std::string& dir) {
  auto idx = readIdx(idxIn);
  if (!idx) return fail(idx.error());
  Mapped pack;
  if (auto st = mapFile(packIn, pack); !st) return fail(st.error());
  if (pack.size < 32 || std::memcmp(pack.data, "PACK", 4) != 0) return fail(Error(packIn + ": not a pack"));
  std::vector<IdxEntry> byOffset = *idx;
  // An index is ordered by hash. Sorting by offset shows where each entry ends and ensures that an
  // earlier base is handled before its deltas.
  std::sort(byOffset.begin(), byOffset.end(), [](const IdxEntry& a, const IdxEntry& b) { return a.offset < b.offset; });
  std::unordered_map<Hash, uint64_t, HashHasher> oldOffsetOf;
  for (const auto& e : byOffset) oldOffsetOf[e.hash] = e.offset;
  // Old offset to new offset for entries already written. Entries move because a converted delta
  // changes length.
  std::unordered_map<uint64_t, uint64_t> newOffsetOf;

  NewPack out;
  out.packPath = dir + "/out.pack";
  out.idxPath = dir + "/out.idx";
  int fd = ::open(out.packPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return fail(sysError(errno, "create " + out.packPath));
  PackOut w(fd);
  unsigned char head[12];
  std::memcpy(head, "PACK", 4);
  head[4] = 0, head[5] = 0, head[6] = 0, head[7] = 2;
  uint32_t n = static_cast<uint32_t>(byOffset.size());
  head[8] = n >> 24, head[9] = n >> 16, head[10] = n >> 8, head[11] = n;
  w.write(head, 12);
  // Entries stop before the pack's own 20-byte checksum.
  const uint64_t end = pack.size - 20;
  for (size_t i = 0; i < byOffset.size(); ++i) {
    // Entries carry no compressed length, so each runs up to the next offset, the last one up to
    // the checksum. In a 500-byte pack with entries at 12 and 200, they span 12 to 200 and 200 to
    // 480.
    uint64_t at = byOffset[i].offset, stop = i + 1 < byOffset.size() ? byOffset[i + 1].offset : end;
    if (at >= stop || stop > end) {
      ::close(fd);
      return fail(Error(packIn + ": entries out of order"));
    }
    const unsigned char* p = pack.data + at;
    const unsigned char* q = pack.data + stop;
    unsigned char c = *p++;
    int type = (c >> 4) & 7;
    uint64_t size = c & 15;
    int shift = 4;
    while (c & 0x80 && p < q) {
      c = *p++;
      size |= uint64_t(c & 0x7f) << shift;
      shift += 7;
    }
    std::optional<uint64_t> baseOld;
    // A reference delta has its base's 20-byte hash after the header. If that base is absent from
    // the index or lies later, baseOld stays empty and the entry is copied whole, hash included.
    if (type == 7 && q - p >= 20) {
      Hash base;
      std::memcpy(base.bytes.data(), p, 20);
      if (auto it = oldOffsetOf.find(base); it != oldOffsetOf.end() && it->second < at) {
        baseOld = it->second;
        p += 20;
      }
    } else if (type == 6) {
      c = *p++;
      uint64_t ofs = c & 127;
      while (c & 128 && p < q) {
        // Each continuation adds one before shifting, so that no distance has two encodings; the
        // encoder below subtracts it again.
        ofs += 1;
        c = *p++;
        ofs = (ofs << 7) + (c & 127);
      }
      baseOld = at - ofs;
    }
    uint64_t newAt = w.written();
    newOffsetOf[at] = newAt;
    // The index stores a CRC of each entry as it lies in the pack, header included. It is computed
    // anew since headers change, and emit keeps it in step with the bytes written.
    uLong crc = crc32(0L, Z_NULL, 0);
    auto emit = [&](const unsigned char* b, size_t len) {
      w.write(b, len);
      crc = crc32(crc, b, static_cast<uInt>(len));
    };
    // Existing offset deltas come this way too: their distance must be recomputed because entries
    // between them and the base may have changed length.
    if (baseOld) {
      auto nb = newOffsetOf.find(*baseOld);
      if (nb == newOffsetOf.end()) {
        ::close(fd);
        return fail(Error(packIn + ": a delta names a base that is not before it"));
      }
      unsigned char hdr[16];
      emit(hdr, encodeEntryHeader(hdr, 6, size));
      uint64_t ofs = newAt - nb->second;
      unsigned char dh[16];
      size_t pos = sizeof dh - 1;
      // Built backwards from the last byte, which has no continuation bit. A distance of 300 gives
      // 44 (300 & 127), then 2 less one with the top bit set, 129. The bytes 129 44 read back as
      // ((1 + 1) << 7) + 44 = 300.
      dh[pos] = ofs & 127;
      while (ofs >>= 7) dh[--pos] = 128 | (--ofs & 127);
      emit(dh + pos, sizeof dh - pos);
      // The compressed delta itself is copied untouched; only its header and base reference are
      // new.
      emit(p, static_cast<size_t>(q - p));
    } else {
      emit(pack.data + at, static_cast<size_t>(stop - at));
    }
    out.entries.push_back({byOffset[i].hash, newAt, static_cast<uint32_t>(crc)});
  }
  // The checksum covers everything before it, so it is taken here and the trailer goes out through
  // writeAllFd, after the flush, without being hashed.
  out.checksum = w.sha().finish();
  std::string trailer(reinterpret_cast<const char*>(out.checksum.bytes.data()), 20);
  auto flushed = w.flush();
  if (flushed) flushed = writeAllFd(fd, trailer);
  // Contents are flushed to disk before the caller renames the file into the store.
  if (flushed && ::fsync(fd) != 0) flushed = fail(sysError(errno, "flush " + out.packPath));
  ::close(fd);
  if (!flushed) return fail(flushed.error());

  // The index: names sorted, with their CRCs and new offsets.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const IdxEntry& a, const IdxEntry& b) { return a.hash.bytes < b.hash.bytes; });
  std::string idxBytes("\377tOc", 4);
  putBe32(idxBytes, 2);
  uint32_t fan[256] = {};
  // Counts per first byte become running totals below: hashes starting 00, 00 and 02 give 2, 2, 3,
  // and 3 from there on.
  for (const auto& e : out.entries) ++fan[e.hash.bytes[0]];
  uint32_t sum = 0;
  for (int b = 0; b < 256; ++b) {
    sum += fan[b];
    putBe32(idxBytes, sum);
  }
  for (const auto& e : out.entries) idxBytes.append(reinterpret_cast<const char*>(e.hash.bytes.data()), 20);
  for (const auto& e : out.entries) putBe32(idxBytes, e.crc);
  std::vector<uint64_t> large;
  for (const auto& e : out.entries) {
    if (e.offset < 0x80000000ull) {
      putBe32(idxBytes, static_cast<uint32_t>(e.offset));
    } else {
      // An offset of 2 GiB or more is replaced by its position in the large table, with the top
      // bit set. The order of large must therefore match these positions.
      putBe32(idxBytes, 0x80000000u | static_cast<uint32_t>(large.size()));
      large.push_back(e.offset);
    }
  }
  for (uint64_t v : large) {
    putBe32(idxBytes, static_cast<uint32_t>(v >> 32));
    putBe32(idxBytes, static_cast<uint32_t>(v));
  }
  // The index ends with the pack's checksum and then a SHA-1 of all index bytes before it, that
  // checksum included.
  idxBytes += trailer;
  Sha1 idxSum;
  idxSum.update(idxBytes.data(), idxBytes.size());
  Hash is = idxSum.finish();
  idxBytes.append(reinterpret_cast<const char*>(is.bytes.data()), 20);
  int ifd = ::open(out.idxPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (ifd < 0) return fail(sysError(errno, "create " + out.idxPath));
  auto wrote = writeAllFd(ifd, idxBytes);
  if (wrote && ::fsync(ifd) != 0) wrote = fail(sysError(errno, "flush " + out.idxPath));
  ::close(ifd);
  if (!wrote) return fail(wrote.error());
  return out;
}

struct ListedPack {
  std::string base;  // <dir>/pack-<hex> without extension
  std::string name;  // pack-<hex>
};

// The packs (with an index) and loose objects as they are now.
void listStore(const std::string& objects, std::vector<ListedPack>& packs, std::vector<LooseObject>& loose) {
  if (auto names = sortedDirNames(objects + "/pack")) {
    for (const auto& n : *names) {
      // Going by the index leaves out a pack whose index is not in place yet.
      if (!n.starts_with("pack-") || !n.ends_with(".idx")) continue;
      std::string stem = n.substr(0, n.size() - 4);
      packs.push_back({objects + "/pack/" + stem, stem});
    }
  }
  auto dirs = sortedDirNames(objects);
  if (!dirs) return;
  for (const auto& d : *dirs) {
    if (d.size() != 2 || !std::isxdigit(static_cast<unsigned char>(d[0])) ||
        !std::isxdigit(static_cast<unsigned char>(d[1])))
      continue;
    auto files = sortedDirNames(objects + "/" + d);
    if (!files) continue;
    for (const auto& f : *files) {
      // The two-digit directory and the file name together spell the hash; names that do not parse
      // as one are skipped.
      auto h = Hash::fromHex(d + f);
      if (h) loose.push_back({*h, objects + "/" + d + "/" + f});
    }
  }
}

bool olderThan(const std::string& path, std::time_t cutoff) {
  struct stat st {};
  // A file that is gone or cannot be examined counts as not old, so callers leave it alone.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_mtime < cutoff;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status unlinkIfThere(const std::string& path) {
  // A file already gone counts as removed, which also covers side files that a pack never had.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(sysError(errno, "remove " + path));
}

// Leftovers of an interrupted run.
void sweepRepackDirs(const std::string& storeDir) {
  auto names = sortedDirNames(storeDir);
  if (!names) return;
  for (const auto& n : *names) {
    if (!n.starts_with(kRepackDirPrefix)) continue;
    std::error_code ec;
    // Errors are dropped: a leftover that will not go does not stop the run.
    std::filesystem::remove_all(storeDir + "/" + n, ec);
  }
}

}  // namespace

Result<RepackOutcome> repackReachable(GitRepo& repo, const std::string& storeDir, std::time_t cutoff) {
  const std::string objects = storeDir + "/objects";
  // Removes every directory with the prefix, even one still in use, so two runs on the same store
  // must not overlap.
  sweepRepackDirs(storeDir);
  std::vector<ListedPack> packs;
  std::vector<LooseObject> loose;
  // Listed before the refs are read, so that packs and loose objects arriving during the run are
  // never candidates for removal.
  listStore(objects, packs, loose);

  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_repository* r = handle->get();
  // A handle opened before this run may not know packs written since.
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, r) == 0) {
    (void)git_odb_refresh(odb);
    git_odb_free(odb);
  }
  auto refs = listDirectRefs(repo);
  if (!refs) return fail(refs.error());

  git_packbuilder* pb = nullptr;
  int rc = git_packbuilder_new(&pb, r);
  if (rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_packbuilder, void (*)(git_packbuilder*)> pbGuard(pb, git_packbuilder_free);
  // hardware_concurrency may return 0 when unknown, which becomes 1; 16 becomes 4.
  git_packbuilder_set_threads(pb, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  git_revwalk* walk = nullptr;
  rc = git_revwalk_new(&walk, r);
  if (rc != 0) return fail(gitError(rc));
  // Both guards are declared after handle, so the walk and the builder are freed before the
  // borrowed repository is given back.
  std::unique_ptr<git_revwalk, void (*)(git_revwalk*)> walkGuard(walk, git_revwalk_free);
  bool anyCommit = false;
  for (const auto& [name, h] : *refs) {
    git_oid oid = toOid(h);
    git_object* obj = nullptr;
    // A ref to a missing object ends the run before any listed pack or loose object is removed.
    if (git_object_lookup(&obj, r, &oid, GIT_OBJECT_ANY) != 0)
      return fail(gitError(-1).rewrap("ref " + name + " names a missing object: " + gitError(-1).message()));
    git_object_t type = git_object_type(obj);
    git_object_free(obj);
    if (type == GIT_OBJECT_COMMIT) {
      // Commits only become starting points here; the walk inserts them after the loop, once for
      // all refs.
      if ((rc = git_revwalk_push(walk, &oid)) != 0) return fail(gitError(rc));
      anyCommit = true;
    } else if ((rc = git_packbuilder_insert_recur(pb, &oid, nullptr)) != 0) {
      return fail(gitError(rc));
    }
  }
  if (anyCommit && (rc = git_packbuilder_insert_walk(pb, walk)) != 0) return fail(gitError(rc));

  RepackOutcome out;
  // With nothing to pack, packName and packed stay empty, and the steps below then judge older
  // packs mainly by age.
  if (git_packbuilder_object_count(pb) > 0) {
    auto token = randomHex(6);
    if (!token) return fail(token.error());
    std::string tmp = storeDir + "/" + std::string(kRepackDirPrefix) + *token;
    if (::mkdir(tmp.c_str(), 0755) != 0) return fail(sysError(errno, "create " + tmp));
    struct TmpGuard {
      std::string dir;
      // Runs on every return from here on. After success it still has libgit2's own pack and index
      // to remove.
      ~TmpGuard() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } guard{tmp};
    if ((rc = git_packbuilder_write(pb, tmp.c_str(), 0, nullptr, nullptr)) != 0) return fail(gitError(rc));
    std::string stem = std::string("pack-") + git_packbuilder_name(pb);
    auto fresh = rewriteWithOffsetDeltas(tmp + "/" + stem + ".pack", tmp + "/" + stem + ".idx", tmp);
    if (!fresh) return fail(fresh.error());
    // Named after the rewritten bytes, since their checksum differs from that of libgit2's pack
    // when a delta was converted.
    out.packName = "pack-" + fresh->checksum.hex();
    std::string base = objects + "/pack/" + out.packName;
    // The pack before its index: a reader never finds an index without it.
    if (::rename(fresh->packPath.c_str(), (base + ".pack").c_str()) != 0)
      return fail(sysError(errno, "rename " + base + ".pack"));
    if (::rename(fresh->idxPath.c_str(), (base + ".idx").c_str()) != 0)
      return fail(sysError(errno, "rename " + base + ".idx"));
    // Must succeed before anything older is removed: a failure returns with the previous packs
    // still there.
    if (auto st = syncDir(objects + "/pack"); !st) return fail(st.error());
    for (const auto& e : fresh->entries) out.packed.insert(e.hash);
  }

  // Older packs: only those listed before the walk. One the new pack makes
  // redundant goes at any age; one holding anything else only once it is
  // older than the cut-off. A ".keep" file keeps a pack.
  for (const auto& p : packs) {
    // Identical content gives an identical name, so a listed pack may be the one just renamed into
    // place and must not be deleted.
    if (p.name == out.packName || exists(p.base + ".keep")) continue;
    bool redundant = false;
    // An unreadable index leaves redundant false, so only age can remove that pack. An empty one
    // counts as redundant.
    if (auto objs = readIdx(p.base + ".idx")) {
      redundant = std::all_of(objs->begin(), objs->end(), [&](const IdxEntry& e) { return out.packed.count(e.hash); });
    }
    // A pack with three objects, two of them in the new pack, stays until its modification time is
    // before the cut-off.
    if (!redundant && !olderThan(p.base + ".pack", cutoff)) continue;
    // The index first: without it no reader looks at the pack.
    for (const char* ext : {".idx", ".pack", ".rev", ".bitmap", ".mtimes", ".promisor"})
      if (auto st = unlinkIfThere(p.base + ext); !st) return fail(st.error());
  }
  // Loose objects the new pack holds, so that the next run does not find
  // them again; the rest are the prune's.
  for (auto& l : loose) {
    if (out.packed.count(l.hash)) {
      if (auto st = unlinkIfThere(l.path); !st) return fail(st.error());
    } else {
      out.unpacked.push_back(std::move(l));
    }
  }
  return out;
}

Status pruneLooseObjects(const RepackOutcome& outcome, std::time_t cutoff) {
  for (const auto& l : outcome.unpacked) {
    // Age is read now, not during the repack, so a file touched in between is kept. A time equal
    // to the cut-off is kept as well.
    if (!olderThan(l.path, cutoff)) continue;
    if (auto st = unlinkIfThere(l.path); !st) return st;
  }
  return {};
}

}  // namespace quorvel::versions
