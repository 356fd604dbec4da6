/*
 * Runs the library's atomic write, rename and move functions against real temporary folders and
 * checks what is left on disk after success, refusal and a killed writer. One fixture supplies a
 * fresh folder under /tmp, and a derived one adds a second folder under /dev/shm so that a move
 * has to cross file systems. Tests prepare files with plain helpers that bypass the functions
 * under test, then compare contents, mode bits and sorted folder listings. The listings matter as
 * much as the contents, because a stray temporary file shows up only there.
 */
#include "internal/library/atomic.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "core/files.h"
#include "internal/library/paths.h"

namespace quorvel::library {
namespace {

namespace fs = std::filesystem;

std::string atomicMakeDir(const std::string& parent) {
  std::string tmpl = parent + "/quorvel-atomic-XXXXXX";
  // mkdtemp replaces the X characters inside tmpl itself, so the string returned below is the real
  // folder name. An empty string reports failure, and callers must test for it.
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

std::string atomicRead(const std::string& path) {
  auto r = readFile(path);
  // The failure becomes text, so a comparison on an unreadable file fails with the reason instead
  // of dereferencing an empty result.
  return r ? *r : "<unreadable: " + r.error().message() + ">";
}

void atomicPut(const std::string& path, const std::string& text) {
  // The unnamed stream is closed at the end of this statement, so the text has left its buffer
  // before the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

mode_t atomicMode(const std::string& path) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> atomicNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets tests compare with literal lists.
  std::sort(out.begin(), out.end());
  return out;
}

class AtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = atomicMakeDir("/tmp");
    // A fatal failure here keeps the test body from running, so no test builds paths such as
    // "/doc.html" from an empty dir.
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(AtomicTest, ContentAndPermissions) {
  // With this mask a plain create with 0644 ends up as 0600, so new.html reaches 0644 only if the
  // mode is set independently of the mask.
  const mode_t oldMask = ::umask(077);  // a narrow umask must not narrow new files
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    mode_t beforeMode;
    std::string content;
    mode_t wantMode;
  } cases[] = {
      {"new.html", nullptr, 0, "<p>new</p>", 0644},
      {"private.html", "old", 0600, "<p>changed</p>", 0600},
      {"script.sh", "old", 0755, "echo", 0755},
      {"empty.html", "something", 0640, "", 0640},
  };
  for (const auto& c : cases) {
    std::string target = dir + "/" + c.name;
    if (c.before) {
      // The mask limits this create to 0600 at most; the chmod that follows is what produces 0755
      // and 0640, as chmod ignores the umask.
      atomicPut(target, c.before);
      ::chmod(target.c_str(), c.beforeMode);
    }
    auto r = WriteAtomic(target, c.content);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(atomicRead(target), c.content) << c.name;
    EXPECT_EQ(atomicMode(target), c.wantMode) << c.name;
  }
  ::umask(oldMask);
  // Exactly the four targets: no temporary file outlives a successful write.
  EXPECT_EQ(atomicNames(dir),
            (std::vector<std::string>{"empty.html", "new.html", "private.html", "script.sh"}));
}

TEST_F(AtomicTest, MissingFolderCreatesNothing) {
  auto r = WriteAtomic(dir + "/no/such/doc.html", "x");
  ASSERT_FALSE(r.has_value());
  // Covers both the missing parent "no" and a temporary file dropped in the nearest existing
  // folder.
  EXPECT_TRUE(atomicNames(dir).empty());
}

TEST_F(AtomicTest, RenameRefusedRetriesThenLeavesTargetAlone) {
  // A folder in place of the target: every rename attempt fails.
  std::string target = dir + "/doc.html";
  // The inner folder makes the target non-empty, so its survival shows that nothing was cleared
  // away to make room for the file.
  fs::create_directories(target + "/inner");
  auto start = std::chrono::steady_clock::now();
  auto r = WriteAtomic(target, "new");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // The pauses add up to 300 ms; the bound leaves 10 ms of slack.
  EXPECT_GE(took, std::chrono::milliseconds(290));  // 20+40+60+80+100 ms of pauses
  EXPECT_TRUE(fs::is_directory(target + "/inner"));
  // The temporary file must be gone too once the last attempt has failed.
  EXPECT_EQ(atomicNames(dir), std::vector<std::string>{"doc.html"});
}

// A writer killed at random moments: the document always holds the old or
// the new content, and whatever is left behind is an internal name that no
// library path can reach, so it is never taken for a document.
TEST_F(AtomicTest, KilledWriterLeavesOldOrNew) {
  const std::string target = dir + "/doc.html";
  // Letters and lengths both differ, so a partial write equals neither string. Overwriting a in
  // place with b, for example, would leave 200000 b followed by 100000 a.
  const std::string a(300000, 'a'), b(200000, 'b');
  // A whole document must exist before the first fork, since a child may be killed before it
  // completes any write.
  ASSERT_TRUE(WriteAtomic(target, a).has_value());
  // The fixed seed repeats the same series of delays, from 0 to 19999 microseconds; where the kill
  // lands in a write still varies.
  std::mt19937 rng(7);
  const std::regex tempName(R"(\.quorvel-tmp-[0-9]+)");
  for (int round = 0; round < 60; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        // The child must not return into the test framework. _exit also skips exit handlers and
        // stream flushing, which belong to the parent.
        if (!WriteAtomic(target, b) || !WriteAtomic(target, a)) ::_exit(1);
      }
    }
    ::usleep(static_cast<useconds_t>(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // True only for death by signal, so a child that left through _exit(1) is caught here. The
    // child has been reaped by now, and nothing writes during the checks below.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed before it was killed";

    std::string got = atomicRead(target);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes of mixed content";
    for (const auto& name : atomicNames(dir)) {
      if (name == "doc.html") continue;
      EXPECT_TRUE(std::regex_match(name, tempName)) << name;
      EXPECT_TRUE(IsReserved(name)) << name;
      auto resolved = ResolveLibraryPath(dir, name);
      ASSERT_FALSE(resolved.has_value()) << name;
      EXPECT_TRUE(is(resolved.error(), kPathRefused));
    }
  }
  // Leftovers do not disturb later writes.
  ASSERT_TRUE(WriteAtomic(target, "after").has_value());
  EXPECT_EQ(atomicRead(target), "after");
  // One is taken off for doc.html. The count depends on timing, so it is recorded rather than
  // checked.
  RecordProperty("leftovers", static_cast<int>(atomicNames(dir).size()) - 1);
}

// POSIX rename() lets a folder replace an empty folder, yet the fifth case expects a refusal, so a
// bare rename would not pass this table.
TEST_F(AtomicTest, RenameInLibraryNeverReplacesFolders) {
  struct Case {
    const char* what;
    bool sourceIsDir;
    int target;  // 0 nothing, 1 file, 2 empty folder
    bool ok;
  } cases[] = {
      {"file to new name", false, 0, true},
      {"file over file", false, 1, true},
      {"file over empty folder", false, 2, false},
      {"folder to new name", true, 0, true},
      {"folder over empty folder", true, 2, false},
      {"folder over file", true, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbered pairs keep the cases apart: what a refused rename leaves in src2 and dst2 cannot
    // affect src3 and dst3.
    std::string s = dir + "/src" + std::to_string(n), t = dir + "/dst" + std::to_string(n);
    ++n;
    if (c.sourceIsDir) {
      fs::create_directories(s);
      atomicPut(s + "/f", "source");
    } else {
      atomicPut(s, "source");
    }
    if (c.target == 1) atomicPut(t, "target");
    if (c.target == 2) fs::create_directories(t);
    auto r = renameInLibrary(s, t);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_FALSE(fs::exists(s)) << c.what;
      EXPECT_EQ(atomicRead(c.sourceIsDir ? t + "/f" : t), "source") << c.what;
    } else {
      EXPECT_EQ(atomicRead(c.sourceIsDir ? s + "/f" : s), "source") << c.what;
      if (c.target == 1) {
        EXPECT_EQ(atomicRead(t), "target") << c.what;
      } else if (c.target == 2) {
        // Holds only if the folder still exists and the source was not moved inside it.
        EXPECT_TRUE(fs::is_empty(t)) << c.what;
      }
    }
  }
}

TEST_F(AtomicTest, MoveMissingSourceCreatesNothing) {
  auto r = moveFile(dir + "/none", dir + "/target");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), kNotExist));
  EXPECT_FALSE(fs::exists(dir + "/target"));
}

TEST_F(AtomicTest, MoveFolderIntoExistingFolderIsRefusedNotMerged) {
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/b");
  // Both folders contain an x, so a merge would show up as "from a" in b/x.
  atomicPut(dir + "/a/x", "from a");
  atomicPut(dir + "/b/x", "kept");
  ASSERT_FALSE(moveFile(dir + "/a", dir + "/b").has_value());
  EXPECT_EQ(atomicRead(dir + "/a/x"), "from a");
  EXPECT_EQ(atomicRead(dir + "/b/x"), "kept");
}

// The library and the target on different file systems: the rename fails
// with EXDEV and the move copies, then removes the source.
class AtomicCrossDeviceTest : public AtomicTest {
 protected:
  void SetUp() override {
    AtomicTest::SetUp();
    other = atomicMakeDir("/dev/shm");
    struct stat a {}, b {};
    // The order matters: st_dev is compared only after both stat calls have returned 0. Equal
    // device numbers would mean that a plain rename works and the copy path goes untested.
    if (other.empty() || ::stat(dir.c_str(), &a) || ::stat(other.c_str(), &b) || a.st_dev == b.st_dev)
      GTEST_SKIP() << "no second file system at /dev/shm";
  }
  void TearDown() override {
    // TearDown also runs after a skip, when other may be empty.
    if (!other.empty()) fs::remove_all(other);
    AtomicTest::TearDown();
  }
  std::string other;
};

TEST_F(AtomicCrossDeviceTest, FolderMoveCopiesThenRemoves) {
  const std::string src = dir + "/Book";
  fs::create_directories(src + "/.ch1.html/img");
  atomicPut(src + "/ch1.html", "chapter");
  // The explicit length 6 keeps the zero byte and what follows it; without it the string would end
  // after four bytes.
  atomicPut(src + "/.ch1.html/img/p.png", std::string("\x89PNG\0\1", 6));
  ::chmod((src + "/.ch1.html").c_str(), 0700);
  fs::create_symlink("/etc/hostname", src + "/link");
  const std::string dst = other + "/Book";
  auto r = moveFile(src, dst);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(atomicRead(dst + "/ch1.html"), "chapter");
  EXPECT_EQ(atomicRead(dst + "/.ch1.html/img/p.png"), std::string("\x89PNG\0\1", 6));
  // 0700 is narrower than the usual default for new folders, so it shows that the mode was copied.
  EXPECT_EQ(atomicMode(dst + "/.ch1.html") & 0777, 0700u);
  // The link is carried as a link, not replaced by what it points at.
  ASSERT_TRUE(fs::is_symlink(dst + "/link"));
  EXPECT_EQ(fs::read_symlink(dst + "/link"), "/etc/hostname");

  // A single file goes the same way.
  atomicPut(dir + "/note.txt", "note");
  ASSERT_TRUE(moveFile(dir + "/note.txt", other + "/note.txt").has_value());
  EXPECT_FALSE(fs::exists(dir + "/note.txt"));
  EXPECT_EQ(atomicRead(other + "/note.txt"), "note");
}

TEST_F(AtomicCrossDeviceTest, FailedCopyKeepsSource) {
  const std::string src = dir + "/Book";
  fs::create_directories(src);
  atomicPut(src + "/a.html", "a");
  ASSERT_EQ(::mkfifo((src + "/b-pipe").c_str(), 0644), 0);  // cannot be copied
  atomicPut(src + "/c.html", "c");
  auto r = moveFile(src, other + "/Book");
  ASSERT_FALSE(r.has_value());
  // The complete listing shows that source entries are not removed one by one as they are copied.
  EXPECT_EQ(atomicNames(src), (std::vector<std::string>{"a.html", "b-pipe", "c.html"}));
  EXPECT_EQ(atomicRead(src + "/c.html"), "c");
}

}  // namespace
}  // namespace quorvel::library
