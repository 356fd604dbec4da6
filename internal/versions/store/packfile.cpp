/*
 * Builds two byte sequences of the pack format in memory: the variable-length header in front of
 * an entry and a complete version-2 index. The index grows in one string, in the order the format
 * fixes: magic and version, 256 cumulative counts, names, CRCs, 4-byte offsets, 8-byte offsets,
 * the pack's checksum and last a SHA-1 of all bytes before it. Names, CRCs and offsets are
 * parallel columns, so the entries are sorted once, before the first column is written.
 */
#include "internal/versions/store/packfile.h"

#include <openssl/evp.h>

#include <algorithm>

namespace quorvel::versions {

namespace {

void packfilePutBe32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

}  // namespace

size_t encodePackEntryHeader(unsigned char* out, int type, uint64_t size) {
  size_t n = 0;
  // The first byte holds the type and the low 4 bits of the size, each later byte 7 more bits, and
  // the top bit says that another byte follows. Type 3 with size 300 gives 0xBC 0x12.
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

std::string encodePackIndex(std::vector<PackIndexEntry>& entries, const Hash& packChecksum) {
  std::sort(entries.begin(), entries.end(),
            [](const PackIndexEntry& a, const PackIndexEntry& b) { return a.hash.bytes < b.hash.bytes; });
  std::string out("\377tOc", 4);
  out.reserve(8 + 1024 + entries.size() * 28 + 40);
  packfilePutBe32(out, 2);
  uint32_t fan[256] = {};
  for (const auto& e : entries) ++fan[e.hash.bytes[0]];
  uint32_t sum = 0;
  // Slot b holds the number of names whose first byte is at most b, so slot 255 is the total.
  for (int b = 0; b < 256; ++b) {
    sum += fan[b];
    packfilePutBe32(out, sum);
  }
  for (const auto& e : entries) out.append(reinterpret_cast<const char*>(e.hash.bytes.data()), 20);
  for (const auto& e : entries) packfilePutBe32(out, e.crc);
  // Offsets past 2 GiB go to a table of 8-byte offsets that the 4-byte slot
  // points into.
  std::vector<uint64_t> large;
  for (const auto& e : entries) {
    if (e.offset < 0x80000000ull) {
      packfilePutBe32(out, static_cast<uint32_t>(e.offset));
    } else {
      packfilePutBe32(out, 0x80000000u | static_cast<uint32_t>(large.size()));
      large.push_back(e.offset);
    }
  }
  for (uint64_t v : large) {
    packfilePutBe32(out, static_cast<uint32_t>(v >> 32));
    packfilePutBe32(out, static_cast<uint32_t>(v));
  }
  out.append(reinterpret_cast<const char*>(packChecksum.bytes.data()), 20);
  Hash own;
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, out.data(), out.size());
  EVP_DigestFinal_ex(ctx, own.bytes.data(), &len);
  EVP_MD_CTX_free(ctx);
  out.append(reinterpret_cast<const char*>(own.bytes.data()), 20);
  return out;
}

}  // namespace quorvel::versions
