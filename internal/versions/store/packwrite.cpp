/*
 * Writes pack entries and version-2 indexes, and reads such indexes back. A blob's entry goes out
 * through PackOut, which hashes and counts the bytes and hands them on in pieces to a file or a
 * sink; the count taken before an entry is the offset recorded for it. The recorded entries become
 * the index bytes once the pack's checksum is known. The reader maps an index file and decodes its
 * columns into entries of the same type.
 */
#include "internal/versions/store/packwrite.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/versions/store/blobstream.h"
#include "internal/versions/store/objects.h"

namespace quorvel::versions {

Mapped::~Mapped() {
  if (data && size) ::munmap(const_cast<unsigned char*>(data), size);
}

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBe32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

Status mapFile(const std::string& path, Mapped& m) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so the cause is saved first.
    int e = errno;
    ::close(fd);
    return fail(sysError(e, "stat " + path));
  }
  m.size = static_cast<size_t>(st.st_size);
  // mmap() refuses a length of zero; an empty file therefore succeeds with null data and size 0,
  // and callers must check the size before reading.
  if (m.size > 0) {
    // The mapping stays valid after the descriptor is closed below; from here on only the
    // destructor of `m` releases it.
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

Result<std::vector<IdxEntry>> readIdx(const std::string& path) {
  Mapped m;
  if (auto st = mapFile(path, m); !st) return fail(st.error());
  auto bad = [&] { return fail(Error(path + ": not a version 2 pack index")); };
  // The smallest index, one with no objects, has 8 bytes of magic and version, 1024 of counts and
  // 40 of checksums. This check must come first, because the reads below rely on those bytes being
  // there.
  if (m.size < 8 + 1024 + 40 || std::memcmp(m.data, "\377tOc", 4) != 0 || be32(m.data + 4) != 2) return bad();
  // The last cumulative count is the number of objects.
  uint32_t n = be32(m.data + 8 + 255 * 4);
  // The columns follow each other without gaps. With n = 2 the names start at 1032, the CRCs at
  // 1072, the offsets at 1080 and the 8-byte offsets at 1088.
  size_t names = 8 + 1024, crcs = names + size_t(n) * 20, offs = crcs + size_t(n) * 4, large = offs + size_t(n) * 4;
  if (m.size < large + 40) return bad();
  std::vector<IdxEntry> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(out[i].hash.bytes.data(), m.data + names + size_t(i) * 20, 20);
    out[i].crc = be32(m.data + crcs + size_t(i) * 4);
    uint32_t o = be32(m.data + offs + size_t(i) * 4);
    // With the top bit set, the other 31 bits are a position in the table of 8-byte offsets and
    // not an offset: 0x80000001 means its second row. That row must end before the two trailing
    // checksums.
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

Status PackOut::flush() {
  if (sink_) {
    // The first failure of the sink is kept, and the sink is not called again after it; later
    // pieces are discarded and each flush returns that same failure.
    if (!sinkFailure_ && !buf_.empty())
      if (auto st = sink_(buf_); !st) sinkFailure_ = st.error();
    buf_.clear();
    if (sinkFailure_) return fail(*sinkFailure_);
    return {};
  }
  size_t off = 0;
  while (off < buf_.size()) {
    ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      err_ = errno;
      break;
    }
    // write() may take fewer bytes than asked for, so the loop goes on from where it stopped.
    off += static_cast<size_t>(w);
  }
  buf_.clear();
  if (err_) return fail(sysError(err_, "write pack"));
  return {};
}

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
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, "write pack index"));
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

// Sends the header and then the compressed data through one lambda, so that the CRC covers exactly
// the bytes stored for the entry. When this fails, part of the entry may already be in `w`, while
// `entries` is unchanged. Write failures do not show here; the caller learns of them from flush().
Status appendWholeBlob(GitRepo& repo, PackOut& w, const Hash& h, std::vector<IdxEntry>& entries) {
  auto rd = openBlob(repo, h);
  if (!rd) return fail(rd.error());
  // The offset has to be taken before the header is emitted, since an index points at the start of
  // the header.
  const uint64_t at = w.written();
  uLong crc = crc32(0L, Z_NULL, 0);
  auto emit = [&](const unsigned char* b, size_t len) {
    w.write(b, len);
    crc = crc32(crc, b, static_cast<uInt>(len));
  };
  unsigned char head[16];
  emit(head, encodeEntryHeader(head, 3, static_cast<uint64_t>((*rd)->size())));
  z_stream z{};
  // Large files of a book are mostly media that compress little: the
  // fastest level costs the least time for about the same size.
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return fail(Error("cannot start compressing " + h.hex()));
  struct ZEnd {
    z_stream& z;
    ~ZEnd() { deflateEnd(&z); }
  } zEnd{z};
  char* in = chunkBuffer(0);
  unsigned char* out = reinterpret_cast<unsigned char*>(chunkBuffer(1));
  ObjectHasher name(ObjectType::Blob, (*rd)->size());
  for (bool last = false; !last;) {
    auto n = (*rd)->read(in, kChunkSize);
    if (!n) return fail(n.error());
    // A read of zero bytes marks the end, so the last round has no input and only finishes the
    // stream.
    last = *n == 0;
    name.update(std::string_view(in, *n));
    z.next_in = reinterpret_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(*n);
    int rc;
    do {
      z.next_out = out;
      z.avail_out = static_cast<uInt>(kChunkSize);
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail(Error("cannot compress " + h.hex()));
      emit(out, kChunkSize - z.avail_out);
    } while (last ? rc != Z_STREAM_END : z.avail_out == 0);
  }
  // The check can only come after the last byte was read; the entry is listed only when the name
  // matches.
  if (name.finish() != h) return fail(Error("object " + h.hex() + " reads as other bytes"));
  entries.push_back({h, at, static_cast<uint32_t>(crc)});
  return {};
}

std::string packIndexBytes(std::vector<IdxEntry>& entries, const Hash& packSum) {
  std::sort(entries.begin(), entries.end(),
            [](const IdxEntry& a, const IdxEntry& b) { return a.hash.bytes < b.hash.bytes; });
  std::string idxBytes("\377tOc", 4);
  putBe32(idxBytes, 2);
  uint32_t fan[256] = {};
  for (const auto& e : entries) ++fan[e.hash.bytes[0]];
  uint32_t sum = 0;
  for (int b = 0; b < 256; ++b) {
    sum += fan[b];
    putBe32(idxBytes, sum);
  }
  for (const auto& e : entries) idxBytes.append(reinterpret_cast<const char*>(e.hash.bytes.data()), 20);
  for (const auto& e : entries) putBe32(idxBytes, e.crc);
  std::vector<uint64_t> large;
  for (const auto& e : entries) {
    if (e.offset < 0x80000000ull) {
      putBe32(idxBytes, static_cast<uint32_t>(e.offset));
    } else {
      // The slot stores the row that the next push_back fills: the third large offset gets
      // 0x80000002.
      putBe32(idxBytes, 0x80000000u | static_cast<uint32_t>(large.size()));
      large.push_back(e.offset);
    }
  }
  for (uint64_t v : large) {
    putBe32(idxBytes, static_cast<uint32_t>(v >> 32));
    putBe32(idxBytes, static_cast<uint32_t>(v));
  }
  idxBytes.append(reinterpret_cast<const char*>(packSum.bytes.data()), 20);
  // The closing checksum also covers the pack's checksum, so it is computed after that has been
  // appended.
  Sha1 idxSum;
  idxSum.update(idxBytes.data(), idxBytes.size());
  Hash is = idxSum.finish();
  idxBytes.append(reinterpret_cast<const char*>(is.bytes.data()), 20);
  return idxBytes;
}

}  // namespace quorvel::versions
