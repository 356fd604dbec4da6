/*
 * Finds a stored blob and returns a reader suited to how it is stored. openBlob asks the object
 * database for type and size, then tries the pack indexes, then the loose object file, and
 * otherwise reads the blob whole through libgit2. The streaming reader owns its file descriptor,
 * keeps its own read position, and counts and hashes what it hands out. Damage may show only at
 * the last read, so callers must read until 0 before relying on the bytes.
 */
#include "internal/versions/store/blobstream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <git2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "internal/versions/errors.h"

namespace quorvel::versions {

namespace {

constexpr size_t kPackReadChunk = 64 * 1024;

uint32_t blobstreamBe32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The offset of `h` in one version-2 pack index; none when it is not there
// or the index is not one.
std::optional<uint64_t> blobstreamIdxLookup(const std::string& idxPath, const Hash& h) {
  int fd = ::open(idxPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The smallest index has an 8-byte header, 256 four-byte counts and two 20-byte hashes at its
  // end; the reads below rely on the header and counts being there.
  if (::fstat(fd, &st) != 0 || st.st_size < 8 + 1024 + 40) {
    ::close(fd);
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  const auto* m = static_cast<const unsigned char*>(map);
  std::optional<uint64_t> out;
  if (std::memcmp(m, "\377tOc", 4) == 0 && blobstreamBe32(m + 4) == 2) {
    const unsigned char first = h.bytes[0];
    const uint32_t n = blobstreamBe32(m + 8 + 255 * 4);
    // Count b of this table tells how many names start with a byte of b or less, so the names
    // starting with `first` lie in [lo, hi). For 0x02 that runs from count 1 to count 2; 0x00 has
    // no earlier count and starts at 0.
    uint32_t lo = first ? blobstreamBe32(m + 8 + (first - 1) * 4) : 0;
    uint32_t hi = blobstreamBe32(m + 8 + first * 4);
    // Each object takes 20 bytes of name and 4 of checksum before the offsets begin, hence 24.
    // With n = 10 the names start at 1032, the offsets at 1272 and the large offsets at 1312.
    const size_t names = 8 + 1024, offs = names + size_t(n) * 24, large = offs + size_t(n) * 4;
    // The counts come from the file, so they are checked against each other and the file's size
    // before serving as positions.
    if (hi <= n && lo <= hi && large + 40 <= size) {
      while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = std::memcmp(m + names + size_t(mid) * 20, h.bytes.data(), 20);
        if (c == 0) {
          uint32_t o = blobstreamBe32(m + offs + size_t(mid) * 4);
          if (!(o & 0x80000000u)) {
            out = o;
          } else {
            // The top bit marks an offset kept in the table of 8-byte offsets, and the other bits
            // give its row. 0x80000003 reads row 3, 24 bytes into that table; a row outside the
            // file leaves the result empty.
            size_t at = large + size_t(o & 0x7fffffffu) * 8;
            if (at + 8 + 40 <= size) out = uint64_t(blobstreamBe32(m + at)) << 32 | blobstreamBe32(m + at + 4);
          }
          break;
        }
        if (c < 0)
          lo = mid + 1;
        else
          hi = mid;
      }
    }
  }
  ::munmap(map, size);
  return out;
}

// A blob inflated from a file as it is read: from a pack entry kept whole,
// or from a loose object file, whose bytes begin with "blob <size>\0".
class InflatingBlobReader : public BlobReader {
 public:
  // Takes over `fd`, which the destructor closes; start must succeed before the first read.
  InflatingBlobReader(int fd, uint64_t pos, int64_t size, const Hash& want, bool loose)
      : fd_(fd), pos_(pos), size_(size), want_(want), hasher_(ObjectType::Blob, size),
        in_(std::make_unique_for_overwrite<char[]>(kPackReadChunk)), header_(loose) {}
  ~InflatingBlobReader() override {
    if (zOpen_) inflateEnd(&z_);
    ::close(fd_);
  }
  Status start() {
    if (inflateInit(&z_) != Z_OK) return fail(Error("cannot start inflating a packed object"));
    zOpen_ = true;
    return {};
  }
  int64_t size() const override { return size_; }
  Result<size_t> read(char* buf, size_t n) override {
    auto damaged = [&] { return fail(Error("stored object " + want_.hex() + " is damaged")); };
    // A loose object's header is inflated byte by byte up to its NUL.
    while (header_) {
      // One byte at a time stops exactly at the NUL, so no content is swallowed with the header.
      char c;
      auto k = inflateSome(&c, 1);
      if (!k) return fail(k.error());
      if (*k == 0) return damaged();
      if (c == '\0') {
        header_ = false;
        if (head_ != "blob " + std::to_string(size_)) return damaged();
      } else if (head_.size() > 32) {
        return damaged();
      } else {
        head_.push_back(c);
      }
    }
    auto k = inflateSome(buf, n);
    if (!k) return fail(k.error());
    if (*k > 0) {
      out_ += static_cast<int64_t>(*k);
      if (out_ > size_) return damaged();
      hasher_.update(std::string_view(buf, *k));
      return *k;
    }
    if (!checked_) {
      // Set first, so that reading again after the end does not finish the hasher twice.
      checked_ = true;
      if (out_ != size_ || hasher_.finish() != want_) return damaged();
    }
    return size_t{0};
  }

 private:
  // Up to n inflated bytes; 0 only at the end of the compressed stream.
  Result<size_t> inflateSome(char* buf, size_t n) {
    auto damaged = [&] { return fail(Error("stored object " + want_.hex() + " is damaged")); };
    while (!ended_) {
      if (z_.avail_in == 0) {
        ssize_t k = ::pread(fd_, in_.get(), kPackReadChunk, static_cast<off_t>(pos_));
        if (k < 0) {
          if (errno == EINTR) continue;
          return fail(sysError(errno, "read a pack"));
        }
        if (k == 0) return damaged();
        pos_ += static_cast<uint64_t>(k);
        z_.next_in = reinterpret_cast<Bytef*>(in_.get());
        z_.avail_in = static_cast<uInt>(k);
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
      int rc = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR is not damage: zlib reports it when it cannot progress with the buffers at
      // hand, and the loop goes on.
      if (rc == Z_STREAM_END)
        ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return damaged();
      size_t made = n - z_.avail_out;
      if (made > 0) return made;
    }
    return size_t{0};
  }

  int fd_;
  uint64_t pos_;
  int64_t size_;
  int64_t out_ = 0;
  Hash want_;
  ObjectHasher hasher_;
  std::unique_ptr<char[]> in_;
  z_stream z_{};
  bool zOpen_ = false;
  bool ended_ = false;
  bool checked_ = false;
  bool header_;
  std::string head_;
};

// A blob read whole (a packed delta).
class WholeBlobReader : public BlobReader {
 public:
  explicit WholeBlobReader(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, bytes_.size() - off_);
    std::memcpy(buf, bytes_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t off_ = 0;
};

}  // namespace

std::optional<PackEntryHead> readPackEntryHead(int fd, uint64_t offset) {
  unsigned char head[32];
  ssize_t k;
  do k = ::pread(fd, head, sizeof head, static_cast<off_t>(offset));
  while (k < 0 && errno == EINTR);
  if (k <= 0) return std::nullopt;
  PackEntryHead out;
  size_t i = 0;
  unsigned char c = head[i++];
  // The first byte holds a continue bit, three bits of type and the low four of the size; each
  // later byte adds seven higher bits. 0xB5 0x0A gives type 3, size 5 + (10 << 4) = 165 and a
  // header of 2 bytes.
  out.type = (c >> 4) & 7;
  out.size = c & 15;
  int shift = 4;
  while (c & 0x80) {
    // A shift of at most 57 keeps the next seven bits within 64; a header that runs past the bytes
    // read is refused too.
    if (i >= static_cast<size_t>(k) || shift > 57) return std::nullopt;
    c = head[i++];
    out.size |= uint64_t(c & 0x7f) << shift;
    shift += 7;
  }
  out.headerLength = i;
  return out;
}

std::optional<PackedAt> findPacked(const std::string& storeDir, const Hash& h) {
  const std::string dir = storeDir + "/objects/pack";
  auto names = sortedDirNames(dir);
  if (!names) return std::nullopt;
  for (const auto& n : *names) {
    if (!n.starts_with("pack-") || !n.ends_with(".idx")) continue;
    if (auto at = blobstreamIdxLookup(dir + "/" + n, h))
      return PackedAt{dir + "/" + n.substr(0, n.size() - 4) + ".pack", *at};
  }
  return std::nullopt;
}

Result<std::unique_ptr<BlobReader>> openBlob(GitRepo& repo, const Hash& blob) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, handle->get()); rc != 0) return fail(gitError(rc));
  git_oid oid = toOid(blob);
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (int rc = git_odb_read_header(&size, &type, odb, &oid); rc != 0) {
    git_odb_free(odb);
    return fail(gitError(rc));
  }
  if (type != GIT_OBJECT_BLOB) {
    git_odb_free(odb);
    return fail(Error("object " + blob.hex() + " is not a blob"));
  }
  // The library's own stream of a loose object maps the whole file; a
  // loose file and a whole pack entry are inflated here instead.
  auto inflating = [&](int fd, uint64_t pos, bool loose) -> Result<std::unique_ptr<BlobReader>> {
    // From here the reader owns `fd`, so a failed start closes it when `rd` is destroyed; the
    // database handle is freed on either outcome.
    auto rd = std::make_unique<InflatingBlobReader>(fd, pos, static_cast<int64_t>(size), blob, loose);
    git_odb_free(odb);
    if (auto st = rd->start(); !st) return fail(st.error());
    return std::unique_ptr<BlobReader>(std::move(rd));
  };
  // Packs first, as the repository library looks: a pack's copy is the one
  // a repack checked.
  bool packed = false;
  if (auto at = findPacked(repo.dir(), blob)) {
    int fd = ::open(at->pack.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Stays set when the entry proves to be a delta, so the loose file is skipped and libgit2
      // resolves the delta. A pack that cannot be opened leaves it false.
      packed = true;
      auto head = readPackEntryHead(fd, at->offset);
      // Only a whole blob (type 3) of the size libgit2 reported is streamed; its compressed data
      // starts right after the entry header.
      if (head && head->type == 3 && head->size == size) return inflating(fd, at->offset + head->headerLength, false);
      ::close(fd);
    }
  }
  if (!packed) {
    std::string hex = blob.hex();
    std::string loosePath = repo.dir() + "/objects/" + hex.substr(0, 2) + "/" + hex.substr(2);
    if (int fd = ::open(loosePath.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) return inflating(fd, 0, true);
  }
  // A delta: read whole.
  git_odb_object* obj = nullptr;
  int rc = git_odb_read(&obj, odb, &oid);
  git_odb_free(odb);
  if (rc != 0) return fail(gitError(rc));
  // Copied because the object's memory goes with the free below.
  std::string bytes(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj));
  git_odb_object_free(obj);
  return std::unique_ptr<BlobReader>(std::make_unique<WholeBlobReader>(std::move(bytes)));
}

}  // namespace quorvel::versions
