// A version never leaves out a change, and a restore or a discard never
// throws away text that no version holds, whatever a change of a file kept
// of its status. Each case changes a book so that size and modification time
// stay what the stat cache recorded, then checks the change status, the next
// version, a restore to an older version, a discard and a restore to the
// newest version against `git hash-object` of the disk.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/versions/restore_fixture.h"

namespace quorvel::versions {
namespace {

using testing::runCommand;
using testing::shellQuote;
using Files = std::map<std::string, std::string>;  // path inside the book -> blob hash, as git makes it

// The restore tests' library with its book "book", and what git makes of
// the book on disk and in a version.
struct Library : testing::RestoreLibrary {
  std::string older, newest;  // two versions of the book with other contents

  explicit Library(const std::string& r) : RestoreLibrary(r) { std::filesystem::create_directories(r); }
  std::string path(const std::string& rel) const { return root + "/book/" + rel; }
  void put(const std::string& rel, const std::string& text) const { write("book/" + rel, text); }
  void setMtime(const std::string& rel, time_t sec) const {
    const timespec t[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, path(rel).c_str(), t, 0);
  }
  Files disk() const {
    Files out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/book")) {
      if (!e.is_regular_file()) continue;
      auto h = runCommand("git hash-object " + shellQuote(e.path().string()));
      if (!h.empty() && h.back() == '\n') h.pop_back();
      out[std::filesystem::relative(e.path(), root + "/book").string()] = h;
    }
    return out;
  }
  Files tree(const std::string& commit) const {
    Files out;
    std::istringstream in(testing::git(git(), "ls-tree -r " + commit));
    for (std::string line; std::getline(in, line);) {
      auto tab = line.find('\t');
      if (tab == std::string::npos || tab < 41) continue;
      out[line.substr(tab + 1)] = line.substr(tab - 40, 40);
    }
    return out;
  }
  std::set<std::string> changed() const {
    std::set<std::string> out;
    auto status = svc->ChangeStatus();
    EXPECT_TRUE(status) << status.error().message();
    if (!status) return out;
    for (const auto& p : *status)
      for (const auto& c : p.Changes) out.insert(c.Path.substr(std::string("book/").size()) + " " + c.Change);
    return out;
  }
};

// Sets `rel`'s bytes without changing its size or modification time.
void rewriteKeepingTime(Library& lib, const std::string& rel, const std::string& text) {
  struct stat st {};
  ::stat(lib.path(rel).c_str(), &st);
  lib.put(rel, text);
  const timespec t[2] = {st.st_mtim, st.st_mtim};
  ::utimensat(AT_FDCWD, lib.path(rel).c_str(), t, 0);
}

enum class Op { Version, Restore, Discard, RestoreNewest };
const std::pair<Op, const char*> kOps[] = {
    {Op::Version, "next version"},
    {Op::Restore, "restore to an older version"},
    {Op::Discard, "discard"},
    {Op::RestoreNewest, "restore to the newest version"},
};

// The change status names the changed files; then `op` keeps every byte
// of the disk: a version holds the disk, and a restore or discard first
// saves exactly the disk in its safety version.
void checkOp(Library& lib, Op op, const std::set<std::string>& changed) {
  const Files before = lib.disk();
  EXPECT_EQ(lib.changed(), changed);
  switch (op) {
    case Op::Version: {
      auto [r, st] = lib.svc->CreateVersion("book", "");
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(r.Versions.size(), 1u);
      EXPECT_EQ(lib.tree(r.Versions[0].Hash), before);
      break;
    }
    case Op::Restore:
    case Op::RestoreNewest: {
      const std::string target = op == Op::Restore ? lib.older : lib.newest;
      auto [r, st] = lib.svc->Restore("book", target);
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_FALSE(r.preRestore.empty());
      EXPECT_EQ(lib.tree(r.preRestore), before);
      EXPECT_EQ(lib.disk(), lib.tree(target));
      break;
    }
    case Op::Discard: {
      auto [r, st] = lib.svc->Discard("book");
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_FALSE(r.preDiscard.empty());
      EXPECT_EQ(lib.tree(r.preDiscard), before);
      EXPECT_EQ(lib.disk(), lib.tree(lib.newest));
      break;
    }
  }
}

// On the system's own disk: the book's files carry times of an hour ago, so
// that neither their age nor a recent change lets the cache off.
TEST(UnchangedProof, ChangesThatKeepSizeAndTimeAreSeen) {
  struct Case {
    std::string name;
    std::function<void(Library&)> change;
    std::set<std::string> changed;
    bool restart = false;  // the change is made while the program is stopped
  } cases[] = {
      {"a same-size edit with its time put back",
       [](Library& lib) { rewriteKeepingTime(lib, "a.txt", "BBBBBBBBBB"); }, {"a.txt modified"}},
      {"a same-size file of the same time renamed over a chapter",
       [](Library& lib) {
         lib.put("new.txt", "CCCCCCCCCC");
         struct stat st {};
         ::stat(lib.path("a.txt").c_str(), &st);
         lib.setMtime("new.txt", st.st_mtim.tv_sec);
         std::filesystem::rename(lib.path("new.txt"), lib.path("a.txt"));
       },
       {"a.txt modified"}},
      {"two such files swapped",
       [](Library& lib) {
         std::filesystem::rename(lib.path("a.txt"), lib.path("swap"));
         std::filesystem::rename(lib.path("b.txt"), lib.path("a.txt"));
         std::filesystem::rename(lib.path("swap"), lib.path("b.txt"));
       },
       {"a.txt modified", "b.txt modified"}},
      {"a case-only rename onto such an entry",
       [](Library& lib) {
         struct stat st {};
         ::stat(lib.path("Ch.txt").c_str(), &st);
         lib.put("ch.txt", "CHAPTER 01");
         lib.setMtime("ch.txt", st.st_mtim.tv_sec);
         std::filesystem::rename(lib.path("ch.txt"), lib.path("Ch.txt"));
       },
       {"Ch.txt modified"}},
      {"a same-size edit with its time put back while the program was stopped",
       [](Library& lib) { rewriteKeepingTime(lib, "a.txt", "BBBBBBBBBB"); }, {"a.txt modified"}, true},
  };
  for (const auto& c : cases) {
    for (const auto& [op, opName] : kOps) {
      SCOPED_TRACE(c.name + ", " + opName);
      testing::TempLibrary tmp;
      Library lib(tmp.root());
      lib.open();
      const time_t hourAgo = ::time(nullptr) - 3600;
      for (const auto& [rel, text] : Files{{"a.txt", "AAAAAAAAAA"}, {"b.txt", "bbbbbbbbbb"}, {"Ch.txt", "chapter 01"},
                                           {"c.txt", "one"}}) {
        lib.put(rel, text);
        lib.setMtime(rel, hourAgo);
      }
      testing::waitPastChange(lib.root, "book/c.txt");
      lib.older = lib.save();
      lib.put("c.txt", "two");
      lib.newest = lib.save();
      ASSERT_NE(lib.newest, "");
      ASSERT_TRUE(lib.changed().empty());
      if (c.restart) lib.close();
      c.change(lib);
      if (c.restart) lib.open();
      checkOp(lib, op, c.changed);
    }
  }
}

// An ext4 file system with 128-byte inodes, whose times are whole seconds
// (as on FAT, exFAT, network shares and many removable disks), mounted from
// an image in the test's own folder and removed afterwards.
class WholeSecondDisk {
 public:
  WholeSecondDisk() {
    if (::geteuid() != 0) {
      why_ = "mounting a file system needs root";
      return;
    }
    dir_ = tmp_.root();
    int st = 0;
    auto out = runCommand("truncate -s 256M " + shellQuote(dir_ + "/img") + " && mkfs.ext4 -q -F -I 128 " +
                              shellQuote(dir_ + "/img") + " 2>&1 && mkdir " + shellQuote(dir_ + "/mnt") +
                              " && mount -o loop " + shellQuote(dir_ + "/img") + " " + shellQuote(dir_ + "/mnt"),
                          &st);
    if (st != 0) {
      why_ = "cannot mount a loop device: " + out;
      return;
    }
    mounted_ = true;
  }
  ~WholeSecondDisk() {
    if (!mounted_) return;
    int st = 0;
    runCommand("umount " + shellQuote(dir_ + "/mnt"), &st);
    if (st != 0) runCommand("umount -l " + shellQuote(dir_ + "/mnt"));
  }
  bool ready() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string folder(const std::string& name) const { return dir_ + "/mnt/" + name; }

 private:
  testing::TempLibrary tmp_;  // removed after the unmount
  std::string dir_, why_;
  bool mounted_ = false;
};

void waitForSecondStart() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Past the tick in which the file system's clock turns too.
  if (now.tv_nsec > 100000000) std::this_thread::sleep_for(std::chrono::nanoseconds(1020000000 - now.tv_nsec));
}

// With whole-second times, a same-size edit in the same second as the read
// leaves the status the read saw: the entry of that read must not be
// trusted, however long ago it was made when the cache is asked. The edit
// comes in the second of a version and of a restore; a small file and one
// above the size that is streamed, in both.
TEST(UnchangedProof, SameSecondEditsOnWholeSecondTimes) {
  WholeSecondDisk disk;
  if (!disk.ready()) GTEST_SKIP() << disk.why();
  const std::string big(5 * 1024 * 1024, 'A');
  auto bigOf = [&](char c) { return std::string(big.size(), c); };
  struct State {
    std::string name;
    bool afterRestore;
  } states[] = {{"after a version", false}, {"after a restore", true}};
  std::vector<std::unique_ptr<Library>> libs;
  std::vector<std::pair<std::string, Op>> what;
  // All libraries first, then one wait past the seconds of their edits.
  for (const auto& s : states) {
    for (const auto& [op, opName] : kOps) {
      SCOPED_TRACE(s.name + ", " + opName);
      auto lib = std::make_unique<Library>(disk.folder("lib" + std::to_string(libs.size())));
      lib->open();
      lib->put("a.txt", "AAAAAAAAAA");
      lib->put("big.bin", big);
      const std::string first = lib->save();
      lib->put("a.txt", "ZZZZZZZZZZ");
      lib->put("big.bin", bigOf('Z'));
      const std::string second = lib->save();
      ASSERT_NE(second, "");
      // The read and the edit within one second of the files' times;
      // another try when the clock crossed into the next meanwhile, which
      // on a busy machine can take many tries.
      auto seconds = [&] {
        struct stat a {}, b {};
        ::stat(lib->path("a.txt").c_str(), &a);
        ::stat(lib->path("big.bin").c_str(), &b);
        return std::make_pair(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
      };
      for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 30);
        waitForSecondStart();
        if (s.afterRestore) {
          auto [r, st] = lib->svc->Restore("book", first);
          ASSERT_TRUE(st) << st.error().message();
          lib->older = second;
          lib->newest = r.version;
        } else {
          const char saved = static_cast<char>('K' + 2 * attempt);
          lib->put("a.txt", std::string(10, saved));
          lib->put("big.bin", bigOf(saved));
          lib->older = first;
          lib->newest = lib->save();
        }
        const auto read = seconds();
        const char edit = static_cast<char>('L' + 2 * attempt);
        lib->put("a.txt", std::string(10, edit));
        lib->put("big.bin", bigOf(edit));
        if (seconds() == read) break;
      }
      what.emplace_back(s.name + ", " + opName, op);
      libs.push_back(std::move(lib));
    }
  }
  // Long past the edits: a file's age alone would vouch for every entry now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (size_t i = 0; i < libs.size(); ++i) {
    SCOPED_TRACE(what[i].first);
    checkOp(*libs[i], what[i].second, {"a.txt modified", "big.bin modified"});
  }
  libs.clear();  // closed before the file system goes
}

}  // namespace
}  // namespace quorvel::versions
