/*
 * Drives Service::CreateVersion on real folders and reads the resulting commits back with git. A
 * save waits for the path lock, plans the new tree and its parents while writing objects through a
 * sink, and then moves the branch ref. If it fails before the ref has moved, the objects written
 * for it are taken back. Test hooks replace the file status call and the ref write to cause
 * failures at those points, and the last test calls the plan and commit steps directly with
 * made-up server records.
 */
#include "internal/versions/store/create.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/library/errors.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/service.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

// The refName result is used unchecked, so path must be a valid library path.
std::string refOf(const std::string& path) { return "refs/heads/quorvel/" + *refName(path); }

// Git keeps a loose object in a folder named by the first two digits of its hash; the length test
// passes these and leaves out pack and info. Equal counts before and after a failed save show that
// it took its new objects back.
size_t looseObjects(const TempLibrary& lib) {
  size_t n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(lib.git() + "/objects"))
    if (e.is_regular_file() && e.path().parent_path().filename().string().size() == 2) ++n;
  return n;
}

// Close runs in the destructor body, before the members go, so the service is closed by the time
// lib is destroyed. Opening creates no store, so head gives a hash only after a first save.
struct CreateFixture {
  TempLibrary lib;
  std::shared_ptr<Service> svc;
  CreateFixture() { svc = *Service::Open(lib.root()); }
  ~CreateFixture() { (void)svc->Close(); }
  std::string head(const std::string& path) { return testing::git(lib.git(), "rev-parse " + refOf(path)); }
  // Without core.quotePath=false git would print Cyrillic names as quoted octal escapes. The
  // command goes through a shell, so args may hold a pipe.
  std::string gitOut(const std::string& args, int* status = nullptr) {
    return testing::git(lib.git(), "-c core.quotePath=false " + args, status);
  }
};

TEST(CreateVersion, BookFolderAndFile) {
  CreateFixture f;
  f.lib.write("Роман/Глава 1.html", "<p>Начало</p>");
  f.lib.write("Роман/Части/1.html", "<p>Часть</p>");
  f.lib.write("Роман/Заметки/n.html", "заметки");
  ASSERT_TRUE(f.svc->SetMark("Роман/Заметки", true));

  // The line break becomes one space and the outer spaces go, so the title stays a single subject
  // line of the commit.
  auto [first, st] = f.svc->CreateVersion("Роман", "  Первая\r\nверсия ");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(first.Watched);
  ASSERT_EQ(first.Versions.size(), 1u);
  const Version& v = first.Versions[0];
  EXPECT_EQ(v.Path, "Роман");
  EXPECT_EQ(v.Title, "Первая версия");
  EXPECT_EQ(v.Kind, "manual");
  EXPECT_TRUE(v.Restorable);
  EXPECT_EQ(v.Hash, f.head("Роман"));
  auto json = dumpJSON(versionToJSON(v));
  EXPECT_NE(json.find(R"("upload":{"uploaded":[],"absent":[],"unknown":[],"total":0},"pinned":false,"words":6})"),
            std::string::npos)
      << json;

  // A root commit with the program's identity and the trailers; the mark
  // became an exclusion of the new book and left the tree.
  EXPECT_EQ(f.gitOut("rev-list --count " + v.Hash), "1");
  EXPECT_EQ(f.gitOut("log -1 --format=%an%n%ae%n%cn " + v.Hash), "Quorvel Editor\neditor@quorvel.invalid\nQuorvel Editor");
  EXPECT_EQ(f.gitOut("log -1 --format=%B " + v.Hash),
            "Первая версия\n\nQuorvel-Version: 2\nQuorvel-Kind: manual\nQuorvel-Path: Роман\nQuorvel-Path-Kind: dir\n"
            "Quorvel-Exclude: [\"Заметки\"]\n");
  EXPECT_EQ(f.gitOut("ls-tree -r --name-only " + v.Hash), "Глава 1.html\nЧасти/1.html");
  int status = -1;
  std::string fsck = f.gitOut("fsck --strict --no-dangling", &status);
  EXPECT_EQ(status, 0) << fsck;
  // The exclusion is relative to the book: the mark on "Роман/Заметки" is stored as "Заметки".
  auto entry = f.svc->Exclusions("Роман");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Exclude, (std::vector<std::string>{"Заметки"}));

  // Nothing new: no objects, no commit, the watched flag still reported.
  struct stat listBefore {};
  ASSERT_EQ(::stat(f.lib.path(".git/quorvel-watched.json").c_str(), &listBefore), 0);
  size_t objects = looseObjects(f.lib);
  auto [same, st2] = f.svc->CreateVersion("Роман", "");
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().is(kNothingNew));
  EXPECT_TRUE(same.Watched);
  EXPECT_TRUE(same.Versions.empty());
  EXPECT_EQ(looseObjects(f.lib), objects);
  EXPECT_EQ(f.head("Роман"), v.Hash);

  // A change gives a second version with the first as parent and the date title.
  f.lib.write("Роман/Глава 1.html", "<p>Начало, исправленное</p>");
  auto [second, st3] = f.svc->CreateVersion("Роман", "");
  ASSERT_TRUE(st3) << st3.error().message();
  EXPECT_TRUE(second.Versions[0].Title.starts_with("Версия от ")) << second.Versions[0].Title;
  EXPECT_EQ(f.gitOut("rev-parse " + second.Versions[0].Hash + "^"), v.Hash);
  // Neither save changed the book's watch entry, so neither rewrote (and
  // flushed) the list.
  struct stat listAfter {};
  ASSERT_EQ(::stat(f.lib.path(".git/quorvel-watched.json").c_str(), &listAfter), 0);
  // Replacing the list by renaming a new file over it would change the inode, so an equal number
  // shows that the file was left in place.
  EXPECT_EQ(listAfter.st_ino, listBefore.st_ino);

  // A single file and a nested folder get versions but no watch entry.
  auto [file, st4] = f.svc->CreateVersion("Роман/Глава 1.html", "Файл");
  ASSERT_TRUE(st4) << st4.error().message();
  EXPECT_FALSE(file.Watched);
  EXPECT_EQ(f.gitOut("ls-tree --name-only " + file.Versions[0].Hash), "Глава 1.html");
  EXPECT_EQ(f.gitOut("log -1 --format=%B " + file.Versions[0].Hash + " | grep Path-Kind"),
            "Quorvel-Path-Kind: file");
  auto [nested, st5] = f.svc->CreateVersion("Роман/Части", "Часть");
  ASSERT_TRUE(st5) << st5.error().message();
  EXPECT_FALSE(nested.Watched);
  EXPECT_EQ(f.svc->Watched()->size(), 1u);

  // A book gone from disk is saved as a version without files.
  std::filesystem::remove_all(f.lib.path("Роман"));
  // The branch from the earlier saves is what allows this; a missing path without versions is
  // refused, as the Refusals test shows.
  auto [gone, st6] = f.svc->CreateVersion("Роман", "Удалено");
  ASSERT_TRUE(st6) << st6.error().message();
  EXPECT_EQ(f.gitOut("rev-parse " + gone.Versions[0].Hash + "^{tree}"), emptyTreeHash().hex());
}

TEST(CreateVersion, Refusals) {
  CreateFixture f;
  f.lib.write("Book/ch.html", "c");
  std::filesystem::create_directories(f.lib.path("Empty/sub"));
  std::filesystem::create_symlink(f.lib.path("Book"), f.lib.path("Link"));
  ASSERT_TRUE(f.svc->CreateVersion("Book/ch.html", "").second);
  // The file's branch now says "file"; a folder at that place conflicts.
  std::filesystem::remove(f.lib.path("Book/ch.html"));
  std::filesystem::create_directories(f.lib.path("Book/ch.html"));
  f.lib.write("Book/ch.html/x", "x");

  struct Case {
    const char* path;
    // Null means that the message alone is checked.
    const ErrorKind* kind;
    const char* text;
  };
  // "Empty" holds only an empty folder, which a git tree does not record, so with no earlier
  // version there is nothing to save.
  const Case cases[] = {
      {"", &kRootNotWatchable, "the library root cannot be watched"},
      {"/", &kRootNotWatchable, "the library root cannot be watched"},
      {".git/objects", &kStoreNotWatchable, "the version store cannot be watched: \".git/objects\""},
      {"Book/", &kNotLibraryPath, "not a library path: \"Book/\""},
      {"Link", &library::kPathRefused, "path refused"},
      {".quorvel-tmp-1", &library::kPathRefused, "path refused"},
      {"Missing", nullptr, "\"Missing\" does not exist and has no versions"},
      {"Book/ch.html", &kNewerElsewhere,
       "a newer version exists elsewhere: \"Book/ch.html\" is a dir on disk, but its versions are of a file"},
      {"Empty", &kNothingNew, "there is nothing new to save"},
  };
  for (const auto& c : cases) {
    auto [res, st] = f.svc->CreateVersion(c.path, "");
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.text);
    if (c.kind) {
      EXPECT_TRUE(st.error().is(*c.kind)) << c.path;
    }
    EXPECT_TRUE(res.Versions.empty());
  }

  // A busy path: the save waits for the path lock, then gives up.
  auto held = f.svc->pathLocks()->LockManyCtx(Context::background(), {"Book/ch.html/x"});
  // The lock is on a path inside the book: saving "Book" has to wait for locks below it too, here
  // until the 100 ms limit ends the wait.
  ASSERT_TRUE(held);
  auto [busy, st] = f.svc->CreateVersion("Book", "", Context::background().withTimeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kDeadlineExceeded));
  EXPECT_EQ(st.error().message(), "the path \"Book\" is busy: context deadline exceeded");
}

TEST(CreateVersion, VanishedEntryIsSkippedUnreadableOneFails) {
  CreateFixture f;
  f.lib.write("Book/a.html", "a");
  f.lib.write("Book/gone.html", "g");
  for (int i = 0; i < 8; ++i) f.lib.write("Book/p" + std::to_string(i) + "/x.html", "x" + std::to_string(i));
  f.lib.write("Book/p7/bad.html", "b");  // walked by one of the workers
  std::string failName;
  // The hook stands in for lstat. Unlinking first makes the real call report a missing file, as in
  // the race; the EIO branch sets errno and returns -1 as a failing system call would. failName is
  // captured by reference, so the test can switch the failure on and off later.
  f.svc->setEntryStatForTest([&](const std::string& abs, struct stat* st) {
    if (abs.ends_with("/gone.html")) ::unlink(abs.c_str());  // removed between listing and status
    if (!failName.empty() && abs.ends_with(failName)) {
      errno = EIO;
      return -1;
    }
    return ::lstat(abs.c_str(), st);
  });
  failName = "/bad.html";
  ASSERT_TRUE(f.svc->Watch("Book"));  // creates the store
  // Counted after the store's own objects exist, so that only those of the save can change the
  // number.
  size_t objects = looseObjects(f.lib);
  {
    // A status that cannot be read fails the version: recording the file
    // as deleted would make a later restore delete it.
    auto [res, st] = f.svc->CreateVersion("Book", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().sysErrno(), EIO) << st.error().message();
    int status = 0;
    f.gitOut("show-ref --verify --quiet " + refOf("Book"), &status);
    EXPECT_NE(status, 0);  // no branch
    EXPECT_EQ(looseObjects(f.lib), objects);  // every new blob and subtree was taken back
  }
  failName.clear();
  // The hook deletes the file when it reaches it, so it is written again for this run to see it
  // vanish too.
  f.lib.write("Book/gone.html", "g");
  auto [res, st] = f.svc->CreateVersion("Book", "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(f.gitOut("ls-tree -r --name-only " + res.Versions[0].Hash),
            "a.html\np0/x.html\np1/x.html\np2/x.html\np3/x.html\np4/x.html\np5/x.html\np6/x.html\np7/bad.html\n"
            "p7/x.html");
  EXPECT_GT(looseObjects(f.lib), objects);
}

TEST(CreateVersion, RefWriteFailure) {
  CreateFixture f;
  f.lib.write("Book/a.html", "a");
  // The write fails and the ref was not moved: the new objects go.
  f.svc->setRefWriterForTest([](GitRepo&, const std::string&, const Hash&) -> Status {
    return fail(Error("injected ref failure"));
  });
  ASSERT_TRUE(f.svc->Watch("Book"));
  size_t objects = looseObjects(f.lib);
  auto [lost, st] = f.svc->CreateVersion("Book", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "injected ref failure");
  EXPECT_EQ(looseObjects(f.lib), objects);

  // The write reports a failure after the ref was moved: the version stands.
  f.svc->setRefWriterForTest([](GitRepo& repo, const std::string& ref, const Hash& h) -> Status {
    (void)setRef(repo, ref, h);
    return fail(Error("injected ref failure"));
  });
  auto [kept, st2] = f.svc->CreateVersion("Book", "");
  // After a reported failure the ref itself decides. Here it already points to the new commit, so
  // the save counts as done; taking the objects back would leave the branch pointing at a missing
  // commit, which fsck below would show.
  ASSERT_TRUE(st2) << st2.error().message();
  ASSERT_EQ(kept.Versions.size(), 1u);
  EXPECT_EQ(f.head("Book"), kept.Versions[0].Hash);
  int status = -1;
  std::string fsck = f.gitOut("fsck --strict --no-dangling", &status);
  EXPECT_EQ(status, 0) << fsck;
}

TEST(CreateVersion, ServerRecordsRefuseOrMerge) {
  CreateFixture f;
  f.lib.write("Book/a.html", "a");
  ASSERT_TRUE(f.svc->CreateVersion("Book", "v1").second);
  f.lib.write("Book/a.html", "a2");
  auto [v2, st] = f.svc->CreateVersion("Book", "v2");
  ASSERT_TRUE(st);
  auto repo = f.svc->Repository();
  Hash h1 = *Hash::fromHex(f.gitOut("rev-parse " + v2.Versions[0].Hash + "^"));
  Hash h2 = *Hash::fromHex(v2.Versions[0].Hash);
  // A server head that forked from v1, and one that descends from v2.
  auto commitOn = [&](const Hash& parent, const std::string& msg) {
    // Both made-up commits reuse v1's tree, since only their parents matter here: fork becomes a
    // sibling of v2, ahead its child.
    CommitFields c;
    c.tree = *Hash::fromHex(f.gitOut("rev-parse " + h1.hex() + "^{tree}"));
    c.parents = {parent};
    c.author = Signature{"Other", "o@example.invalid", 1700000000, 0};
    c.committer = c.author;
    c.message = msg;
    return *storeObject(*repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
  };
  Hash fork = commitOn(h1, "fork\n");
  Hash ahead = commitOn(h2, "ahead\n");
  std::string ref = refOf("Book");
  std::string absent(40, 'a');

  f.lib.write("Book/a.html", "a3");
  auto list = *f.svc->freshWatchList();
  // Each trial plan gets its own sink and removes its objects at once, so it leaves nothing for
  // the next. Such a plan can be inspected but not committed.
  auto plan = [&](std::vector<SyncRecordView> sync) {
    ObjectSink sink(f.lib.root());
    auto p = f.svc->planSave(*repo, list, sync, "Book", sink, StatCache::Clock::now());
    sink.removeAll();
    return p;
  };
  auto behind = plan({{ref, "srv", fork.hex(), "behind"}});
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message(),
            "a newer version exists elsewhere: \"Book\" has a newer version on a remote; receive it first");
  // The record says "diverged", yet ahead descends from v2, so the save is refused from the commit
  // graph, whatever the recorded state.
  auto newer = plan({{ref, "srv", ahead.hex(), "diverged"}});
  ASSERT_FALSE(newer);
  EXPECT_TRUE(newer.error().is(kNewerElsewhere));
  EXPECT_EQ(newer.error().message(), "a newer version exists elsewhere: the other device holds a newer version of this path");
  // Ancestors, the head itself, unknown commits and other branches are passed over.
  auto quiet = plan({{ref, "a", h1.hex(), "diverged"}, {ref, "b", h2.hex(), "diverged"}, {ref, "c", absent, "diverged"},
                     {"refs/heads/quorvel/other-00000000", "d", fork.hex(), "diverged"}});
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->pending.empty());

  // This sink keeps its objects, as commitPlan needs them.
  ObjectSink sink(f.lib.root());
  auto merge = f.svc->planSave(*repo, list, {{ref, "srv", fork.hex(), "diverged"}, {ref, "x", fork.hex(), "diverged"}},
                               "Book", sink, StatCache::Clock::now());
  ASSERT_TRUE(merge) << merge.error().message();
  // The local head comes first and the server head second, so first-parent history stays the local
  // one. The two records naming fork yield one parent.
  EXPECT_EQ(merge->parents, (std::vector<Hash>{h2, fork}));
  auto committed = f.svc->commitPlan(*repo, "merge", sink, *merge);
  ASSERT_TRUE(committed) << committed.error().message();
  std::string hash = committed->second.hex();
  EXPECT_EQ(f.gitOut("log -1 --format=%P " + hash), h2.hex() + " " + fork.hex());
  // %B ends with the message's own newline and git log adds another, so the last two lines are the
  // trailer and an empty one. The helper drops the final newline, leaving one.
  EXPECT_EQ(f.gitOut("log -1 --format=%B " + hash + " | tail -n 2"), "Quorvel-Remote-Heads: " + fork.hex() + "\n");
}

}  // namespace
}  // namespace quorvel::versions
