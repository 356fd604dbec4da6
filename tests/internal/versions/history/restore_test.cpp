#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/history/restore.h"
#include "tests/internal/versions/restore_fixture.h"

namespace quorvel::versions {
namespace {

using testing::Files;
using testing::kV1;
using testing::kV2;
using testing::RestoreLibrary;
using testing::TempLibrary;

// A version of "book" written directly, as git's own tools or an older
// program could have written it.
std::string craftVersion(GitRepo& repo, std::vector<TreeEntry> top, int format) {
  auto tree = storeObject(repo, ObjectType::Tree, bytesEncoder(encodeTree(std::move(top))));
  Metadata m;
  m.Version = format;
  m.Kind = "manual";
  m.Path = "book";
  m.PathKind = "dir";
  CommitFields c;
  c.tree = *tree;
  c.author = Signature{"x", "x@x", 1700000000, 0};
  c.committer = c.author;
  c.message = *m.encode("crafted");
  return storeObject(repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)))->hex();
}

struct Lib {
  TempLibrary tmp;
  RestoreLibrary lib{tmp.root()};
  Lib() {
    lib.open();
    lib.twoVersions();
  }
};

TEST(Restore, WritesTheVersionBetweenASafetyVersionAndARestoreVersion) {
  Lib f;
  auto& lib = f.lib;
  lib.write("book/a.md", "unsaved edit");
  auto [r, st] = lib.svc->Restore("book", lib.v1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lib.files(), kV1);
  ASSERT_EQ(r.preRestore.size(), 40u);
  EXPECT_EQ(r.version, lib.head());

  auto [safety, safetyParent] = lib.commit(r.preRestore);
  EXPECT_EQ(safety.Kind, "pre-restore");
  EXPECT_EQ(safety.Title, "Перед восстановлением");
  EXPECT_EQ(safetyParent, lib.v2);
  auto [made, madeParent] = lib.commit(r.version);
  EXPECT_EQ(made.Kind, "restore");
  EXPECT_EQ(made.Title, "Восстановление");
  EXPECT_EQ(made.RestoredFrom, lib.v1);
  EXPECT_EQ(madeParent, r.preRestore);
  // The unsaved edit is kept in the safety version.
  EXPECT_EQ(testing::git(lib.git(), "show " + r.preRestore + ":a.md"), "unsaved edit");
  EXPECT_EQ(testing::git(lib.git(), "log -1 --format=%an%x20%ae%x20%ad --date=raw " + r.version).substr(0, 38),
            "Quorvel Editor editor@quorvel.invalid ");
  EXPECT_NE(testing::git(lib.git(), "log -1 --format=%ad --date=raw " + r.version).find("+0000"), std::string::npos);
  EXPECT_FALSE(lib.journalLeft());
  EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");

  // The files already match: nothing is saved.
  auto [again, st2] = lib.svc->Restore("book", lib.v1);
  ASSERT_TRUE(st2);
  EXPECT_EQ(dumpJSON(restoreResultToJSON(again)), "{}");
  EXPECT_EQ(lib.head(), r.version);
}

TEST(Restore, DiscardPutsTheNewestVersionBackAndLeavesWhatIsNotVersioned) {
  Lib f;
  auto& lib = f.lib;
  ASSERT_TRUE(lib.svc->SetExclusions("book", Rules{"book", {"drafts"}}));
  lib.write("book/a.md", "edited");
  lib.write("book/junk.md", "new");
  lib.write("book/drafts/d.md", "excluded");
  lib.write("book/.quorvel-tmp-123", "temporary");
  ASSERT_EQ(::symlink("a.md", (lib.root + "/book/link.md").c_str()), 0);

  auto [r, st] = lib.svc->Discard("book");
  ASSERT_TRUE(st) << st.error().message();
  Files want = kV2;
  want["book/drafts/d.md"] = "excluded";
  want["book/.quorvel-tmp-123"] = "temporary";
  EXPECT_EQ(lib.files(), want);
  struct stat l {};
  EXPECT_EQ(::lstat((lib.root + "/book/link.md").c_str(), &l), 0);
  EXPECT_EQ(lib.commit(r.preDiscard).first.Kind, "pre-discard");
  EXPECT_EQ(lib.commit(r.preDiscard).first.Title, "Перед отменой изменений");
  EXPECT_EQ(lib.commit(r.version).first.Kind, "discard");
  EXPECT_EQ(lib.commit(r.version).first.Title, "Восстановление");
  EXPECT_EQ(lib.commit(r.version).first.RestoredFrom, lib.v2);

  auto [again, st2] = lib.svc->Discard("book");
  ASSERT_TRUE(st2);
  EXPECT_TRUE(again.preDiscard.empty() && again.version.empty());

  // A restore without a hash is a discard under the restore kinds.
  lib.write("book/a.md", "edited again");
  auto [plain, st3] = lib.svc->Restore("book", "");
  ASSERT_TRUE(st3) << st3.error().message();
  EXPECT_EQ(lib.files()["book/a.md"], kV2.at("book/a.md"));
  EXPECT_EQ(lib.commit(plain.preRestore).first.Kind, "pre-restore");
  EXPECT_EQ(lib.commit(plain.version).first.Kind, "restore");
  EXPECT_EQ(lib.commit(plain.version).first.RestoredFrom, r.version);
}

// A version without a folder of drafts: restoring it removes the chapter
// and its sidecar, and with them the folders that held only those, while a
// folder the writer made, empty or holding what versions leave out, stays.
TEST(Restore, RemovesTheFoldersItEmptiedAndNoOthers) {
  Lib f;
  auto& lib = f.lib;
  ASSERT_TRUE(lib.svc->SetExclusions("book", Rules{"book", {"drafts"}}));
  lib.write("book/Черновики/Черновик.txt", "\xd7\xe5\xf0\xed\xee\xe2\xe8\xea");
  lib.write("book/Черновики/.Черновик.txt/encoding.json", R"({"version":1,"encoding":"windows-1251","source":"user"})");
  lib.write("book/drafts/old/d.md", "left out of versions");
  std::string v3 = lib.save();
  ASSERT_FALSE(v3.empty());
  std::filesystem::create_directories(lib.root + "/book/пустая");

  auto [r, st] = lib.svc->Restore("book", lib.v2);
  ASSERT_TRUE(st) << st.error().message();
  Files want = kV2;
  want["book/drafts/old/d.md"] = "left out of versions";
  EXPECT_EQ(lib.files(), want);
  EXPECT_FALSE(std::filesystem::exists(lib.root + "/book/Черновики"));
  EXPECT_TRUE(std::filesystem::is_directory(lib.root + "/book/пустая"));
  EXPECT_TRUE(std::filesystem::is_directory(lib.root + "/book"));

  // Back to the version with the drafts: the folders come back with them.
  auto [again, st2] = lib.svc->Restore("book", v3);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_TRUE(std::filesystem::exists(lib.root + "/book/Черновики/.Черновик.txt/encoding.json"));
}

TEST(Restore, RefusalsChangeNothing) {
  Lib f;
  auto& lib = f.lib;
  lib.write("other/x.md", "x");
  std::string other = lib.save("other");
  std::string mainCommit = testing::git(lib.git(), "log --all --max-parents=0 --format=%H --grep=Инициализация");
  lib.write("book/a.md", "unsaved");
  const std::string head = lib.head();
  const Files before = lib.files();

  struct Case {
    std::string name, path, hash;
    const ErrorKind* kind;
    std::string text;
  } cases[] = {
      {"malformed hash", "book", "12345", nullptr, "is not a version of"},
      {"version of another path", "book", other, &kForeignVersion, "is a version of \"other\", not of \"book\""},
      {"commit without trailers", "book", mainCommit, &kNoVersionsYet, "is not a version of"},
      {"missing commit", "book", std::string(40, 'a'), &kNoVersionsYet, "cannot be read"},
      {"path without versions", "fresh", "", &kNoVersionsYet, "this path has no versions yet"},
      {"the root", ".", "", &kRootNotWatchable, ""},
  };
  lib.write("fresh/f.md", "f");
  for (const auto& c : cases) {
    auto [r, st] = lib.svc->Restore(c.path, c.hash);
    ASSERT_FALSE(st) << c.name;
    if (c.kind) {
      EXPECT_TRUE(st.error().is(*c.kind)) << c.name << ": " << st.error().message();
    }
    EXPECT_NE(st.error().message().find(c.text), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_TRUE(r.preRestore.empty() && r.version.empty()) << c.name;
  }
  std::filesystem::remove(lib.root + "/fresh/f.md");
  std::filesystem::remove(lib.root + "/fresh");
  EXPECT_EQ(lib.files(), before);
  EXPECT_EQ(lib.head(), head);
}

TEST(Restore, ADirVersionOverAFileIsAConflict) {
  Lib f;
  auto& lib = f.lib;
  std::filesystem::remove_all(lib.root + "/book");
  lib.write("book", "now a file");
  const std::string head = lib.head();
  auto [r, st] = lib.svc->Restore("book", lib.v1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNewerElsewhere));
  EXPECT_NE(st.error().message().find("\"book\" is a file now, but this version is of a dir; nothing was changed"),
            std::string::npos);
  EXPECT_EQ(lib.head(), head);
}

// A version whose tree holds names that would leave the book: git's own
// tools can make such trees, so they are refused before anything is written.
TEST(Restore, UnsafeTreeNamesAreRefusedBeforeAnyWrite) {
  Lib f;
  auto& lib = f.lib;
  auto repo = lib.svc->Repository();
  auto blob = writeBlob(*repo, "payload");
  ASSERT_TRUE(blob);
  for (std::string name : {".git", ".quorvel-x", "con"}) {
    auto inner = storeObject(*repo, ObjectType::Tree,
                             bytesEncoder(encodeTree({TreeEntry{0100644, "config", *blob}})));
    std::string commit = craftVersion(*repo, {TreeEntry{040000, name, *inner}, TreeEntry{0100644, "a.md", *blob}}, 2);
    const Files before = lib.files();
    const std::string head = lib.head();
    auto [r, st] = lib.svc->Restore("book", commit);
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().message().find("is not a safe library path"), std::string::npos) << st.error().message();
    EXPECT_EQ(lib.files(), before) << name;
    EXPECT_EQ(lib.head(), head) << name;
    EXPECT_FALSE(std::filesystem::exists(lib.root + "/book/" + name + "/config")) << name;
  }
}

// A first-format version did not track the companion folders beside
// documents: restoring it leaves them on disk.
TEST(Restore, ALegacyVersionLeavesUntrackedCompanionFiles) {
  Lib f;
  auto& lib = f.lib;
  auto repo = lib.svc->Repository();
  auto blob = writeBlob(*repo, "legacy text");
  std::string legacy = craftVersion(*repo, {TreeEntry{0100644, "a.md", *blob}}, 1);
  lib.write("book/.a.md/encoding.json", R"({"version":1})");
  auto [r, st] = lib.svc->Restore("book", legacy);
  ASSERT_TRUE(st) << st.error().message();
  Files want = {{"book/a.md", "legacy text"}, {"book/.a.md/encoding.json", R"({"version":1})"}};
  EXPECT_EQ(lib.files(), want);
}

// The safety version of a book that is gone from disk has no files and
// the book's shape; the discard brings the book back.
TEST(Restore, DiscardOfADeletedBook) {
  Lib f;
  auto& lib = f.lib;
  std::filesystem::remove_all(lib.root + "/book");
  auto [r, st] = lib.svc->Discard("book");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lib.files(), kV2);
  EXPECT_EQ(testing::git(lib.git(), "rev-parse " + r.preDiscard + "^{tree}"), emptyTreeHash().hex());
  EXPECT_EQ(lib.commit(r.preDiscard).first.PathKind, "dir");
}

TEST(Restore, AWriteFailureIsRevertedAtOnce) {
  Lib f;
  auto& lib = f.lib;
  // v1 holds book/sub/b.md; a file named "sub" on disk makes its folder
  // impossible to create after a.md has already been written.
  lib.setFiles({{"book/a.md", "edited"}, {"book/sub", "a file in the way"}, {"book/z.md", "last"}});
  const Files before = lib.files();
  auto [r, st] = lib.svc->Restore("book", lib.v1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("the restore of \"book\" failed and was reverted: write \"sub/b.md\""),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(r.preRestore.size(), 40u);
  EXPECT_TRUE(r.version.empty());
  EXPECT_EQ(lib.files(), before);
  EXPECT_FALSE(lib.journalLeft());
  EXPECT_EQ(lib.head(), r.preRestore);
}

// Links are never versioned, so the safety version cannot bring back one
// that the write replaced with a file: the revert puts it back itself.
TEST(Restore, ARevertPutsBackTheLinksTheWriteReplaced) {
  Lib f;
  auto& lib = f.lib;
  // v1 holds a.md, sub/b.md and z.md: a link stands where a.md goes, and a
  // file named "sub" stops the write after a.md.
  lib.setFiles({{"book/sub", "a file in the way"}, {"book/z.md", "last"}});
  ASSERT_EQ(::symlink("z.md", (lib.root + "/book/a.md").c_str()), 0);
  const Files before = lib.files();
  auto [r, st] = lib.svc->Restore("book", lib.v1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("the restore of \"book\" failed and was reverted: write \"sub/b.md\""),
            std::string::npos)
      << st.error().message();
  ASSERT_TRUE(std::filesystem::is_symlink(lib.root + "/book/a.md"));
  EXPECT_EQ(std::filesystem::read_symlink(lib.root + "/book/a.md"), "z.md");
  EXPECT_EQ(lib.files(), before);
  EXPECT_FALSE(lib.journalLeft());
}

// What cannot be put back is named, and nothing that stands in a link's
// place is overwritten.
TEST(Restore, LinksThatCannotBePutBackAreNamed) {
  TempLibrary tmp;
  const std::string dir = tmp.root();
  ASSERT_EQ(::symlink("x.md", (dir + "/back.md").c_str()), 0);
  ASSERT_EQ(::symlink("y.md", (dir + "/same.md").c_str()), 0);
  ASSERT_EQ(::symlink("z.md", (dir + "/taken.md").c_str()), 0);
  ASSERT_EQ(::symlink("w.md", (dir + "/other.md").c_str()), 0);
  TreeMap files;
  for (const char* name : {"back.md", "same.md", "taken.md", "other.md", "plain.md"}) files[name] = Hash{};
  std::ofstream(dir + "/plain.md") << "a file";
  auto links = linksInTheWay("dir", dir, files);
  ASSERT_EQ(links.size(), 4u);
  // The write replaced them; something else took two places meanwhile.
  for (const char* name : {"back.md", "taken.md", "other.md"}) std::filesystem::remove(dir + "/" + name);
  std::ofstream(dir + "/taken.md") << "the user's file";
  ASSERT_EQ(::symlink("elsewhere.md", (dir + "/other.md").c_str()), 0);
  EXPECT_EQ(putBackLinks(links), (std::vector<std::string>{"other.md", "taken.md"}));
  EXPECT_EQ(std::filesystem::read_symlink(dir + "/back.md"), "x.md");
  EXPECT_EQ(std::filesystem::read_symlink(dir + "/same.md"), "y.md");
  std::ifstream taken(dir + "/taken.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "the user's file");
  EXPECT_EQ(std::filesystem::read_symlink(dir + "/other.md"), "elsewhere.md");
}

// The version after the write cannot be saved: the journal must not stay
// behind (a later opening would roll newer work back), so the path goes
// back to the safety version at once.
TEST(Restore, AFailedRestoreVersionRevertsAtOnce) {
  Lib f;
  auto& lib = f.lib;
  lib.write("book/a.md", "edited");
  const Files before = lib.files();
  int calls = 0;
  lib.svc->setRefWriterForTest([&](GitRepo& repo, const std::string& ref, const Hash& target) -> Status {
    if (++calls == 2) return fail(Error("disk full"));
    return setRef(repo, ref, target);
  });
  auto [r, st] = lib.svc->Restore("book", lib.v1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("could not be recorded, so it was reverted: disk full"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(r.preRestore, lib.head());
  EXPECT_EQ(lib.files(), before);
  EXPECT_FALSE(lib.journalLeft());
  EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
}

TEST(Restore, LargeFilesRoundTrip) {
  Lib f;
  auto& lib = f.lib;
  std::string big(kStreamThreshold + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  lib.write("book/big.bin", big);
  std::string v3 = lib.save();
  lib.write("book/big.bin", "small now");
  auto [r, st] = lib.svc->Restore("book", v3);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lib.files()["book/big.bin"], big);
}

// Watches one folder for files opened in it, by name, as the kernel sees
// them: no hook of ours can miss a read.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  // How often `name` was opened since the last call.
  int opened(const std::string& name) {
    int n = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && name == ev->name) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_;
};

// A safety version of a large file that is the newest version's, saved
// again a moment ago (too recently for the stat cache to answer): the store
// holds its bytes, so no staged copy of it is made.
TEST(Restore, TheSafetyVersionStagesNoLargeFileTheStoreHolds) {
  Lib f;
  auto& lib = f.lib;
  const std::string big(kStreamThreshold + 123, 'b');
  lib.write("book/big.bin", "small at first");
  const std::string old = lib.save();
  lib.write("book/big.bin", big);
  lib.save();
  lib.write("book/big.bin", big);  // the same bytes, a fresh modification time

  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, lib.git().c_str(), IN_CREATE), 0);
  auto [r, st] = lib.svc->Restore("book", old);
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> created;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      if (auto* ev = reinterpret_cast<inotify_event*>(p); ev->len > 0) created.emplace_back(ev->name);
  ::close(fd);
  for (const auto& name : created) EXPECT_FALSE(name.starts_with(kStagePrefix)) << name;
  EXPECT_EQ(testing::git(lib.git(), "rev-parse " + r.preRestore + ":big.bin"), hashObject(ObjectType::Blob, big).hex());
  EXPECT_EQ(lib.files()["book/big.bin"], "small at first");
}

// A restore of a large file that changed: the working file is the newest
// version, known to the stat cache, and the version restored differs. The
// safety version needs no read of it; the file is read once right before it
// is replaced, since no status proves that no other program wrote it since
// (a write through a shared mapping moves no time stamp). The version saved
// after the write reads the file just written once, in place, for the same
// reason within the same clock tick, but nothing is staged or stored again.
// Later versions take it from the stat cache.
TEST(Restore, ReadsTheReplacedLargeFileAndTheOneItWroteOnceEach) {
  using Op = std::function<std::pair<RestoreResult, Status>(Service&, const std::string& version)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"restore", [](Service& s, const std::string& v) { return s.Restore("book", v); }},
      {"restore-file", [](Service& s, const std::string& v) { return s.RestoreFile("book", "book/big.bin", v); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Lib f;
    auto& lib = f.lib;
    const std::string file = lib.root + "/book/big.bin";
    // Written long ago as far as the stat cache can tell.
    auto writeAged = [&](char fill, int hoursAgo) {
      lib.write("book/big.bin", std::string(kStreamThreshold + 123, fill));
      const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600 * hoursAgo, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      testing::waitPastChange(lib.root, "book/big.bin");
    };
    writeAged('a', 2);
    const std::string old = lib.save();
    writeAged('b', 1);
    lib.save();

    OpenWatch watch(lib.root + "/book");
    auto [r, st] = op(*lib.svc, old);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(watch.opened("big.bin"), 2);
    EXPECT_EQ(lib.files()["book/big.bin"], std::string(kStreamThreshold + 123, 'a'));
    (void)watch.opened("big.bin");  // the test's own read just now
    EXPECT_EQ(testing::git(lib.git(), "rev-parse " + r.version + ":big.bin"),
              testing::git(lib.git(), "rev-parse " + old + ":big.bin"));

    // The stat cache holds the file as written, for the versions to come.
    auto disk = statFollow(file);
    ASSERT_TRUE(disk);
    auto entries = lib.svc->cacheFor()->entries();
    ASSERT_TRUE(entries.contains("book/big.bin"));
    const auto& e = entries.at("book/big.bin");
    EXPECT_EQ(e.Hash, testing::git(lib.git(), "rev-parse " + old + ":big.bin"));
    EXPECT_EQ(e.Size, disk->size);
    EXPECT_EQ(e.Mtime, disk->mtimeNs);
    EXPECT_EQ(e.Ctime, disk->ctimeNs);
    EXPECT_EQ(e.Ino, disk->ino);
    // That read came within the resolution of the write, or later: the next
    // version reads the file once more at most, the one after it not at all.
    testing::waitPastChange(lib.root, "book/big.bin");
    lib.write("book/a.md", "a later edit");
    ASSERT_NE(lib.save(), "");
    EXPECT_LE(watch.opened("big.bin"), 1);
    lib.write("book/a.md", "another edit");
    ASSERT_NE(lib.save(), "");
    EXPECT_EQ(watch.opened("big.bin"), 0);
  }
}

TEST(TreeWriter, StreamedWriteIsCompleteOrUntouched) {
  TempLibrary tmp;
  const std::string target = tmp.path("f.bin");
  tmp.write("f.bin", "old");
  ::chmod(target.c_str(), 0640);
  std::string data(200000, 'x');
  size_t off = 0;
  auto reader = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - off);
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  EXPECT_FALSE(writeBlobStreamed(ctx, target, reader));
  EXPECT_EQ(tmp.read("f.bin"), "old");
  EXPECT_EQ(quorvel::testing::fileTree(tmp.root()).size(), 1u);  // no temporary file left

  ASSERT_TRUE(writeBlobStreamed(Context::background(), target, reader));
  EXPECT_EQ(tmp.read("f.bin"), data);
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(TreeWriter, FoldersLinksAndShapes) {
  TempLibrary tmp;
  std::filesystem::create_directories(tmp.path("elsewhere"));
  ASSERT_EQ(::symlink(tmp.path("elsewhere").c_str(), tmp.path("link").c_str()), 0);
  EXPECT_NE(ensureDirectory(tmp.path("link")).error().message().find("is a symlink"), std::string::npos);
  tmp.write("plain", "x");
  EXPECT_NE(ensureDirectory(tmp.path("plain")).error().message().find("is not a directory"), std::string::npos);
  EXPECT_TRUE(ensureDirectory(tmp.path("new/deep")));
  EXPECT_TRUE(removeRestoredFile(tmp.path("missing")));
  EXPECT_TRUE(removeRestoredFile(tmp.path("link")));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path("link")));
  EXPECT_EQ(treeTarget("file", "/lib/notes.md", "old.md"), "/lib/old.md");
  EXPECT_EQ(treeTarget("dir", "/lib/book", "a/b.md"), "/lib/book/a/b.md");
  for (std::string key : {"../x", "a/../../x", "/etc/passwd", ".git/config", "a/.quorvel-tmp", "a//b", ""})
    EXPECT_FALSE(safeTreeKey(key)) << key;
  EXPECT_TRUE(safeTreeKey("Глава 1/текст.md"));

  // A file path lists itself even when the rules would cover it.
  tmp.write("notes.md", "n");
  Rules rules{"notes.md", {"notes.md"}};
  auto listed = diskFiles(tmp.root(), "notes.md", rules);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"notes.md"});
}

TEST(RestoreFile, PutsBackOrDeletesOneFile) {
  Lib f;
  auto& lib = f.lib;
  struct Case {
    std::string name, file;
    bool edit;  // an unsaved change elsewhere in the book
    std::optional<std::string> want;  // none: the file is gone
  } cases[] = {
      {"a folder that is gone is created", "book/sub/b.md", false, "two"},
      {"a file the version lacks is deleted", "book/c.md", true, std::nullopt},
      {"same bytes still save a version", "book/z.md", false, "last"},
  };
  for (const auto& c : cases) {
    if (c.edit) lib.write("book/z.md", "unsaved " + c.name);
    const std::string before = lib.head();
    auto [r, st] = lib.svc->RestoreFile("book", c.file, lib.v1);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(r.preRestore.empty(), !c.edit) << c.name;
    auto [m, parent] = lib.commit(r.version);
    EXPECT_EQ(m.Kind, "restore-file") << c.name;
    EXPECT_EQ(m.Title, "Восстановление файла");
    EXPECT_EQ(m.RestoredFile, c.file);
    EXPECT_EQ(m.RestoredFrom, lib.v1);
    EXPECT_EQ(parent, c.edit ? r.preRestore : before) << c.name;
    if (c.edit) {
      EXPECT_EQ(lib.commit(r.preRestore).first.Title, "Перед восстановлением файла");
    }
    auto files = lib.files();
    if (c.want) {
      EXPECT_EQ(files[c.file], *c.want) << c.name;
    } else {
      EXPECT_FALSE(files.contains(c.file)) << c.name;
    }
    EXPECT_FALSE(lib.journalLeft());
  }
  // Other files of the book were left alone.
  EXPECT_EQ(lib.files()["book/a.md"], "one, changed");
}

// Names of one folder that differ only in letter case or Unicode
// composition, all kept apart by the test's disk.
const Files kAlikeV1 = {{"book/ch.html", "глава один"},       {"book/Ch.html", "глава два"},
                        {"book/CH.html", "глава три"},        {"book/Notes/a.md", "заметка"},
                        {"book/notes/a.md", "другая заметка"}, {"book/\xC3\xA9.md", "составная"},
                        {"book/e\xCC\x81.md", "разложенная"}};
const Files kAlikeV2 = {{"book/ch.html", "глава один, правка"},
                        {"book/Ch.html", "глава два"},
                        {"book/Notes/a.md", "заметка"},
                        {"book/notes/a.md", "другая заметка, правка"},
                        {"book/\xC3\xA9.md", "составная"}};

// The book holds exactly the files of `version`, each with the bytes git
// itself hashes to the version's blob.
void expectBookIs(const RestoreLibrary& lib, const std::string& version) {
  std::map<std::string, std::string> want;
  std::string listing = testing::git(lib.git(), "ls-tree -r -z " + version);
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\0', at);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(at, end - at);
    at = end + 1;
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    want["book/" + line.substr(tab + 1)] = line.substr(tab - 40, 40);
  }
  std::map<std::string, std::string> have;
  for (const auto& [rel, text] : lib.files())
    if (rel.starts_with("book/"))
      have[rel] = testing::runCommand("git hash-object " + testing::shellQuote(lib.root + "/" + rel))
                      .substr(0, 40);
  EXPECT_EQ(have, want) << version;
}

TEST(Restore, NamesThatFoldAlikeRestoreOnADiskThatKeepsThemApart) {
  TempLibrary tmp;
  RestoreLibrary lib{tmp.root()};
  lib.open();
  lib.setFiles(kAlikeV1);
  auto [first, st1] = lib.svc->CreateVersion("book", "");
  ASSERT_TRUE(st1) << st1.error().message();
  ASSERT_EQ(first.Versions.size(), 1u);
  EXPECT_TRUE(first.Versions[0].Restorable);
  EXPECT_EQ(dumpJSON(versionToJSON(first.Versions[0])).find("collision"), std::string::npos);
  const std::string v1 = first.Versions[0].Hash;
  lib.setFiles(kAlikeV2);
  const std::string v2 = lib.save();
  auto listed = lib.svc->ListVersions("book", 1, 0);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& v : *listed) EXPECT_TRUE(v.Restorable) << v.Hash;

  // Whole: files come back, changed and deleted ones alike.
  for (const auto& target : {v1, v2, v1}) {
    auto [r, st] = lib.svc->Restore("book", target);
    ASSERT_TRUE(st) << st.error().message();
    expectBookIs(lib, target);
  }
  // File by file, from the version that lacks some of them.
  for (const auto& [file, text] : kAlikeV1) {
    auto [r, st] = lib.svc->RestoreFile("book", file, v2);
    ASSERT_TRUE(st) << file << ": " << st.error().message();
  }
  expectBookIs(lib, v2);
  for (const auto& [file, text] : kAlikeV1) {
    auto [r, st] = lib.svc->RestoreFile("book", file, v1);
    ASSERT_TRUE(st) << file << ": " << st.error().message();
  }
  expectBookIs(lib, v1);
  EXPECT_FALSE(lib.journalLeft());
  // The disk's probe leaves nothing behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(lib.root + "/book"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvel-")) << e.path();
}

// A FAT disk of the test, in its own folder: it takes names that differ
// only in letter case for one. Not there when this machine cannot make or
// mount one; unmounted when the test ends. Permission changes, which FAT
// cannot store, pass without a word: the test is about names.
struct FoldingDisk {
  std::string at;
  bool mounted = false;
  std::string why;
  explicit FoldingDisk(const std::string& dir) : at(dir + "/fat") {
    std::filesystem::create_directories(at);
    const std::string image = testing::shellQuote(dir + "/fat.img");
    int st = 1;
    why = testing::runCommand("command -v mkfs.vfat && truncate -s 32M " + image + " && mkfs.vfat " + image +
                                  " && mount -o loop,quiet " + image + " " + testing::shellQuote(at),
                              &st);
    mounted = st == 0;
  }
  ~FoldingDisk() {
    if (mounted) testing::runCommand("umount " + testing::shellQuote(at));
  }
};

TEST(Restore, ALibraryMovedToADiskThatFoldsCaseSaysWhichVersionsItCannotWrite) {
  TempLibrary tmp, other;
  const Files book = {{"book/ch.html", "глава"}, {"book/CH.html", "ГЛАВА"}, {"book/a.md", "заметка"}};
  std::string v1;
  {
    RestoreLibrary lib{tmp.root()};
    lib.open();
    lib.setFiles(book);
    v1 = lib.save();
  }
  FoldingDisk disk(other.root());
  if (!disk.mounted) GTEST_SKIP() << "no FAT disk can be made here: " << disk.why;
  int st = 1;
  testing::runCommand("cp -r " + testing::shellQuote(tmp.git()) + " " + testing::shellQuote(disk.at + "/.git"), &st);
  ASSERT_EQ(st, 0);
  RestoreLibrary lib{disk.at};
  lib.write("book/ch.html", "глава, правка");
  lib.write("book/a.md", "заметка, правка");
  lib.open();

  auto listed = lib.svc->ListVersions("book", 1, 0);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].Restorable);
  EXPECT_EQ((*listed)[0].Collision, (std::vector<std::string>{"book/CH.html", "book/ch.html"}));
  // The whole version is refused before anything is written.
  const Files before = lib.files();
  auto [r, refused] = lib.svc->Restore("book", v1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("collide"), std::string::npos) << refused.error().message();
  EXPECT_EQ(lib.files(), before);
  // One file of it is written as asked.
  auto [one, wrote] = lib.svc->RestoreFile("book", "book/a.md", v1);
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(lib.files()["book/a.md"], "заметка");
  // What this disk saves, it can write back.
  lib.write("book/a.md", "заметка, вторая правка");
  auto [saved, made] = lib.svc->CreateVersion("book", "");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(saved.Versions.size(), 1u);
  EXPECT_TRUE(saved.Versions[0].Restorable);
  lib.close();
}

TEST(RestoreFile, Refusals) {
  Lib f;
  auto& lib = f.lib;
  ASSERT_TRUE(lib.svc->SetExclusions("book", Rules{"book", {"drafts"}}));
  struct Case {
    std::string name, path, file, hash, text;
  } cases[] = {
      {"outside the path", "book", "other/a.md", "", "\"other/a.md\" is not inside \"book\""},
      {"the whole folder path", "book", "book", "", "\"book\" is the whole path, not a file inside it"},
      {"excluded", "book", "book/drafts/x.md", "", "\"book/drafts/x.md\" is excluded"},
      {"malformed hash", "book", "book/a.md", "abc", "is not a version of"},
  };
  const std::string head = lib.head();
  for (const auto& c : cases) {
    auto [r, st] = lib.svc->RestoreFile(c.path, c.file, c.hash.empty() ? lib.v1 : c.hash);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.text), std::string::npos) << c.name << ": " << st.error().message();
  }
  EXPECT_EQ(lib.head(), head);
}

// A path whose branch is gone (its versions live on elsewhere in the store):
// the file on disk is in no version, so a safety version keeps it.
TEST(RestoreFile, APathWithoutABranchGetsASafetyVersion) {
  Lib f;
  auto& lib = f.lib;
  testing::git(lib.git(), "update-ref -d " + lib.ref());
  lib.write("book/a.md", "only on disk");
  auto [r, st] = lib.svc->RestoreFile("book", "book/a.md", lib.v1);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(r.preRestore.size(), 40u);
  EXPECT_EQ(testing::git(lib.git(), "show " + r.preRestore + ":a.md"), "only on disk");
  EXPECT_EQ(lib.commit(r.preRestore).second, "");  // the first version of a new branch
  EXPECT_EQ(lib.files()["book/a.md"], "one");
}

TEST(RestoreFile, AFileShapedPath) {
  TempLibrary tmp;
  RestoreLibrary lib(tmp.root());
  lib.open();
  lib.write("notes.md", "first");
  std::string v1 = lib.save("notes.md");
  lib.write("notes.md", "second");
  lib.save("notes.md");
  auto [r, st] = lib.svc->RestoreFile("notes.md", "notes.md", v1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(r.preRestore.empty());
  EXPECT_EQ(tmp.read("notes.md"), "first");
  EXPECT_EQ(lib.commit(r.version).first.PathKind, "file");

  lib.write("notes.md", "third");
  auto [whole, st2] = lib.svc->Restore("notes.md", v1);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(tmp.read("notes.md"), "first");
  EXPECT_EQ(testing::git(lib.git(), "show " + whole.preRestore + ":notes.md"), "third");
}

TEST(RestoreRecovery, ForeignJournalTextIsRemoved) {
  Lib f;
  auto& lib = f.lib;
  const Files before = lib.files();
  for (std::string text : {"not json", R"({"kind":"restore","path":"book"})",
                           R"({"kind":"restore","path":"../x","safetyHash":"","targetHash":""})"}) {
    ASSERT_TRUE(writeJournal(lib.git(), kJournalRestore, text));
    EXPECT_TRUE(lib.svc->RecoverPending());
    EXPECT_FALSE(lib.journalLeft()) << text;
  }
  EXPECT_EQ(lib.files(), before);
}

// A single-file journal without a safety version: the newest version goes
// back with its own exclusions, so excluded files stay on disk.
TEST(RestoreRecovery, RestoreFileJournalWithoutSafetyWritesTheHeadBack) {
  Lib f;
  auto& lib = f.lib;
  ASSERT_TRUE(lib.svc->SetExclusions("book", Rules{"book", {"drafts"}}));
  lib.write("book/z.md", "v3");
  ASSERT_EQ(lib.save().size(), 40u);
  lib.write("book/drafts/d.md", "excluded");
  lib.write("book/c.md", "half-restored");
  OperationJournal j{"restore-file", "book", "", lib.v1};
  ASSERT_TRUE(lib.svc->writeJournalJSON(kJournalRestoreFile, operationJournalToJSON(j)));
  ASSERT_TRUE(lib.svc->RecoverPending());
  EXPECT_FALSE(lib.journalLeft());
  auto files = lib.files();
  EXPECT_EQ(files["book/c.md"], "added");
  EXPECT_EQ(files["book/drafts/d.md"], "excluded");
  // The half-restored bytes were saved before they were overwritten.
  EXPECT_EQ(lib.commit(lib.head()).first.Kind, "pre-restore");
  EXPECT_EQ(testing::git(lib.git(), "show " + lib.head() + ":c.md"), "half-restored");
}

}  // namespace
}  // namespace quorvel::versions
