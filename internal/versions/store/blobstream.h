// Reading a stored blob piece by piece, so that a large media file of a book
// is never held whole in memory: a loose object file or a blob a pack keeps
// whole is inflated straight from its file (the repository library reads
// packed objects only whole and maps a loose file whole).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// A blob opened for reading; read gives 0 at the end. A stream that ends
// early, runs long or hashes to another name fails, so a damaged object
// never reads as whole.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  virtual int64_t size() const = 0;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Opens `blob` of the store. Only a blob a pack keeps as a delta is read
// whole into memory first (packs this program writes keep large blobs whole).
Result<std::unique_ptr<BlobReader>> openBlob(GitRepo& repo, const Hash& blob);

// Where a pack of the store folder `storeDir` holds an object.
struct PackedAt {
  std::string pack;  // the .pack file
  uint64_t offset = 0;
};
std::optional<PackedAt> findPacked(const std::string& storeDir, const Hash& h);

// A pack entry's kind (1 commit, 2 tree, 3 blob, 4 tag, 6 and 7 deltas), its
// size (for a delta: the delta's) and the length of its header; none when
// the header cannot be read.
struct PackEntryHead {
  int type = 0;
  uint64_t size = 0;
  size_t headerLength = 0;
};
std::optional<PackEntryHead> readPackEntryHead(int fd, uint64_t offset);

}  // namespace quorvel::versions
