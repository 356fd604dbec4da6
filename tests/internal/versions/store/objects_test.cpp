#include "internal/versions/store/objects.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/versions/errors.h"
#include "internal/versions/store/blobstream.h"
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

// The pack files in the store's pack folder, by name.
std::vector<std::string> packFiles(const TempLibrary& lib) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(lib.git() + "/objects/pack", ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(BlobReader& rd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = rd.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A batch that reaches its threshold publishes one pack: the small loose
// objects written before move into it, a blob larger than a chunk stays
// loose; git accepts the pack, every entry is whole, and the store (the
// library's handles without a rescan, and our own pack reader) finds and
// reads every object right after publishing.
TEST(Objects, ManyNewObjectsArePublishedAsOnePack) {
  TempLibrary lib;
  auto repo = makeStore(lib);
  ASSERT_TRUE(packFiles(lib).empty());
  auto batch = std::make_shared<ObjectBatch>(lib.git(), 4);
  ObjectSink sink(lib.root(), batch);
  std::vector<TreeEntry> entries;
  std::vector<std::pair<Hash, std::string>> small;
  for (int i = 0; i < 9; ++i) {
    std::string text = "Глава " + std::to_string(i) + "\n" + std::string(100 + i * 1000, 'a' + i);
    auto h = sink.store(*repo, ObjectType::Blob, bytesEncoder(text));
    ASSERT_TRUE(h) << h.error().message();
    small.emplace_back(*h, text);
    entries.push_back({0100644, std::to_string(i) + ".md", *h});
  }
  // Stored again: the batch holds it already.
  ASSERT_TRUE(sink.store(*repo, ObjectType::Blob, bytesEncoder(small.front().second)));
  std::string big;
  for (int i = 0; big.size() < 2 * kChunkSize + 5; ++i) big += std::to_string(i * 7919 % 100003) + "\n";
  lib.write("big.txt", big);
  FileBlobObject bigBlob(lib.path("big.txt"), static_cast<int64_t>(big.size()));
  Hash bigHash = hashObject(ObjectType::Blob, big);
  bool created = false;
  ASSERT_TRUE(batch->put(*repo, bigBlob, bigHash, &created));
  EXPECT_TRUE(created);
  entries.push_back({0100644, "big.txt", bigHash});
  auto tree = sink.store(*repo, ObjectType::Tree, bytesEncoder(encodeTree(entries)));
  ASSERT_TRUE(tree);

  // Nothing visible before publishing.
  EXPECT_TRUE(packFiles(lib).empty());
  EXPECT_FALSE(*objectExists(*repo, *tree, false));
  ASSERT_TRUE(sink.publish());
  EXPECT_FALSE(batchTempsLeft(lib));
  auto files = packFiles(lib);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_TRUE(files[0].ends_with(".idx") && files[1].ends_with(".pack"));
  std::string idx = lib.git() + "/objects/pack/" + files[0];
  struct stat st {};
  ASSERT_EQ(::stat(idx.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  int status = -1;
  std::string fsck = testing::git(lib.git(), "fsck --full --strict", &status);
  EXPECT_EQ(status, 0) << fsck;
  std::string listing = testing::git(lib.git(), "verify-pack -v " + idx, &status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("non delta: 10 objects"), std::string::npos) << listing;  // 9 blobs and the tree

  EXPECT_TRUE(std::filesystem::exists(looseObjectPath(lib.root(), bigHash)));
  for (const auto& [h, text] : small) {
    EXPECT_FALSE(std::filesystem::exists(looseObjectPath(lib.root(), h))) << h.hex();
    EXPECT_TRUE(*objectExists(*repo, h, false)) << h.hex();
    auto rd = openBlob(*repo, h);
    ASSERT_TRUE(rd) << rd.error().message();
    EXPECT_EQ(readAll(**rd), text);
  }
  EXPECT_TRUE(*objectExists(*repo, *tree, false));
  EXPECT_TRUE(*objectExists(*repo, bigHash, false));
  auto bigRead = openBlob(*repo, bigHash);
  ASSERT_TRUE(bigRead);
  EXPECT_EQ(readAll(**bigRead), big);

  // The sink's removal after publishing takes only loose files back; the
  // pack stays whole.
  sink.removeAll();
  EXPECT_EQ(packFiles(lib), files);
  EXPECT_EQ(testing::git(lib.git(), "cat-file -p " + small.front().first.hex() + " | wc -c"),
            std::to_string(small.front().second.size()));
}

// A batch that began a pack and is discarded, or whose objects fail, leaves
// neither the pack nor a temporary file, and none of its objects.
TEST(Objects, UnpublishedPackLeavesNothing) {
  TempLibrary lib;
  auto repo = makeStore(lib);
  std::vector<Hash> written;
  {
    auto batch = std::make_shared<ObjectBatch>(lib.git(), 2);
    ObjectSink sink(lib.root(), batch);
    for (int i = 0; i < 5; ++i) {
      auto h = sink.store(*repo, ObjectType::Blob, bytesEncoder("черновик " + std::to_string(i)));
      ASSERT_TRUE(h);
      written.push_back(*h);
    }
    MemoryObject wrong;
    wrong.content() = "other bytes";
    bool created = false;
    EXPECT_FALSE(batch->put(*repo, wrong, hashObject(ObjectType::Blob, "x"), &created));  // refused
    EXPECT_TRUE(batchTempsLeft(lib));
    sink.removeAll();
    EXPECT_FALSE(batchTempsLeft(lib));
    // A discarded batch starts over.
    ASSERT_TRUE(sink.store(*repo, ObjectType::Blob, bytesEncoder("после")));
  }  // dropped without publishing
  EXPECT_FALSE(batchTempsLeft(lib));
  EXPECT_TRUE(packFiles(lib).empty());
  for (const auto& h : written) EXPECT_FALSE(*objectExists(*repo, h)) << h.hex();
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
