// The pieces of git's pack format (version 2) that the store writes itself:
// entry headers and the index that names every entry of a pack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// One object of a pack: its name, where its entry begins and the CRC-32 of
// the entry's bytes as stored (header and compressed data).
struct PackIndexEntry {
  Hash hash;
  uint64_t offset = 0;
  uint32_t crc = 0;
};

// Writes the header of an entry of `type` (1 commit, 2 tree, 3 blob, 6 and 7
// deltas) whose inflated data is `size` bytes; gives its length (at most 10).
size_t encodePackEntryHeader(unsigned char* out, int type, uint64_t size);

// The version-2 index of a pack whose trailing checksum is `packChecksum`;
// sorts `entries` by name.
std::string encodePackIndex(std::vector<PackIndexEntry>& entries, const Hash& packChecksum);

}  // namespace quorvel::versions
