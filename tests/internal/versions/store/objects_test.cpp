#include "internal/versions/store/objects.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/versions/errors.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

std::shared_ptr<GitRepo> makeStore(const TempLibrary& lib) {
  auto st = EnsureRepository(lib.root());
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  auto repo = GitRepo::open(lib.git());
  EXPECT_TRUE(repo);
  return repo ? *repo : nullptr;
}

TEST(Objects, EmptyFileIsTheEmptyBlob) {
  TempLibrary lib;
  auto repo = makeStore(lib);
  lib.write("empty", "");
  auto h = hashFileAt(lib.path("empty"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hex(), kEmptyBlob);

  FileBlobObject blob(lib.path("empty"), 0);
  EXPECT_EQ(blob.hash().hex(), kEmptyBlob);
  FileBlobObject streamed(lib.path("empty"), 0);
  auto stored = storeEncodedObject(*repo, streamed);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->hex(), kEmptyBlob);
  EXPECT_EQ(streamed.hash().hex(), kEmptyBlob);  // set by the copy itself
}

TEST(Objects, SinkRecordsOnlyNewLooseObjects) {
  TempLibrary lib;
  auto repo = makeStore(lib);
  ObjectSink sink(lib.root());

  // Already in every store: the main commit's blob.
  auto old = sink.store(*repo, ObjectType::Blob, bytesEncoder("* -text\n"));
  ASSERT_TRUE(old);
  EXPECT_TRUE(sink.created().empty());

  auto blob = sink.store(*repo, ObjectType::Blob, bytesEncoder("chapter one\n"));
  ASSERT_TRUE(blob);
  auto sub = sink.store(*repo, ObjectType::Tree, bytesEncoder(encodeTree({{0100644, "x", *blob}})));
  ASSERT_TRUE(sub);
  auto top = sink.store(*repo, ObjectType::Tree,
                        bytesEncoder(encodeTree({{040000, "a", *sub}, {0100644, "a.txt", *blob}, {0100644, "B", *blob}})));
  ASSERT_TRUE(top);
  CommitFields c;
  c.tree = *top;
  c.author = Signature{"Quorvel Editor", "editor@quorvel.invalid", 1700000000, 180};
  c.committer = c.author;
  c.message = "Версия\n";
  auto commit = sink.store(*repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
  ASSERT_TRUE(commit);

  ASSERT_EQ(sink.created().size(), 4u);  // blob, two trees, commit
  for (const auto& ref : sink.created()) {
    EXPECT_TRUE(ref.path.starts_with(lib.git() + "/objects/")) << ref.path;
    EXPECT_EQ(ref.path.size(), lib.git().size() + std::string("/objects/").size() + 41);
    EXPECT_TRUE(std::filesystem::exists(ref.path)) << ref.path;
  }
  // git reads the objects back as written; canonical order puts a.txt before
  // the folder a, and upper case first.
  EXPECT_EQ(testing::git(lib.git(), "ls-tree --name-only " + top->hex()), "B\na.txt\na");
  EXPECT_EQ(testing::git(lib.git(), "log -1 --format=%an%n%ad%n%s --date=raw " + commit->hex()),
            "Quorvel Editor\n1700000000 +0300\nВерсия");
  int status = -1;
  std::string fsck = testing::git(lib.git(), "fsck --strict --no-dangling " + commit->hex(), &status);
  EXPECT_EQ(status, 0) << fsck;

  // Storing the same object again records nothing.
  auto again = sink.store(*repo, ObjectType::Blob, bytesEncoder("chapter one\n"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *blob);
  EXPECT_EQ(sink.created().size(), 4u);

  auto created = sink.created();
  sink.removeAll();
  EXPECT_TRUE(sink.created().empty());
  for (const auto& ref : created) EXPECT_FALSE(std::filesystem::exists(ref.path)) << ref.path;
  EXPECT_TRUE(std::filesystem::exists(looseObjectPath(lib.root(), *old)));
}

TEST(Objects, FileThatChangesWhileItIsRead) {
  TempLibrary lib;
  auto repo = makeStore(lib);
  lib.write("f", "12345");
  for (int64_t declared : {10, 3}) {  // shrank, grew
    FileBlobObject blob(lib.path("f"), declared);
    auto stored = storeEncodedObject(*repo, blob);
    ASSERT_FALSE(stored) << declared;
    EXPECT_TRUE(is(stored.error(), kFileChanged)) << stored.error().message();
    FileBlobObject other(lib.path("f"), declared);
    EXPECT_TRUE(other.hash().isZero());
  }
  // A file whose status size (0) is not its length, as if it grew after the
  // status was taken.
  auto proc = hashFileAt("/proc/self/status");
  ASSERT_FALSE(proc);
  EXPECT_TRUE(is(proc.error(), kFileChanged));
  EXPECT_EQ(proc.error().message(), "the file changed while it was being read");
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool batchTempsLeft(const TempLibrary& lib) {
  for (const auto& e : std::filesystem::directory_iterator(lib.git()))
    if (e.path().filename().string().starts_with(".quorvel-tmp-")) return true;
  return false;
}

// A batch writes loose objects byte for byte as the repository library
// does, and an object becomes visible only once published.
TEST(Objects, BatchWritesTheLibrarysBytesOnlyVisibleWhenPublished) {
  TempLibrary plain, batched;
  auto plainRepo = makeStore(plain);
  auto repo = makeStore(batched);
  std::string big;
  for (int i = 0; big.size() < 3 * kChunkSize + 17; ++i) big += "Строка " + std::to_string(i * 7919 % 100003) + ".\n";
  plain.write("big.txt", big);
  batched.write("big.txt", big);
  Hash bigHash = hashObject(ObjectType::Blob, big);

  FileBlobObject plainBlob(plain.path("big.txt"), static_cast<int64_t>(big.size()));
  ASSERT_TRUE(storeEncodedObject(*plainRepo, plainBlob));
  auto plainTree = storeObject(*plainRepo, ObjectType::Tree, bytesEncoder(encodeTree({{0100644, "big.txt", bigHash}})));
  ASSERT_TRUE(plainTree);

  auto batch = std::make_shared<ObjectBatch>(batched.git());
  ObjectSink sink(batched.root(), batch);
  FileBlobObject blob(batched.path("big.txt"), static_cast<int64_t>(big.size()));
  bool created = false;
  auto h = batch->put(*repo, blob, bigHash, &created);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(created);
  sink.record(*h);
  auto tree = sink.store(*repo, ObjectType::Tree, bytesEncoder(encodeTree({{0100644, "big.txt", bigHash}})));
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, *plainTree);
  FileBlobObject again(batched.path("big.txt"), static_cast<int64_t>(big.size()));
  ASSERT_TRUE(batch->put(*repo, again, bigHash, &created));
  EXPECT_FALSE(created);  // already in the batch
  EXPECT_EQ(sink.created().size(), 2u);

  // Not in the store before publishing; in it, byte for byte, after.
  EXPECT_FALSE(*objectExists(*repo, bigHash));
  EXPECT_TRUE(batchTempsLeft(batched));
  ASSERT_TRUE(sink.publish());
  EXPECT_FALSE(batchTempsLeft(batched));
  for (const Hash& obj : {bigHash, *tree}) {
    EXPECT_TRUE(*objectExists(*repo, obj));
    std::string path = looseObjectPath(batched.root(), obj);
    EXPECT_EQ(fileBytes(path), fileBytes(looseObjectPath(plain.root(), obj))) << obj.hex();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
  }
  EXPECT_EQ(testing::git(batched.git(), "cat-file -p " + bigHash.hex()), big.substr(0, big.size() - 1));

  // Discarded objects never show; a sink's removal takes published ones back.
  auto lost = sink.store(*repo, ObjectType::Blob, bytesEncoder("never published"));
  ASSERT_TRUE(lost);
  EXPECT_TRUE(batchTempsLeft(batched));
  sink.removeAll();
  EXPECT_FALSE(batchTempsLeft(batched));
  EXPECT_FALSE(*objectExists(*repo, *lost));
  EXPECT_FALSE(*objectExists(*repo, bigHash));

  // A blob whose content does not hash as expected is refused.
  ObjectBatch other(batched.git());
  MemoryObject wrong;
  wrong.content() = "other bytes";
  EXPECT_FALSE(other.put(*repo, wrong, bigHash, &created));
  EXPECT_FALSE(batchTempsLeft(batched));
}

TEST(Objects, CanonicalTreeOrder) {
  const Hash h;
  std::vector<TreeEntry> entries;
  for (const char* name : {"a", "a.txt", "a-", "a0", "a/b", "ab", "b", "\xd0\x93", "a\xff", "A", "a~"})
    for (uint32_t mode : {0100644u, 040000u}) entries.push_back({mode, name, h});
  auto key = [](const TreeEntry& e) { return e.mode == 040000 ? e.name + "/" : e.name; };
  for (const auto& a : entries)
    for (const auto& b : entries)
      EXPECT_EQ(canonicalTreeLess(a, b), key(a) < key(b)) << key(a) << " " << key(b);
}

TEST(Objects, RefusalsOfFilesAndBlobs) {
  TempLibrary lib;
  auto dir = hashFileAt(lib.root());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), lib.root() + " is not a regular file");
  EXPECT_FALSE(hashFileAt(lib.path("missing")));

  lib.write("f", "x");
  FileBlobObject blob(lib.path("f"), 1);
  auto w = blob.writer();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "a file-backed blob is read-only");

  auto hf = hashFileAt(lib.path("f"));
  ASSERT_TRUE(hf);
  EXPECT_EQ(hf->hex(), testing::runCommand("git hash-object " + testing::shellQuote(lib.path("f"))).substr(0, 40));
}

}  // namespace
}  // namespace quorvel::versions
