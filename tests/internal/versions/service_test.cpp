/*
 * Checks the life of a Service over a temporary library folder, reading results back through the
 * file system and the git program. Opening takes the library lock and sweeps up what killed
 * processes left, but creates no store. The first write does that under the write mutex, and Close
 * gives the lock back. A .git that the app did not make can be opened but not written. The last
 * test covers the flags by which a switch and maintenance keep each other out.
 */
#include "internal/versions/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "internal/versions/errors.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

// The check is an EXPECT because ASSERT macros cannot stand in a function that returns a value. On
// failure the caller gets nullptr, so the tests assert the pointer before using it.
std::shared_ptr<Service> openOK(const std::string& root) {
  auto s = Service::Open(root);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// The first write creates the store the way writers do it.
void createStore(Service& s) {
  // Held across both calls, so that no other writer comes between the check and the creation.
  std::lock_guard w(s.writeMutex());
  ASSERT_TRUE(s.writable());
  auto st = s.ensureStoreLocked();
  ASSERT_TRUE(st) << st.error().message();
}

TEST(ServiceLifecycle, OpenCreateClose) {
  TempLibrary lib;
  auto s = openOK(lib.root());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Repository(), nullptr);
  EXPECT_FALSE(s->Foreign());
  EXPECT_FALSE(lib.exists(".git"));
  // Of the two, only the lock file exists after Open: a library that is opened but not written
  // gets no .git.
  EXPECT_TRUE(lib.exists(".quorvel.lock"));

  createStore(*s);
  ASSERT_NE(s->Repository(), nullptr);
  EXPECT_EQ(lib.read(".git/quorvel-repo.json"), R"({"app":"quorvel.editor","format":1})");
  struct stat st {};
  ASSERT_EQ(::stat(lib.path(".git/quorvel-repo.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::git(lib.git(), "symbolic-ref HEAD"), "refs/heads/main");
  // The store is built in a folder with this prefix in the library root; a finished creation must
  // leave none behind.
  for (const auto& e : std::filesystem::directory_iterator(lib.root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvel-init-")) << e.path();

  ASSERT_TRUE(s->Close());
  EXPECT_EQ(s->Repository(), nullptr);
  EXPECT_TRUE(lib.exists(".quorvel.lock"));  // the lock file stays

  auto again = s->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), kServiceClosed));
  {
    std::lock_guard w(s->writeMutex());
    auto wr = s->writable();
    ASSERT_FALSE(wr);
    EXPECT_TRUE(is(wr.error(), kServiceClosed));
    EXPECT_TRUE(is(s->ensureStoreLocked().error(), kServiceClosed));
  }

  // Reopened, the library finds its store.
  auto s2 = openOK(lib.root());
  ASSERT_TRUE(s2);
  EXPECT_NE(s2->Repository(), nullptr);
  EXPECT_FALSE(s2->Foreign());
  EXPECT_TRUE(s2->Close());
}

// A commit's hash covers its tree, author, committer, times and message. With a fixed identity,
// time 0 and zone +0000, stores made at different moments get the same main commit; a clock
// reading in it would make ha and hb differ.
TEST(ServiceLifecycle, MainCommitIsTheSameInEveryStore) {
  TempLibrary a, b;
  for (auto* lib : {&a, &b}) {
    auto s = openOK(lib->root());
    ASSERT_TRUE(s);
    createStore(*s);
    ASSERT_TRUE(s->Close());
  }
  std::string ha = testing::git(a.git(), "rev-parse main");
  std::string hb = testing::git(b.git(), "rev-parse main");
  EXPECT_EQ(ha.size(), 40u) << ha;
  EXPECT_EQ(ha, hb);

  EXPECT_EQ(testing::git(a.git(), "cat-file -p main"),
            "tree " + testing::git(a.git(), "rev-parse main^{tree}") +
                "\n"
                "author Quorvel Editor <editor@quorvel.invalid> 0 +0000\n"
                "committer Quorvel Editor <editor@quorvel.invalid> 0 +0000\n"
                "\n"
                "Инициализация хранилища версий");
  std::string blob = testing::git(a.git(), "rev-parse main:.gitattributes");
  EXPECT_EQ(testing::git(a.git(), "cat-file -p main^{tree}"), "100644 blob " + blob + "\t.gitattributes");
  EXPECT_EQ(testing::git(a.git(), "cat-file -p main:.gitattributes"), "* -text");
  // The text above has 7 characters; the eighth byte is the final newline, which the git helper
  // does not return.
  EXPECT_EQ(testing::git(a.git(), "cat-file -s main:.gitattributes"), "8");
  int status = -1;
  std::string fsck = testing::git(a.git(), "fsck --strict", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(testing::git(a.git(), "rev-parse --is-bare-repository"), "true");
}

// The lock must also hold within one process. A plain fcntl record lock would not do: it never
// conflicts inside its process, and closing any descriptor of the file drops it. Hence the third
// attempt after the refused one, with a trailing slash to vary the spelling of the root.
TEST(ServiceLifecycle, SecondOpenInThisProcessIsRefused) {
  TempLibrary lib;
  auto first = openOK(lib.root());
  ASSERT_TRUE(first);
  auto second = Service::Open(lib.root());
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), kAlreadyOpen));
  EXPECT_EQ(second.error().message(), "the library is already open in another instance");
  // The refused open closed its own descriptor of the lock file; the first
  // service must still hold the lock.
  auto third = Service::Open(lib.root() + "/");
  ASSERT_FALSE(third);
  EXPECT_TRUE(is(third.error(), kAlreadyOpen));

  ASSERT_TRUE(first->Close());
  auto after = openOK(lib.root());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Close());
}

// The child opens the library after the fork, so the lock is its own, then reports through the
// pipe and sleeps with the service open. SIGKILL ends it without Close or destructors, leaving the
// release to the kernel.
TEST(ServiceLifecycle, OpenInAnotherProcessIsRefusedUntilItEnds) {
  TempLibrary lib;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto s = Service::Open(lib.root());
    char ok = s ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Waits until the child's Open is over. As the parent has closed its own write end, a child that
  // dies early gives end of file and 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  if (ok != '1') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_EQ(ok, '1');

  // The result is judged only after the child is killed and reaped, so a failing check leaves no
  // process behind.
  auto refused = Service::Open(lib.root());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kAlreadyOpen));

  // The kernel dropped the dead process's lock.
  auto s = openOK(lib.root());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Close());
}

TEST(ServiceLifecycle, ForeignStoreIsReadOnly) {
  TempLibrary lib;
  int status = -1;
  testing::runCommand("git init -q --bare " + testing::shellQuote(lib.git()), &status);
  ASSERT_EQ(status, 0);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(lib.git())) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto before = listing();

  auto s = openOK(lib.root());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Foreign());
  EXPECT_EQ(s->Repository(), nullptr);
  {
    std::lock_guard w(s->writeMutex());
    auto wr = s->writable();
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().message(), "the .git directory was not created by this app");
  }
  auto ens = EnsureRepository(lib.root());
  ASSERT_FALSE(ens);
  EXPECT_TRUE(is(ens.error(), kForeignStore));
  EXPECT_TRUE(s->RecoverPending());
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(lib.exists(".git/quorvel-repo.json"));
}

TEST(ServiceLifecycle, GitThatIsNotAFolder) {
  TempLibrary lib;
  lib.write(".git", "gitdir: /somewhere/else\n");
  auto s = openOK(lib.root());  // browsable, but never written
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Foreign());
  auto ens = EnsureRepository(lib.root());
  ASSERT_FALSE(ens);
  EXPECT_EQ(ens.error().message(), ".git is not a directory");
  EXPECT_EQ(lib.read(".git"), "gitdir: /somewhere/else\n");
  EXPECT_TRUE(s->Close());
}

TEST(ServiceLifecycle, StoreCreatedMeanwhileWins) {
  // A store of this app that appeared after the service opened is accepted
  // as it is, not replaced.
  TempLibrary lib, other;
  auto s = openOK(lib.root());
  ASSERT_TRUE(s);
  // The store appears after the service has opened without one. The sentinel written next lies
  // inside .git, so a store built anew in its place would lose it.
  ASSERT_TRUE(EnsureRepository(lib.root()));
  lib.write(".git/sentinel", "mine");
  createStore(*s);
  EXPECT_EQ(lib.read(".git/sentinel"), "mine");
  EXPECT_NE(s->Repository(), nullptr);
  EXPECT_TRUE(s->Close());
}

TEST(ServiceSweeps, LeftoversOfInterruptedWorkAreRemovedAtOpen) {
  TempLibrary lib;
  // A store interrupted while being built, and one holding something else.
  std::filesystem::create_directories(lib.path(".quorvel-init-abc123/.git/objects"));
  std::filesystem::create_directories(lib.path(".quorvel-init-empty"));
  lib.write(".quorvel-init-keep/.git/HEAD", "x");
  lib.write(".quorvel-init-keep/notes.txt", "user data");
  // Temporary files of atomic writes.
  lib.write(".quorvel-tmp-1", "x");
  lib.write("Book/.quorvel-tmp-2", "x");
  lib.write("Book/Deep/.quorvel-tmp-3", "x");
  // The store is made before files are put into .git, because a .git without the app's record
  // counts as foreign.
  ASSERT_TRUE(EnsureRepository(lib.root()));
  lib.write(".git/.quorvel-tmp-4", "x");
  // Places the sweep must not enter or touch.
  lib.write(".git/objects/.quorvel-tmp-5", "x");
  // The sweep covers the top of .git but not its objects, and enters neither a nested .git nor
  // other folders named .quorvel-*. Number 9 lacks the leading dot, and a folder stays even with
  // the right prefix.
  lib.write(".quorvel-init-keep/.quorvel-tmp-6", "x");
  lib.write("Book/.quorvel-other/.quorvel-tmp-7", "x");
  lib.write("Book/.git/.quorvel-tmp-8", "x");
  lib.write("Book/quorvel-tmp-9", "x");
  std::filesystem::create_directories(lib.path("Book/.quorvel-tmp-dir"));
  std::filesystem::create_symlink(lib.path("Book"), lib.path("Link"));

  // Server-history previews left in the temporary folder by an earlier run
  // of this library, and one of another library.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // A preview folder's name carries the first four bytes of the root path's SHA-256, two hex
  // digits each: 8 characters, and the ending zero makes the 9 of h8.
  SHA256(reinterpret_cast<const unsigned char*>(lib.root().data()), lib.root().size(), digest);
  char h8[9];
  std::snprintf(h8, sizeof h8, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  std::string tmp = std::filesystem::temp_directory_path().string();
  // The other library's name contains h8 too, but after eight digits of its own, so a sweep
  // matching h8 anywhere in the name would take it.
  std::string mine = tmp + "/quorvel-preview-" + h8 + "-1", theirs = tmp + "/quorvel-preview-00000000-" + h8;
  std::filesystem::create_directories(mine + "/sub");
  std::filesystem::create_directories(theirs);

  auto s = openOK(lib.root());
  ASSERT_TRUE(s);
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(theirs));
  std::filesystem::remove_all(theirs);
  for (const char* gone : {".quorvel-init-abc123", ".quorvel-init-empty", ".quorvel-tmp-1", "Book/.quorvel-tmp-2",
                           "Book/Deep/.quorvel-tmp-3", ".git/.quorvel-tmp-4"})
    EXPECT_FALSE(lib.exists(gone)) << gone;
  for (const char* kept : {".quorvel-init-keep/notes.txt", ".git/objects/.quorvel-tmp-5",
                           ".quorvel-init-keep/.quorvel-tmp-6", "Book/.quorvel-other/.quorvel-tmp-7",
                           "Book/.git/.quorvel-tmp-8", "Book/quorvel-tmp-9", "Book/.quorvel-tmp-dir", "Link"})
    EXPECT_TRUE(lib.exists(kept)) << kept;
  EXPECT_TRUE(s->Close());
}

// What the repository library and our fetches leave when killed: lock files
// go at once (the library lock says no writer of ours is at work), object
// files only once an hour old (a writer may still be at work on a young one).
TEST(ServiceSweeps, LeftoversOfKilledWritersInTheStoreGoAtOpen) {
  TempLibrary lib;
  ASSERT_TRUE(EnsureRepository(lib.root()));
  const std::string pack = "objects/pack/pack-" + std::string(40, 'a');
  const std::string young = "objects/pack/pack-" + std::string(40, 'b');
  const std::string kept = "objects/pack/pack-" + std::string(40, 'c');
  struct Planted {
    std::string path;
    int ageSeconds;
    bool gone;
  };
  // The ages lie well on either side of the hour: 7200 seconds and 60. A finished pack name is no
  // protection by itself: the old .pack without an index goes, while a .keep file beside it holds
  // the other. The branch file and tmp_other are just as old but stay.
  const std::vector<Planted> table = {
      {"refs/heads/quorvel/book-1a2b.lock", 0, true},
      {"refs/remotes/shelf/quorvel/book-1a2b.lock", 0, true},
      {"packed-refs.lock", 0, true},
      {"config.lock", 0, true},
      {"index.lock", 0, true},
      {"objects/tmp_object_git2_Xa1b2c", 2 * 3600, true},
      {"objects/tmp_object_git2_Yd3e4f", 60, false},
      {"objects/ab/tmp_quorvel_0011", 2 * 3600, true},
      {"objects/pack/tmp_quorvel_pack_0a0b", 2 * 3600, true},
      {"objects/pack/tmp_quorvel_idx_0c0d", 2 * 3600, true},
      {"objects/pack/tmp_quorvel_pack_0e0f", 60, false},
      {"objects/pack/pack_git2_Zz9y8x", 2 * 3600, true},
      {pack + ".pack", 2 * 3600, true},
      {young + ".pack", 60, false},
      {kept + ".pack", 2 * 3600, false},
      {kept + ".keep", 2 * 3600, false},
      {"refs/heads/quorvel/book-1a2b", 2 * 3600, false},
      {"objects/pack/tmp_other", 2 * 3600, false},
  };
  for (const auto& p : table) {
    lib.write(".git/" + p.path, "left by a killed writer");
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= p.ageSeconds;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, lib.path(".git/" + p.path).c_str(), t, 0), 0);
  }
  auto s = openOK(lib.root());
  ASSERT_TRUE(s);
  for (const auto& p : table) EXPECT_EQ(lib.exists(".git/" + p.path), !p.gone) << p.path;
  EXPECT_TRUE(s->Close());

  // A store of another program may be at work in other hands: left alone.
  TempLibrary foreign;
  foreign.write(".git/HEAD", "ref: refs/heads/main\n");
  // This lock is as fresh as the ones removed above; what spares it is that the store lacks the
  // app's record.
  foreign.write(".git/refs/heads/main.lock", "x");
  auto f = openOK(foreign.root());
  ASSERT_TRUE(f);
  EXPECT_TRUE(foreign.exists(".git/refs/heads/main.lock"));
  EXPECT_TRUE(f->Close());
}

TEST(ServiceSweeps, InterruptedInitFolderIsSweptBeforeCreation) {
  TempLibrary lib;
  auto s = openOK(lib.root());
  ASSERT_TRUE(s);
  // A process killed while building a store after this one opened.
  std::filesystem::create_directories(lib.path(".quorvel-init-dead/.git/refs"));
  // The sweep at Open has already run, so the folder can only go through one made when the store
  // is created.
  createStore(*s);
  EXPECT_FALSE(lib.exists(".quorvel-init-dead"));
  EXPECT_TRUE(s->Close());
}

// Both states share one exclusion, and neither can be entered twice. No guard object ends them:
// each successful begin needs its end call, or later attempts keep getting kLibraryBusy.
TEST(ServiceBusyFlags, SwitchAndMaintenanceExcludeEachOther) {
  TempLibrary lib;
  auto s = openOK(lib.root());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->BeginSwitch());
  EXPECT_TRUE(is(s->BeginSwitch().error(), kLibraryBusy));
  EXPECT_EQ(s->beginMaintenance().error().message(), "the library is busy with maintenance or a switch");
  s->EndSwitch();
  ASSERT_TRUE(s->beginMaintenance());
  EXPECT_TRUE(is(s->BeginSwitch().error(), kLibraryBusy));
  EXPECT_TRUE(is(s->beginMaintenance().error(), kLibraryBusy));
  s->endMaintenance();
  EXPECT_TRUE(s->BeginSwitch());
  s->EndSwitch();
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace quorvel::versions
