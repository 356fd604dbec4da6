#include "internal/versions/store/tree.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

struct TreeFixture {
  TempLibrary lib;
  std::shared_ptr<GitRepo> repo;
  FileHashFn hasher;

  TreeFixture() {
    EXPECT_TRUE(EnsureRepository(lib.root()));
    repo = *GitRepo::open(lib.git());
    hasher = [this](const std::string& abs, const std::string&, const FileStat*, ObjectSink*) -> Result<Hash> {
      auto bytes = readFile(abs);
      if (!bytes) return fail(bytes.error());
      return writeBlob(*repo, *bytes);
    };
  }
  std::string build(std::string_view path, std::string_view kind, const Rules& rules) {
    auto entries = buildTreeWith(*repo, lib.root(), path, kind, nullptr, hasher, rules);
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().message());
    if (!entries) return "";
    auto h = storeObject(*repo, ObjectType::Tree, bytesEncoder(encodeTree(*entries)));
    return h ? h->hex() : "";
  }
  std::string lsTree(const std::string& tree) {
    return testing::git(lib.git(), "-c core.quotePath=false ls-tree -r -t " + tree);
  }
};

TEST(Tree, ShapeNamesAndExclusionsCheckedByGit) {
  TreeFixture f;
  f.lib.write("Book/Глава.html", "<p>file</p>");
  f.lib.write("Book/Глава/a.html", "<p>a</p>");
  f.lib.write("Book/Notes/n.html", "notes");
  f.lib.write("Book/only-excluded/x.png", "png");
  f.lib.write("Book/pic.png", "png");
  f.lib.write("Book/.Глава.html/pic.png", "companion image");
  f.lib.write("Book/notes.", "trailing dot");
  f.lib.write("Book/a:b", "colon");
  f.lib.write("Book/nul.txt", "device");
  f.lib.write("Book/.quorvel-tmp-1", "temp");
  f.lib.write("Book/exec.sh", "#!/bin/sh\n");
  ::chmod(f.lib.path("Book/exec.sh").c_str(), 0755);
  std::filesystem::create_directories(f.lib.path("Book/empty/sub"));
  std::filesystem::create_directories(f.lib.path("Book/.quorvel-init-x/objects"));
  f.lib.write("Book/.quorvel-init-x/objects/o", "x");
  std::filesystem::create_symlink(f.lib.path("Book/Глава.html"), f.lib.path("Book/link.html"));
  std::filesystem::create_symlink(f.lib.path("Book/Глава"), f.lib.path("Book/linkdir"));
  ::mkfifo(f.lib.path("Book/pipe").c_str(), 0644);

  Rules rules{"Book", {"Notes"}, true, false};
  std::string tree = f.build("Book", "dir", rules);
  ASSERT_FALSE(tree.empty());
  // The file Глава.html sorts before the folder Глава, as git orders them;
  // only 100644 and 040000 modes; no empty, excluded or internal entries.
  std::string ls = f.lsTree(tree);
  std::vector<std::string> names;
  std::stringstream ss(ls);
  for (std::string line; std::getline(ss, line);) {
    auto mode = line.substr(0, 6);
    EXPECT_TRUE(mode == "100644" || mode == "040000") << line;
    names.push_back(line.substr(line.find('\t') + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{".Глава.html", ".Глава.html/pic.png", "exec.sh", "Глава.html", "Глава",
                                             "Глава/a.html"}));
  int status = -1;
  std::string fsck = testing::git(f.lib.git(), "fsck --strict --no-dangling", &status);
  EXPECT_EQ(status, 0) << fsck;

  // A folder holding only an empty subfolder gives the empty tree.
  EXPECT_EQ(f.build("Book/empty", "dir", Rules{}), emptyTreeHash().hex());
  EXPECT_EQ(emptyTreeHash().hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

  // A single file: a tree with one entry named as on disk.
  std::string one = f.build("Book/Глава.html", "file", Rules{});
  EXPECT_EQ(f.lsTree(one).substr(0, 7), "100644 ");
  EXPECT_TRUE(f.lsTree(one).ends_with("\tГлава.html"));

  // Rules of another path, and unknown kinds, are refused.
  auto other = buildTreeWith(*f.repo, f.lib.root(), "Book", "dir", nullptr, f.hasher, Rules{"Other", {}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "an exclusion is relative to the watched path: rules name \"Other\", path is \"Book\"");
  auto odd = buildTreeWith(*f.repo, f.lib.root(), "Book", "link", nullptr, f.hasher, Rules{});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "unknown path kind \"link\"");
}

TEST(Tree, VersionableNames) {
  for (const char* ok : {"a.html", ".Глава.html", "agit~", "Заметки", "con2.txt"}) EXPECT_TRUE(versionableName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "notes.", "trail ", "a:b", "nul.txt", "COM1", ".git", ".GIT", "git~", "GIT~1",
                          ".quorvel.lock", ".quorvel-tmp-1", "a\\b", "tab\there"})
    EXPECT_FALSE(versionableName(bad)) << bad;
}

// Names that fold alike are refused only where they would land on one file:
// the disk is asked, and without a disk the fixed lower-case rule holds.
TEST(Tree, NamesThatFoldAlikeAreAskedOfTheDisk) {
  TreeFixture f;
  auto blob = writeBlob(*f.repo, "x");
  const std::string disk = f.lib.root() + "/book";
  std::filesystem::create_directories(disk + "/Глава");
  f.lib.write("book/Глава/a.md", "есть");
  struct Case {
    const char* name;
    std::vector<TreeStep> steps;
    std::optional<NameClash> noDisk, onDisk;
  };
  // Names as long as a disk takes: the probe's own name around them would
  // be longer.
  const std::string longUpper = "A" + std::string(240, 'x') + ".md", longLower = "a" + std::string(240, 'x') + ".md";
  const Case cases[] = {
      {"long names that differ in letter case",
       {{"", longUpper, *blob, false}, {"", longLower, *blob, false}},
       NameClash{longUpper, longLower},
       std::nullopt},
      {"letter case, neither on disk",
       {{"", "ch.html", *blob, false}, {"", "Ch.html", *blob, false}, {"", "CH.html", *blob, false}},
       NameClash{"ch.html", "Ch.html"},
       std::nullopt},
      {"a folder on disk and a file",
       {{"Глава", "", {}, true}, {"", "глава", *blob, false}},
       NameClash{"Глава", "глава"},
       std::nullopt},
      {"in a folder that is not there yet",
       {{"new/deeper", "", {}, true}, {"new/deeper", "A.md", *blob, false}, {"new/deeper", "a.md", *blob, false}},
       NameClash{"new/deeper/A.md", "new/deeper/a.md"},
       std::nullopt},
      // Composed and decomposed forms differ in lower case as well: only a
      // disk that folds them is refused.
      {"Unicode composition",
       {{"", "\xC3\xA9.md", *blob, false}, {"", "e\xCC\x81.md", *blob, false}},
       std::nullopt,
       std::nullopt},
      {"one name twice",
       {{"", "a.md", *blob, false}, {"", "a.md", *blob, false}},
       NameClash{"a.md", "a.md"},
       NameClash{"a.md", "a.md"}},
  };
  auto same = [](const std::optional<NameClash>& a, const std::optional<NameClash>& b) {
    return a.has_value() == b.has_value() && (!a || (a->first == b->first && a->second == b->second));
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(treeStepsClash(c.steps, ""), c.noDisk)) << c.name;
    EXPECT_TRUE(same(treeStepsClash(c.steps, disk), c.onDisk)) << c.name;
    EXPECT_EQ(bool(checkTreeNames(c.steps, disk)), !c.onDisk) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(disk + "/new"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.lib.root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvel-names")) << e.path();

  // A stored tree: its folders are remembered as clean only when nothing in
  // them folds alike, so the disk's answer never stands for another disk.
  auto sub = storeObject(*f.repo, ObjectType::Tree,
                         bytesEncoder(encodeTree({{0100644, "CH.html", *blob}, {0100644, "ch.html", *blob}})));
  auto top = storeObject(*f.repo, ObjectType::Tree,
                         bytesEncoder(encodeTree({{040000, "part", *sub}, {0100644, "top.md", *blob}})));
  auto here = treeNameClash(*f.repo, *top, disk);
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_FALSE(*here);
  auto nowhere = treeNameClash(*f.repo, *top, "");
  ASSERT_TRUE(nowhere) << nowhere.error().message();
  ASSERT_TRUE(*nowhere);
  EXPECT_EQ((*nowhere)->first, "part/CH.html");
  EXPECT_EQ((*nowhere)->second, "part/ch.html");
  // Names that only one of the two ways of folding takes for one ("İ" is
  // "i" in lower case, "i" with a dot above in full case folding): a tree
  // found clean one way is still checked the other way.
  auto dotted = storeObject(*f.repo, ObjectType::Tree,
                            bytesEncoder(encodeTree({{0100644, "\xC4\xB0.md", *blob}, {0100644, "i.md", *blob}})));
  auto onDisk = treeNameClash(*f.repo, *dotted, disk);
  ASSERT_TRUE(onDisk) << onDisk.error().message();
  EXPECT_FALSE(*onDisk);
  auto noDisk = treeNameClash(*f.repo, *dotted, "");
  ASSERT_TRUE(noDisk) << noDisk.error().message();
  EXPECT_TRUE(*noDisk);

  // A stored tree is outside input: folder names that climb out of the
  // book never lead the disk's question (and its probe) out of it.
  const std::string outside = f.lib.path("outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(f.lib.path("lib/book"));
  auto alike = storeObject(*f.repo, ObjectType::Tree,
                           bytesEncoder(encodeTree({{0100644, "A.md", *blob}, {0100644, "a.md", *blob}})));
  auto climb = storeObject(*f.repo, ObjectType::Tree, bytesEncoder(encodeTree({{040000, "outside", *alike}})));
  climb = storeObject(*f.repo, ObjectType::Tree, bytesEncoder(encodeTree({{040000, "..", *climb}})));
  climb = storeObject(*f.repo, ObjectType::Tree, bytesEncoder(encodeTree({{040000, "..", *climb}})));
  struct stat before {}, after {};
  ASSERT_EQ(::stat(outside.c_str(), &before), 0);
  auto climbed = treeNameClash(*f.repo, *climb, f.lib.path("lib/book"));
  ASSERT_TRUE(climbed) << climbed.error().message();
  EXPECT_TRUE(*climbed);  // never shown to be two files: one entry
  ASSERT_EQ(::stat(outside.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "a probe was made outside the book";

  // A folder the probe cannot write to proves nothing: one entry.
  EXPECT_FALSE(diskKeepsApart("/proc/no-such-folder", "a", "A"));
}

TEST(Tree, PlanAndCheckNames) {
  TreeFixture f;
  auto blob = writeBlob(*f.repo, "x");
  auto sub = storeObject(*f.repo, ObjectType::Tree, bytesEncoder(encodeTree({{0100644, "f", *blob}})));
  auto ac = storeObject(*f.repo, ObjectType::Tree,
                        bytesEncoder(encodeTree({{040000, "c", *sub}, {0100644, "g", *blob}})));
  auto top = storeObject(*f.repo, ObjectType::Tree,
                         bytesEncoder(encodeTree({{040000, "b", *sub}, {040000, "a", *ac}, {0100644, "top", *blob}})));
  auto steps = planTree(*f.repo, *top);
  ASSERT_TRUE(steps) << steps.error().message();
  std::vector<std::string> got;
  for (const auto& s : *steps) got.push_back(s.dir ? "D " + s.relDir : "F " + s.relDir + "|" + s.name);
  EXPECT_EQ(got, (std::vector<std::string>{"D a", "D a/c", "D b", "F a/c|f", "F a|g", "F b|f", "F |top"}));
  EXPECT_TRUE(checkTreeNames(*steps));

  struct Case {
    std::vector<TreeStep> steps;
    const char* error;
  };
  const Case cases[] = {
      {{{"", "Глава.html", *blob, false}, {"", "глава.html", *blob, false}},
       "tree holds two entries that collide as \"глава.html\""},
      {{{"x", "", {}, true}, {"", "X", *blob, false}}, "tree holds two entries that collide as \"x\""},
      {{{"", "con.txt", *blob, false}}, "tree entry \"con.txt\" is not a safe library path"},
      {{{"a", ".quorvel-x", *blob, false}}, "tree entry \"a/.quorvel-x\" is not a safe library path"},
  };
  for (const auto& c : cases) {
    auto st = checkTreeNames(c.steps);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    // A collision is not a path that leaves the book.
    EXPECT_EQ(is(st.error(), kUnsafeTreePath), std::string_view(c.error).starts_with("tree entry")) << c.error;
  }

  // A stored tree with an unsafe name is refused by the plan.
  MemoryObject bad;
  bad.setType(ObjectType::Tree);
  bad.content() = std::string("100644 ..\0", 10) + std::string(reinterpret_cast<const char*>(blob->bytes.data()), 20);
  auto badTree = storeEncodedObject(*f.repo, bad);
  ASSERT_TRUE(badTree);
  auto refused = planTree(*f.repo, *badTree);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tree entry \"..\" is not a safe library path");
  EXPECT_TRUE(is(refused.error(), kUnsafeTreePath));

  auto content = readBlob(*f.repo, *blob);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "x");
}

}  // namespace
}  // namespace quorvel::versions
