// Sibling names, the occupied test and the writer of received versions.
#include "internal/versions/sync/sibling.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/versions/errors.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using testing::TempLibrary;

std::tm stamp() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = 17;
  t.tm_min = 45;
  t.tm_sec = 51;
  return t;
}

const std::string kServer(kSiblingFromServer);

TEST(SiblingNames, CandidatesInOrderWhateverStandsThere) {
  struct Case {
    std::string path, first, second;
  };
  const Case cases[] = {
      {"Book", "Book (с сервера 2026-12-15 17-45-51)", "Book (с сервера 2026-12-15 17-45-51) 2"},
      {"notes/a.txt", "notes/a (с сервера 2026-12-15 17-45-51).txt", "notes/a (с сервера 2026-12-15 17-45-51) 2.txt"},
      {".hidden", ".hidden (с сервера 2026-12-15 17-45-51)", ".hidden (с сервера 2026-12-15 17-45-51) 2"},
      {"Book.old", "Book (с сервера 2026-12-15 17-45-51).old", "Book (с сервера 2026-12-15 17-45-51) 2.old"},
      {"a.b/c.d.e", "a.b/c.d (с сервера 2026-12-15 17-45-51).e", "a.b/c.d (с сервера 2026-12-15 17-45-51) 2.e"},
  };
  // A file, a folder or a link (even a dangling one) at the first
  // candidate each lead to the second.
  const char* occupants[] = {"file", "folder", "link"};
  for (const char* occupant : occupants) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " with a " + occupant);
      TempLibrary lib;
      ASSERT_EQ(uniqueSiblingPath(lib.root(), c.path, kServer, stamp()), c.first);
      fs::create_directories(fs::path(lib.path(c.first)).parent_path());
      if (std::string(occupant) == "file")
        lib.write(c.first, "x");
      else if (std::string(occupant) == "folder")
        fs::create_directory(lib.path(c.first));
      else
        fs::create_symlink("/nowhere", lib.path(c.first));
      EXPECT_EQ(uniqueSiblingPath(lib.root(), c.path, kServer, stamp()), c.second);
      // Both names lead back to the path they were built from.
      EXPECT_EQ(originalNameFor(c.first), c.path);
      EXPECT_EQ(originalNameFor(c.second), c.path);
    }
  }
}

// A name that already carries the label's group gets a new stamp in its
// place, never a second group; names that merely look alike keep theirs.
TEST(SiblingNames, AMovedAsideNameGetsANewStampNotASecondGroup) {
  const std::string local(kSiblingLocal);
  struct Case {
    std::string path, label, first;
  };
  const Case cases[] = {
      {"dir/a (локальная 2026-01-02 03-04-05).txt", local, "dir/a (локальная 2026-12-15 17-45-51).txt"},
      {"dir/a (локальная 2026-01-02 03-04-05) 7.txt", local, "dir/a (локальная 2026-12-15 17-45-51).txt"},
      {"dir/a (локальная 2026-01-02 03-04-05 0a1b2c3d).txt", local, "dir/a (локальная 2026-12-15 17-45-51).txt"},
      {"Book (локальная 2026-01-02 03-04-05)", local, "Book (локальная 2026-12-15 17-45-51)"},
      // Doubled by earlier runs: every group goes.
      {"глава2 (локальная 2026-12-17 08-25-18) (локальная 2026-12-17 08-30-00).html", local,
       "глава2 (локальная 2026-12-15 17-45-51).html"},
      // Not a group this program wrote, or another label's: kept.
      {"a (локальная версия).txt", local, "a (локальная версия) (локальная 2026-12-15 17-45-51).txt"},
      {"a (локальная 2026-01-02 03-04-05) итог.txt", local,
       "a (локальная 2026-01-02 03-04-05) итог (локальная 2026-12-15 17-45-51).txt"},
      {"a (с сервера 2026-01-02 03-04-05).txt", local,
       "a (с сервера 2026-01-02 03-04-05) (локальная 2026-12-15 17-45-51).txt"},
      {"Book (локальная 2026-01-02 03-04-05)", kServer,
       "Book (локальная 2026-01-02 03-04-05) (с сервера 2026-12-15 17-45-51)"},
      // A group in a folder's name belongs to the folder.
      {"d (локальная 2026-01-02 03-04-05)/a.txt", local, "d (локальная 2026-01-02 03-04-05)/a (локальная 2026-12-15 17-45-51).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempLibrary lib;
    EXPECT_EQ(uniqueSiblingPath(lib.root(), c.path, c.label, stamp()), c.first);
  }

  // The new name never lands on anything: not on a file standing there,
  // not on the moved file itself when its stamp is this very second, not
  // on a name the caller reserved.
  TempLibrary lib;
  const std::string same = "dir/a (локальная 2026-12-15 17-45-51).txt";
  lib.write(same, "moved aside this second");
  EXPECT_EQ(uniqueSiblingPath(lib.root(), same, local, stamp()), "dir/a (локальная 2026-12-15 17-45-51) 2.txt");
  EXPECT_EQ(uniqueSiblingPath(lib.root(), "dir/a.txt", local, stamp(), {"dir/a (локальная 2026-12-15 17-45-51) 2.txt"}),
            "dir/a (локальная 2026-12-15 17-45-51) 3.txt");
}

TEST(SiblingNames, AHundredTakenGiveARandomName) {
  TempLibrary lib;
  std::string name;
  for (int i = 0; i < 100; ++i) {
    name = uniqueSiblingPath(lib.root(), "dir/a.txt", kSiblingLocal, stamp());
    lib.write(name, "taken");
  }
  EXPECT_EQ(name, "dir/a (локальная 2026-12-15 17-45-51) 100.txt");
  std::string random = uniqueSiblingPath(lib.root(), "dir/a.txt", kSiblingLocal, stamp());
  EXPECT_TRUE(std::regex_match(random, std::regex(R"(dir/a \(локальная 2026-12-15 17-45-51 [0-9a-f]{8}\)\.txt)")))
      << random;
  EXPECT_EQ(originalNameFor(random), "dir/a.txt");
}

TEST(SiblingNames, ACandidateTheRulesRefuseIsReturned) {
  TempLibrary lib;
  fs::create_directories(lib.path("real"));
  fs::create_symlink(lib.path("real"), lib.path("via"));
  // Something stands there through the link, but the path is not one the
  // library may write to; the writer refuses it later.
  lib.write("real/a (с сервера 2026-12-15 17-45-51)", "x");
  EXPECT_EQ(uniqueSiblingPath(lib.root(), "via/a", kServer, stamp()), "via/a (с сервера 2026-12-15 17-45-51)");
}

TEST(SiblingNames, MappingBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"dir/a (локальная 2026-12-15 17-45-51).txt", "dir/a.txt"},
      {"dir/a (локальная 2026-12-15 17-45-51) 2.txt", "dir/a.txt"},
      {"dir/a (локальная 2026-12-15 17-45-51 0a1b2c3d).txt", "dir/a.txt"},
      {"Book (с сервера 2026-12-15 17-45-51)", "Book"},
      {"Book (с сервера 2026-12-15 17-45-51) 12", "Book"},
      {"plain/name.txt", "plain/name.txt"},
      {"a (other 2026).txt", "a (other 2026).txt"},
      // A moved-aside file inside a server's copy: the inner label counts.
      {"Book (с сервера 2026-12-15 17-45-51)/a (локальная 2026-12-15 17-45-52).md",
       "Book (с сервера 2026-12-15 17-45-51)/a.md"},
      // A number not followed by the extension's dot stays.
      {"a (локальная 2026-12-15 17-45-51) 2x.txt", "a 2x.txt"},
      // No closing parenthesis: the name is cut at the group.
      {"a (локальная 2026-12-15", "a"},
  };
  for (const auto& [sibling, original] : cases) EXPECT_EQ(originalNameFor(sibling), original) << sibling;
}

TEST(SiblingOccupied, WhatCountsAsTaken) {
  TempLibrary lib;
  fs::create_directories(lib.path("empty"));
  fs::create_directories(lib.path("nested/inner"));
  lib.write("file.md", "x");
  lib.write("book/a.md", "x");
  fs::create_symlink("/nowhere", lib.path("dangling"));
  fs::create_symlink(lib.path("empty"), lib.path("dirlink"));
  ::mkfifo(lib.path("fifo").c_str(), 0600);
  const std::pair<std::string, bool> cases[] = {
      {"missing", false},      {"missing/deeper", false}, {"empty", false},   {"nested", true},
      {"nested/inner", false}, {"file.md", true},         {"file.md/x", false}, {"book", true},
      {"dangling", true},      {"dirlink", true},         {"fifo", true},     {"../outside", false},
      {".git/config", false},  {"a/./b", false},          {"", false},        {"dirlink/x", false},
  };
  for (const auto& [path, taken] : cases) {
    auto r = pathOccupied(lib.root(), path);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(*r, taken) << path;
  }
}

struct ReceivedTree : ::testing::Test {
  // The library is a folder inside a folder of the test's own, so that a
  // write above the library can be seen.
  TempLibrary outer;
  struct Lib {
    std::string dir;
    const std::string& root() const { return dir; }
    std::string path(const std::string& rel) const { return dir + "/" + rel; }
    bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(path(rel))); }
    std::string read(const std::string& rel) const {
      std::ifstream in(path(rel), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
  } lib{outer.path("lib")};
  std::shared_ptr<Service> svc;
  Hash one, two;

  void SetUp() override {
    fs::create_directories(lib.root());
    ASSERT_TRUE(EnsureRepository(lib.root()));
    auto s = Service::Open(lib.root());
    ASSERT_TRUE(s) << s.error().message();
    svc = *s;
    auto repo = svc->Repository();
    ASSERT_TRUE(repo);
    one = *writeBlob(*repo, "one");
    two = *writeBlob(*repo, "two");
  }
  void TearDown() override {
    if (svc) (void)svc->Close();
  }
  std::map<std::string, std::string> files() const { return quorvel::testing::fileTree(lib.root()); }
};

TEST_F(ReceivedTree, WritesAFolderOrOneFile) {
  ASSERT_TRUE(svc->applyReceivedTree("Book (s)", "dir", {{"a.md", one}, {"sub/deep/b.md", two}}));
  ASSERT_TRUE(svc->applyReceivedTree("notes/c (s).md", "file", {{"whatever-name.md", two}}));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"Book (s)/a.md", "one"}, {"Book (s)/sub/deep/b.md", "two"}, {"notes/c (s).md", "two"}}));

  // A file version with no entry writes nothing and is no failure; one
  // with several is refused before anything is written.
  ASSERT_TRUE(svc->applyReceivedTree("other/none.md", "file", {}));
  EXPECT_FALSE(lib.exists("other/none.md"));
  auto many = svc->applyReceivedTree("many.md", "file", {{"a", one}, {"b", two}});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "a file version holds one entry, not 2");
  EXPECT_FALSE(lib.exists("many.md"));

  // A folder version over a file is a shape conflict.
  auto shape = svc->applyReceivedTree("notes/c (s).md", "dir", {{"a.md", one}});
  ASSERT_FALSE(shape);
  EXPECT_TRUE(is(shape.error(), kNewerElsewhere));
  EXPECT_EQ(lib.read("notes/c (s).md"), "two");
}

// Names in a tree from a server are outside input: one bad name refuses the
// whole tree before the first file is written, and nothing lands outside the
// target or in the store.
TEST_F(ReceivedTree, HostileNamesWriteNothing) {
  const std::string config = lib.read(".git/config");
  const auto before = files();
  const std::string bad[] = {"../x",   ".git/config", ".GIT/config", "a/../../x",      "/etc/x",
                             "a/./b",  "",            "sub/.git/hooks/post-checkout", "a\\..\\x",
                             ".quorvel-tmp-1"};
  for (const std::string& key : bad) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(svc->applyReceivedTree("Book (s)", "dir", {{"a.md", one}, {key, two}}));
    EXPECT_FALSE(svc->applyReceivedTree("Book (s).md", "file", {{key, two}}));
    EXPECT_EQ(files(), before);
    EXPECT_EQ(lib.read(".git/config"), config);
    EXPECT_FALSE(outer.exists("x"));
  }

  // A link the user made inside the target is never written through.
  fs::create_directories(lib.path("real"));
  fs::create_directories(lib.path("Book (s)"));
  fs::create_symlink(lib.path("real"), lib.path("Book (s)/link"));
  EXPECT_FALSE(svc->applyReceivedTree("Book (s)", "dir", {{"link/inside.md", two}}));
  EXPECT_FALSE(lib.exists("real/inside.md"));
}

TEST_F(ReceivedTree, TargetsTheRulesRefuse) {
  for (const char* target : {"../out", ".git", ".git/x", "", ".", "a/../b"}) {
    EXPECT_FALSE(svc->applyReceivedTree(target, "dir", {{"a.md", one}})) << target;
    EXPECT_FALSE(svc->applyReceivedTree(target, "file", {{"a.md", one}})) << target;
  }
  EXPECT_EQ(files(), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace quorvel::versions
