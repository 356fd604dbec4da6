// Writing pack files and their version-2 indexes by hand, for the writers
// that do not go through the repository library's pack builder and indexer
// (the repack, which indexes the builder's stream itself, and the push to a
// folder server): the hash of what is written, entry headers, whole blobs
// streamed from the store, and the index bytes.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

uint32_t be32(const unsigned char* p);
void putBe32(std::string& out, uint32_t v);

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
  Mapped() = default;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped();
};
Status mapFile(const std::string& path, Mapped& m);

// One object of a pack index.
struct IdxEntry {
  Hash hash;
  uint64_t offset = 0;
  uint32_t crc = 0;
};

// The objects of a version-2 pack index.
Result<std::vector<IdxEntry>> readIdx(const std::string& path);

// Buffered output to a file (or to a sink that takes it piece by piece,
// such as a request being sent) that also hashes what it writes. At most
// about a megabyte is held, whatever is written at once. After a failed
// write nothing more goes out; flush() reports the failure.
class PackOut {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit PackOut(int fd) : fd_(fd) {}
  explicit PackOut(Sink sink) : fd_(-1), sink_(std::move(sink)) {}
  void write(const void* p, size_t n) {
    sha_.update(p, n);
    written_ += n;
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      size_t take = std::min(n, kFlushAt - std::min(buf_.size(), kFlushAt));
      buf_.append(c, take);
      c += take;
      n -= take;
      if (buf_.size() >= kFlushAt) (void)flush();
    }
  }
  Status flush();
  uint64_t written() const { return written_; }
  Sha1& sha() { return sha_; }
  int fd() const { return fd_; }

 private:
  static constexpr size_t kFlushAt = 1u << 20;
  int fd_;
  Sink sink_;
  std::string buf_;
  Sha1 sha_;
  uint64_t written_ = 0;
  int err_ = 0;
  std::optional<Error> sinkFailure_;
};

// A pack entry's header (kind and inflated size) into `out` (16 bytes
// suffice); its length.
size_t encodeEntryHeader(unsigned char* out, int type, uint64_t size);

Status writeAllFd(int fd, const std::string& data);

// Appends blob `h` as one whole entry, read from the store and compressed
// as a stream, so that a large file is never held in memory; its name is
// checked on the bytes read.
Status appendWholeBlob(GitRepo& repo, PackOut& w, const Hash& h, std::vector<IdxEntry>& entries);

// The version-2 index of a pack whose checksum is `packSum`; sorts
// `entries` by name.
std::string packIndexBytes(std::vector<IdxEntry>& entries, const Hash& packSum);

}  // namespace quorvel::versions
