// A restore or a discard against the disk it writes to: it leaves alone
// the files that already hold the version's bytes, and another program that
// saves into the book while the files are being put in place never loses
// its bytes (they stay on disk or go into a version). The other program's
// writes run at a named step of the operation, through the crash point hook,
// so the race is the same on every run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/versions/store/crashpoint.h"
#include "tests/internal/versions/restore_fixture.h"

namespace quorvel::versions {
namespace {

using testing::Files;
using testing::RestoreLibrary;
using testing::TempLibrary;

// The other program: what it does when the operation reaches `step` (the
// first time only).
struct OtherProgram {
  static inline std::string step;
  static inline std::function<void()> act;
  static void hook(std::string_view at) {
    if (at != step || !act) return;
    auto run = std::move(act);
    act = nullptr;
    run();
  }
  OtherProgram(std::string at, std::function<void()> what) {
    step = std::move(at);
    act = std::move(what);
    setCrashHook(&OtherProgram::hook);
  }
  ~OtherProgram() {
    setCrashHook(nullptr);
    act = nullptr;
  }
};

// A file held open through a shared mapping, as an editor that maps its
// file does: a write into it moves no time stamp the stat cache could see.
class SharedMapping {
 public:
  explicit SharedMapping(const std::string& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << file;
    struct stat st {};
    EXPECT_EQ(::fstat(fd_, &st), 0);
    size_ = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(p, MAP_FAILED);
    data_ = static_cast<char*>(p);
  }
  ~SharedMapping() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
    ::close(fd_);
  }
  // Same length as the file: a mapping cannot grow it.
  void write(const std::string& text) {
    ASSERT_EQ(text.size(), size_);
    std::memcpy(data_, text.data(), size_);
  }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  char* data_ = static_cast<char*>(MAP_FAILED);
};

// Whether some version on the book's branch holds `text` as `rel` (relative
// to the book).
bool inSomeVersion(const RestoreLibrary& lib, const std::string& rel, const std::string& text) {
  std::istringstream commits(testing::git(lib.git(), "rev-list " + lib.ref()));
  for (std::string c; commits >> c;) {
    int st = 0;
    auto got = testing::git(lib.git(), "cat-file blob " + c + ":" + rel, &st);
    if (st == 0 && got == text) return true;
  }
  return false;
}

uint64_t inodeOf(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_ino;
}

TEST(RestoreOverTheDisk, FilesThatHoldTheVersionsBytesKeepTheirInodes) {
  struct Case {
    std::string name;
    bool discard;
  };
  for (const Case& c : {Case{"restore", false}, Case{"discard", true}}) {
    SCOPED_TRACE(c.name);
    TempLibrary tmp;
    RestoreLibrary lib(tmp.root());
    lib.open();
    Files book;
    for (int i = 0; i < 300; ++i)
      book["book/ch" + std::to_string(i / 30) + "/" + std::to_string(i) + ".md"] = "chapter " + std::to_string(i);
    lib.setFiles(book);
    const std::string first = lib.save();
    lib.write("book/ch3/99.md", "edited");
    if (!c.discard) lib.save();
    std::map<std::string, uint64_t> before;
    for (const auto& [rel, text] : book) before[rel] = inodeOf(lib.root + "/" + rel);

    auto st = c.discard ? lib.svc->Discard("book").second : lib.svc->Restore("book", first).second;
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(lib.files(), book);
    for (const auto& [rel, ino] : before)
      if (rel != "book/ch3/99.md") EXPECT_EQ(inodeOf(lib.root + "/" + rel), ino) << rel << " was written again";
    EXPECT_NE(inodeOf(lib.root + "/book/ch3/99.md"), before["book/ch3/99.md"]);
  }
}

// Another program writes into the book at a step of the operation: through
// a shared mapping into a file the operation replaces, with an ordinary
// write into a file it deletes or keeps, and a new file it deletes. None of
// those bytes is lost.
TEST(RestoreOverTheDisk, AnotherProgramsSaveDuringTheWriteIsKept) {
  enum class Op { restore, discard, restoreFile };
  struct Write {
    std::string rel, text;
    bool mapped = false;  // through a shared mapping (same length as before)
  };
  struct Case {
    std::string name;
    Op op;
    std::string step;
    std::vector<Write> writes;
  };
  const Write mapped{"book/a.md", "UNSAVED", true};
  const Write written{"book/c.md", "other program"};
  const Write created{"book/n.md", "new by other"};
  const Case table[] = {
      {"restore, before the first file", Op::restore, "restore.journal", {mapped, written, created}},
      {"discard, before the first file", Op::discard, "restore.journal", {mapped, written, created}},
      {"restore, after the first file", Op::restore, "tree.wrote", {written, created}},
      {"single-file restore", Op::restoreFile, "restore-file.journal", {mapped}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    TempLibrary tmp;
    RestoreLibrary lib(tmp.root());
    lib.open();
    lib.twoVersions();
    lib.write("book/a.md", "unsaved");  // the writer's own unsaved edit
    SharedMapping mapping(lib.root + "/book/a.md");
    {
      OtherProgram other(c.step, [&] {
        for (const auto& w : c.writes) {
          if (w.mapped)
            mapping.write(w.text);
          else
            lib.write(w.rel, w.text);
        }
      });
      Status st;
      if (c.op == Op::restore)
        st = lib.svc->Restore("book", lib.v1).second;
      else if (c.op == Op::discard)
        st = lib.svc->Discard("book").second;
      else
        st = lib.svc->RestoreFile("book", "book/a.md", lib.v1).second;
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_FALSE(OtherProgram::act) << "the step was not reached";
    }
    const Files disk = lib.files();
    for (const auto& w : c.writes) {
      auto it = disk.find(w.rel);
      const bool onDisk = it != disk.end() && it->second == w.text;
      EXPECT_TRUE(onDisk || inSomeVersion(lib, w.rel.substr(5), w.text)) << w.rel << " lost " << w.text;
    }
    // The writer's own edit was in the first safety version.
    EXPECT_TRUE(inSomeVersion(lib, "a.md", "unsaved"));
    EXPECT_FALSE(lib.journalLeft());
    EXPECT_EQ(quorvel::testing::gitFsckProblems(lib.git()), "");
  }
}

}  // namespace
}  // namespace quorvel::versions
