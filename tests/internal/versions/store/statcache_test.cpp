#include "internal/versions/store/statcache.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "internal/versions/errors.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

void setMtime(const std::string& path, struct timespec t) {
  struct timespec times[2] = {t, t};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Replaces a file's bytes without changing its size or modification time:
// only reading the file can tell the difference.
void swapContentKeepingStat(const TempLibrary& lib, const std::string& rel, const std::string& content) {
  auto t = mtimeOf(lib.path(rel));
  lib.write(rel, content);
  setMtime(lib.path(rel), t);
}

std::string gitHashOf(const std::string& content) {
  return hashObject(ObjectType::Blob, content).hex();
}

class StatCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Service::Open(lib.root());
    ASSERT_TRUE(s);
    svc = *s;
    std::lock_guard w(svc->writeMutex());
    ASSERT_TRUE(svc->ensureStoreLocked());
  }
  void TearDown() override {
    if (svc) (void)svc->Close();
  }
  Result<Hash> hash(const std::string& rel, ObjectSink* sink = nullptr,
                    StatCache::Clock::time_point readAt = StatCache::Clock::now()) {
    return svc->hashAndStore(rel, lib.path(rel), readAt, StoreHooks{sink});
  }
  // A moment well after every change the test made: an entry read then is
  // trusted as long as the file's status holds.
  static StatCache::Clock::time_point later() { return StatCache::Clock::now() + std::chrono::seconds(3); }
  int64_t readAtOf(const std::string& rel) { return svc->cacheFor()->entries().at(rel).ReadAt; }
  bool stagedCopiesLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(lib.git()))
      if (e.path().filename().string().starts_with(".quorvel-tmp-")) return true;
    return false;
  }
  TempLibrary lib;
  std::shared_ptr<Service> svc;
};

TEST_F(StatCacheTest, UnchangedFileIsNotReadAgain) {
  lib.write("Book/ch1.html", "first text");
  auto h1 = hash("Book/ch1.html", nullptr, later());
  ASSERT_TRUE(h1) << h1.error().message();
  EXPECT_EQ(h1->hex(), gitHashOf("first text"));
  EXPECT_TRUE(svc->hasBlob(*h1));
  EXPECT_EQ(testing::git(lib.git(), "cat-file -p " + h1->hex()), "first text");
  EXPECT_FALSE(stagedCopiesLeft());

  // Nothing changed: the cache answers, and keeps the entry it had.
  const int64_t first = readAtOf("Book/ch1.html");
  auto h2 = hash("Book/ch1.html", nullptr, later() + std::chrono::seconds(1));
  ASSERT_TRUE(h2);
  EXPECT_EQ(*h2, *h1);
  EXPECT_EQ(readAtOf("Book/ch1.html"), first);
}

// Whatever a change puts back, it moves some field of the status; every
// one of them makes the file read again.
TEST_F(StatCacheTest, AnyChangeOfTheStatusIsRead) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;
  } cases[] = {
      {"same size, time put back", [&] { swapContentKeepingStat(lib, "a.txt", "tExt"); }, "tExt"},
      {"same size and time, renamed over it",
       [&] {
         auto t = mtimeOf(lib.path("a.txt"));
         lib.write("other", "TEXT");
         setMtime(lib.path("other"), t);
         std::filesystem::rename(lib.path("other"), lib.path("a.txt"));
       },
       "TEXT"},
      {"permissions", [&] { ::chmod(lib.path("a.txt").c_str(), 0600); }, "text"},
      {"nothing but the change time", [&] { ::chmod(lib.path("a.txt").c_str(), 0644); }, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib.write("a.txt", "text");
    ::chmod(lib.path("a.txt").c_str(), 0644);
    ASSERT_TRUE(hash("a.txt", nullptr, later()));
    const int64_t before = readAtOf("a.txt");
    c.change();
    auto h = hash("a.txt", nullptr, later() + std::chrono::seconds(1));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->hex(), gitHashOf(c.want));
    EXPECT_NE(readAtOf("a.txt"), before);  // read and recorded again
  }
}

// An entry is racy while the file's last change is not older than the
// moment it was read by more than the file system's timestamp resolution:
// a change right after the read could have left the same status behind.
TEST(StatCacheRule, RacyEntriesAreMisses) {
  TempLibrary lib;
  lib.write("a.txt", "12345");
  struct stat real {};
  ASSERT_EQ(::stat(lib.path("a.txt").c_str(), &real), 0);
  const int64_t s = 1700000000LL * 1000000000LL;
  const int64_t ms = 1000000;
  // Times with a fraction: the kernel's clock tick and exFAT's 10 ms.
  FileStat fine = fileStatOf(real);
  fine.mtimeNs = fine.ctimeNs = s + 7;
  const int64_t tick = StatCache(lib.path("cache.json"), lib.root()).resolution("a.txt", fine).count();
  EXPECT_GE(tick, 10 * ms);
  EXPECT_LE(tick, 110 * ms);
  Hash h;
  h.bytes[0] = 1;
  struct Case {
    std::string name;
    bool knowsRoot;  // a cache that cannot ask the file system is cautious
    int64_t mtime, ctime, readAt;
    bool hit;
  } cases[] = {
      {"fine times, read past the resolution", true, s + 7, s + 7, s + 7 + tick + 1, true},
      {"fine times, read within the resolution", true, s + 7, s + 7, s + 7 + tick, false},
      {"fine times, read before the change", true, s + 7, s + 7, s, false},
      {"mtime put into the future", true, s + 5000 * ms, s + 7, s + 1000 * ms, false},
      {"whole seconds, read in the next second", true, s, s, s + 900 * ms, false},
      {"whole seconds, read more than a second later", true, s, s, s + 1100 * ms, true},
      // The kernel stamps from its coarse clock: a change made just after a
      // read at the turn of a second may still be stamped with the second
      // before, which the disk keeps as that whole second.
      {"whole seconds, read just past the next second", true, s, s, s + 1000 * ms + 1, false},
      {"unknown file system, whole seconds", false, s, s, s + 1900 * ms, false},
      {"unknown file system, read just past two seconds", false, s, s, s + 2000 * ms + 1, false},
      {"unknown file system, two seconds later", false, s, s, s + 2100 * ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatCache cache(lib.path("cache.json"), c.knowsRoot ? lib.root() : "");
    FileStat st = fileStatOf(real);
    st.mtimeNs = c.mtime;
    st.ctimeNs = c.ctime;
    cache.store("a.txt", st, StatCache::Clock::time_point(std::chrono::nanoseconds(c.readAt)), h);
    EXPECT_EQ(cache.lookup("a.txt", st, [](const Hash&) { return true; }).first, c.hit);
    EXPECT_EQ(cache.settled("a.txt", st, StatCache::Clock::time_point(std::chrono::nanoseconds(c.readAt))), c.hit);
  }
  // Each field of the status on its own makes a miss.
  StatCache cache(lib.path("cache.json"), lib.root());
  FileStat st = fileStatOf(real);
  st.mtimeNs = st.ctimeNs = s + 7;
  cache.store("a.txt", st, StatCache::Clock::time_point(std::chrono::nanoseconds(s + 10 * 1000 * ms)), h);
  ASSERT_TRUE(cache.lookup("a.txt", st, [](const Hash&) { return true; }).first);
  const std::vector<std::pair<std::string, std::function<void(FileStat&)>>> fields = {
      {"size", [](FileStat& f) { ++f.size; }},   {"mtime", [](FileStat& f) { ++f.mtimeNs; }},
      {"ctime", [](FileStat& f) { ++f.ctimeNs; }}, {"inode", [](FileStat& f) { ++f.ino; }},
      {"device", [](FileStat& f) { ++f.dev; }},  {"mode", [](FileStat& f) { f.mode ^= 0200; }},
  };
  for (const auto& [name, change] : fields) {
    FileStat other = st;
    change(other);
    EXPECT_FALSE(cache.lookup("a.txt", other, [](const Hash&) { return true; }).first) << name;
    EXPECT_FALSE(cache.recorded("a.txt", other)) << name;
  }
}

TEST_F(StatCacheTest, EntryWhoseBlobIsGoneIsNotTrusted) {
  lib.write("a.txt", "kept text");
  lib.age("a.txt", 60);
  auto h1 = hash("a.txt");
  ASSERT_TRUE(h1);
  ASSERT_EQ(::unlink(looseObjectPath(lib.root(), *h1).c_str()), 0);
  EXPECT_FALSE(svc->hasBlob(*h1));
  auto h2 = hash("a.txt");
  ASSERT_TRUE(h2);
  EXPECT_EQ(*h2, *h1);
  EXPECT_TRUE(svc->hasBlob(*h1));  // stored again
}

TEST_F(StatCacheTest, SinkGetsOnlyNewBlobs) {
  lib.write("a.txt", "* -text\n");  // the main commit's blob: already stored
  lib.write("b.txt", "new blob");
  ObjectSink sink(lib.root());
  ASSERT_TRUE(hash("a.txt", &sink));
  EXPECT_TRUE(sink.created().empty());
  auto hb = hash("b.txt", &sink);
  ASSERT_TRUE(hb);
  ASSERT_EQ(sink.created().size(), 1u);
  EXPECT_EQ(sink.created()[0].path, looseObjectPath(lib.root(), *hb));
}

TEST_F(StatCacheTest, RefusalsLeaveNothingBehind) {
  std::filesystem::create_directories(lib.path("folder"));
  auto dir = hash("folder");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "folder is not a regular file");

  EXPECT_FALSE(hash("missing.txt"));

  // Its status says 0 bytes, yet it has content: it "grew" after the status.
  auto changed = svc->hashAndStore("status", "/proc/self/status", StatCache::Clock::now(), {});
  ASSERT_FALSE(changed);
  EXPECT_TRUE(is(changed.error(), kFileChanged));
  EXPECT_FALSE(stagedCopiesLeft());
  EXPECT_EQ(svc->cacheFor()->size(), 0u);

  // Links are followed.
  lib.write("target.txt", "through a link");
  std::filesystem::create_symlink(lib.path("target.txt"), lib.path("link.txt"));
  auto linked = hash("link.txt");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->hex(), gitHashOf("through a link"));
}

TEST(StatCacheFile, ClosePersistsEntriesAndReadsBackWhatItCan) {
  TempLibrary lib;
  {
    auto s = Service::Open(lib.root());
    ASSERT_TRUE(s);
    {
      std::lock_guard w((*s)->writeMutex());
      ASSERT_TRUE((*s)->ensureStoreLocked());
    }
    ASSERT_TRUE((*s)->Close());
    EXPECT_FALSE(lib.exists(".git/quorvel-cache.json"));  // nothing hashed, nothing written
  }
  lib.write("Book/a.txt", "alpha");
  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s);
  auto t0 = StatCache::Clock::time_point(std::chrono::seconds(1700000000));
  auto h = (*s)->hashAndStore("Book/a.txt", lib.path("Book/a.txt"), t0, {});
  ASSERT_TRUE(h);
  EXPECT_FALSE(lib.exists(".git/quorvel-cache.json"));  // written at Close only
  ASSERT_TRUE((*s)->Close());

  std::string text = lib.read(".git/quorvel-cache.json");
  auto disk = statFollow(lib.path("Book/a.txt"));
  ASSERT_TRUE(disk);
  EXPECT_EQ(text, R"({"entries":{"Book/a.txt":{"size":5,"mtime":)" + std::to_string(disk->mtimeNs) +
                      R"(,"ctime":)" + std::to_string(disk->ctimeNs) + R"(,"ino":)" + std::to_string(disk->ino) +
                      R"(,"dev":)" + std::to_string(disk->dev) +
                      R"(,"mode":420,"readAt":1700000000000000000,"hash":")" + h->hex() + R"("}}})");
  auto loaded = loadCache(lib.git());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->entries().at("Book/a.txt").Hash, h->hex());

  struct Case {
    std::string text;
    size_t entries;
  } cases[] = {{"not json", 0}, {"{}", 0}, {R"({"entries":[1,2]})", 0}, {R"({"entries":{"x":{"size":"big"}}})", 1}};
  for (const auto& c : cases) {
    lib.write(".git/quorvel-cache.json", c.text);
    EXPECT_EQ(loadCache(lib.git())->size(), c.entries) << c.text;
  }
  // An older build's entries are read, never trusted and not written again.
  lib.write(".git/quorvel-cache.json",
            R"({"entries":{"Book/a.txt":{"size":5,"mtime":7,"mode":420,"readAt":9,"hash":")" + h->hex() + R"("}}})");
  auto older = loadCache(lib.git());
  ASSERT_EQ(older->size(), 1u);
  ASSERT_TRUE(older->save());
  EXPECT_EQ(lib.read(".git/quorvel-cache.json"), R"({"entries":{}})");
  EXPECT_EQ(loadCache(lib.path("nowhere"))->size(), 0u);
}

// A process may end without closing its store: every version writes the
// cache, and a change status that had to read unchanged files records them,
// so a fresh session reads each file once at most.
TEST(StatCacheFile, VersionsWriteItAndStatusFillsIt) {
  TempLibrary lib;
  lib.write("Book/a.txt", "alpha");
  lib.write("Book/b.txt", "beta");
  const auto past = timespec{::time(nullptr) - 60, 0};
  setMtime(lib.path("Book/a.txt"), past);
  setMtime(lib.path("Book/b.txt"), past);
  auto entriesOnDisk = [&] {
    std::vector<std::string> names;
    for (const auto& [rel, e] : loadCache(lib.git())->entries()) names.push_back(rel);
    return names;
  };
  {
    auto s = Service::Open(lib.root());
    ASSERT_TRUE(s);
    auto [made, st] = (*s)->CreateVersion("Book", "first");
    ASSERT_TRUE(st) << st.error().message();
    // Written just after the version, the store still open.
    const std::vector<std::string> both = {"Book/a.txt", "Book/b.txt"};
    for (int i = 0; i < 1000 && entriesOnDisk() != both; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(entriesOnDisk(), both);
    ASSERT_TRUE((*s)->Close());
  }
  // A fresh session without a cache file; b.txt was just written again with
  // the same bytes, so its status may still change within the clock's tick.
  testing::waitPastChange(lib.root(), "Book/a.txt");
  std::filesystem::remove(lib.path(".git/quorvel-cache.json"));
  lib.write("Book/b.txt", "beta");
  auto s = Service::Open(lib.root());
  ASSERT_TRUE(s);
  auto status = (*s)->ChangeStatus();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->empty());
  ASSERT_TRUE((*s)->Close());
  // b.txt is recorded only when its read came later than the resolution of
  // its write allows: then the entry holds.
  auto cache = loadCache(lib.git());
  EXPECT_TRUE(cache->entries().contains("Book/a.txt"));
  if (cache->entries().contains("Book/b.txt")) {
    auto st = statFollow(lib.path("Book/b.txt"));
    ASSERT_TRUE(st);
    EXPECT_TRUE(cache->lookup("Book/b.txt", *st, [](const Hash&) { return true; }).first);
  }
}

// Every file the program writes is read by the quick path; anything else
// must come out exactly as the JSON says, or as nothing when it is not JSON.
TEST(StatCacheFile, OddlyWrittenFilesReadAsTheirJSONSays) {
  TempLibrary lib;
  const std::string h(40, 'a');
  auto entry = [&](std::string size) {
    return R"({"size":)" + size + R"(,"mtime":7,"ctime":8,"ino":18446744073709551615,"dev":2049,"mode":420,)"
           R"("readAt":9,"hash":")" + h + R"("})";
  };
  struct Case {
    std::string name, text;
    std::map<std::string, int64_t> sizes;  // path -> size; empty: nothing read
    bool complete = true;                  // every field read: the entry can be trusted
  } cases[] = {
      {"as written", R"({"entries":{"Кн/а.md":)" + entry("5") + R"(,"b":)" + entry("-3") + "}}",
       {{"Кн/а.md", 5}, {"b", -3}}},
      {"no entries", R"({"entries":{}})", {}},
      {"escaped key", R"({"entries":{"q\"u\u00e9\\":)" + entry("5") + "}}", {{"q\"u\u00e9\\", 5}}},
      {"spaces", "{ \"entries\" : { \"a\" : " + entry("4") + " } }\n", {{"a", 4}}},
      {"keys reordered",
       R"({"entries":{"a":{"hash":")" + h +
           R"(","size":6,"dev":2049,"ino":18446744073709551615,"ctime":8,"mtime":7,"mode":420,"readAt":9}}})",
       {{"a", 6}}},
      {"not an integer", R"({"entries":{"a":)" + entry("6.5") + "}}", {{"a", 0}}, false},
      {"exponent", R"({"entries":{"a":)" + entry("1e3") + "}}", {{"a", 0}}, false},
      {"an older build's entry",
       R"({"entries":{"a":{"size":4,"mtime":7,"mode":420,"readAt":9,"hash":")" + h + R"("}}})", {{"a", 4}}, false},
      {"last of a repeated key", R"({"entries":{"a":)" + entry("1") + R"(,"a":)" + entry("2") + "}}", {{"a", 2}}},
      {"leading zero", R"({"entries":{"a":)" + entry("05") + "}}", {}},
      {"negative leading zero", R"({"entries":{"a":)" + entry("-05") + "}}", {}},
      {"bytes after the end", R"({"entries":{"a":)" + entry("5") + "}}x", {}},
      {"cut short", R"({"entries":{"a":)" + entry("5"), {}},
      {"invalid UTF-8 key", "{\"entries\":{\"\xff\":" + entry("5") + "}}", {}},
      {"control character in key", "{\"entries\":{\"a\tb\":" + entry("5") + "}}", {}},
  };
  for (const auto& c : cases) {
    lib.write(".git/quorvel-cache.json", c.text);
    std::map<std::string, int64_t> got;
    for (const auto& [rel, e] : loadCache(lib.git())->entries()) {
      got[rel] = e.Size;
      EXPECT_EQ(e.Hash, h) << c.name;
      EXPECT_EQ(e.Mtime, 7) << c.name;
      EXPECT_EQ(e.Mode, 420u) << c.name;
      EXPECT_EQ(e.ReadAt, 9) << c.name;
      EXPECT_EQ(e.Complete, c.complete) << c.name;
      if (e.Complete) {
        EXPECT_EQ(e.Ctime, 8) << c.name;
        EXPECT_EQ(e.Ino, 18446744073709551615u) << c.name;
        EXPECT_EQ(e.Dev, 2049u) << c.name;
      }
    }
    EXPECT_EQ(got, c.sizes) << c.name;
  }
}

// Paths that JSON must escape survive a save and a load.
TEST(StatCacheFile, EscapedPathsRoundTrip) {
  TempLibrary lib;
  std::filesystem::create_directories(lib.git());
  StatCache cache(lib.git() + "/" + std::string(kCacheFileName));
  const std::vector<std::string> paths = {"plain/а.md", "with \"quotes\"", "back\\slash", "tab\there", "\x01"};
  FileStat st;
  st.size = 3;
  st.mtimeNs = 11;
  st.ctimeNs = 12;
  st.ino = 1ULL << 63;
  st.dev = 13;
  st.mode = S_IFREG | 0644;
  Hash h;
  h.bytes[0] = 0xab;
  for (const auto& p : paths) cache.store(p, st, StatCache::Clock::time_point(std::chrono::seconds(2)), h);
  ASSERT_TRUE(cache.save());
  auto loaded = loadCache(lib.git())->entries();
  ASSERT_EQ(loaded.size(), paths.size());
  for (const auto& p : paths) {
    ASSERT_TRUE(loaded.contains(p)) << p;
    EXPECT_EQ(loaded[p].Hash, h.hex());
    EXPECT_EQ(loaded[p].Size, 3);
    EXPECT_EQ(loaded[p].Mode, 0644u);
    EXPECT_EQ(loaded[p].ReadAt, 2000000000);
    EXPECT_EQ(loaded[p].Ctime, 12);
    EXPECT_EQ(loaded[p].Ino, 1ULL << 63);
    EXPECT_EQ(loaded[p].Dev, 13u);
    EXPECT_TRUE(loaded[p].Complete);
  }
  // The same bytes the JSON library writes.
  auto doc = parseJSON(lib.read(".git/quorvel-cache.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("entries").size(), paths.size());
}

TEST(StoreFiles, AtomicWriteThatCannotRenameLeavesTheTargetAlone) {
  TempLibrary lib;
  lib.write("target/inside", "keep");
  auto st = writeFileAtomic(lib.path("target"), "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(lib.read("target/inside"), "keep");
  for (const auto& e : std::filesystem::directory_iterator(lib.root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvel-tmp-")) << e.path();

  ASSERT_TRUE(writeFileAtomic(lib.path("file.json"), "{}"));
  ASSERT_TRUE(writeFileAtomic(lib.path("file.json"), R"({"a":1})"));
  EXPECT_EQ(lib.read("file.json"), R"({"a":1})");
}

}  // namespace
}  // namespace quorvel::versions
