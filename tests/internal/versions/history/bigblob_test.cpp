// Large files of a book: compacting keeps their blobs whole in the pack, a
// restore reads them from it as a stream and refuses damaged bytes, and
// word counts of large blobs read them as a stream.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "internal/versions/store/blobstream.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/store/tree.h"
#include "internal/versions/store/wordcount.h"
#include "tests/internal/versions/prune_fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions {
namespace {

using testing::BookStore;

std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

Hash blobOf(BookStore& b, const std::string& version, const std::string& name) {
  auto tree = loadCommit(b.repo(), *Hash::fromHex(version));
  EXPECT_TRUE(tree);
  auto entries = readTree(b.repo(), tree->tree);
  EXPECT_TRUE(entries);
  for (const auto& e : *entries)
    if (e.name == name) return e.hash;
  ADD_FAILURE() << name << " is not in " << version;
  return {};
}

TEST(LargeBlobs, CompactingKeepsThemWholeAndRestoreStreamsThemFromThePack) {
  BookStore b;
  const size_t size = static_cast<size_t>(kStreamThreshold) + 4096;
  std::string first = noise(size, 1);
  std::string second = first;
  second.replace(size / 2, 4096, noise(4096, 2));  // a delta against the first would be tiny
  b.lib.write("Book/video.bin", first);
  ASSERT_TRUE(b.svc->CreateVersion("Book", "one").second);
  b.lib.write("Book/video.bin", second);
  ASSERT_TRUE(b.svc->CreateVersion("Book", "two").second);
  ASSERT_TRUE(b.svc->Housekeeping(Context::background(), true));
  EXPECT_EQ(quorvel::testing::gitFsckProblems(b.lib.git()), "");

  auto versions = b.svc->ListVersions("Book", 1, 0);
  ASSERT_TRUE(versions);
  ASSERT_GE(versions->size(), 2u);
  const std::string v2 = (*versions)[0].Hash, v1 = (*versions)[1].Hash;
  for (const auto& v : {v1, v2}) {
    Hash blob = blobOf(b, v, "video.bin");
    auto at = findPacked(b.lib.git(), blob);
    ASSERT_TRUE(at) << "the blob is packed";
    int fd = ::open(at->pack.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto head = readPackEntryHead(fd, at->offset);
    ::close(fd);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->type, 3) << "a large blob is a whole entry, never a delta";
    EXPECT_EQ(head->size, size);
  }

  // The first version comes back byte for byte from the packed blob.
  ASSERT_TRUE(b.svc->Restore("Book", v1).second);
  EXPECT_TRUE(b.lib.read("Book/video.bin") == first);

  // Damaged bytes in the middle of the second version's entry: the restore
  // fails and leaves the file as it was.
  Hash blob2 = blobOf(b, v2, "video.bin");
  auto at = findPacked(b.lib.git(), blob2);
  ASSERT_TRUE(at);
  ASSERT_EQ(::chmod(at->pack.c_str(), 0644), 0);
  int fd = ::open(at->pack.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const off_t spot = static_cast<off_t>(at->offset + size / 2);
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, spot), 1);
  c = static_cast<char>(c ^ 0x55);
  ASSERT_EQ(::pwrite(fd, &c, 1, spot), 1);
  ::close(fd);
  b.close();
  b.open();
  auto [restored, st] = b.svc->Restore("Book", v2);
  EXPECT_FALSE(st);
  EXPECT_TRUE(b.lib.read("Book/video.bin") == first);
}

TEST(LargeBlobs, WordCountsReadThemAsAStream) {
  BookStore b;
  // Above the size counted in one piece: a text of many pieces, a binary
  // file, and a text whose only NUL comes after the probed start.
  std::string line = "Кто-то шёл по дороге, и ветер пел.\n";  // 7 words
  std::string text;
  while (text.size() < (17u << 20)) text += line;
  const int64_t lines = static_cast<int64_t>(text.size() / line.size());
  std::string binary = noise(17u << 20, 3);
  binary[100] = '\0';
  std::string lateNul = text;
  lateNul[9000] = '\0';

  struct Case {
    const char* name;
    const std::string& bytes;
    int64_t words;
  } cases[] = {
      {"text", text, 7 * lines},
      {"binary", binary, 0},
      {"late NUL", lateNul, countWords(lateNul)},  // as counted in one piece
  };
  for (const auto& c : cases) {
    auto h = writeBlob(b.repo(), c.bytes);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(countBlobWords(b.repo(), *h), c.words) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::versions
