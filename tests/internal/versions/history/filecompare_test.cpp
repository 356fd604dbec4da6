/*
 * Exercises Service::FileDiff, which compares a single file between two sides, each given as a
 * source and a hash. The source is either the working copy or a watched path that contains the
 * file, and the two sides may use different sources, such as a book and a folder inside it. The
 * tests save or build versions first, then change the disk, and check the flattened summary or the
 * exact failure text. Unlike a folder comparison, the result always describes one file, so a file
 * found on neither side is a failure and not an empty list.
 */
#include "internal/versions/history/filecompare.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "internal/docencoding/docencoding.h"
#include "internal/library/errors.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/compare_fixture.h"

namespace quorvel::versions {
namespace {

using FileStore = testing::CompareStore;

// "path status +added -deleted [binary] [tooLarge] [hunks N] [truncated]"
std::string summary(const FileDiffResult& r) {
  // The path comes first because it is part of what is tested: it is reported relative to the
  // "from" source, or in full when that side is the working copy.
  std::string out = r.path + " " + r.status + " +" + std::to_string(r.added) + " -" + std::to_string(r.deleted);
  if (r.binary) out += " binary";
  if (r.tooLarge) out += " tooLarge";
  if (!r.hunks.empty()) out += " hunks " + std::to_string(r.hunks.size());
  if (r.truncated) out += " truncated";
  return out;
}

// The second line of ch1.md is "два" in v1, "три" in v2 and "четыре" on disk, so each pair of
// these sides differs by +1 -1. The file is removed and rewritten only after the table has run.
TEST(FileCompare, SidesOfOneFile) {
  FileStore st;
  st.lib.write("Book/ch1.md", "один\nдва\n");
  st.lib.write("Book/Part/p.md", "часть\n");
  // Five bytes above the limit for one side, and unchanged between v1 and the disk.
  st.lib.write("Book/big.bin", std::string(kDiffMaxSideBytes + 5, 'z'));
  const std::string v1 = st.save("Book");
  st.lib.write("Book/ch1.md", "один\nтри\n");
  st.lib.write("Book/Part/p.md", "часть вторая\n");
  const std::string v2 = st.save("Book");
  const std::string part = st.version("Book/Part", {{"p.md", "часть\n"}});
  const std::string other = st.version("Other", {{"ch1.md", "x\n"}});
  st.lib.write("Book/ch1.md", "один\nчетыре\n");
  // This file exists on disk, so the refusal for the source "book" can only come from the path
  // check, which must compare whole path parts and not a text prefix.
  st.lib.write("book2/ch1.html", "x\n");
  std::string bin20k;
  for (int i = 0; i < 20000; ++i) bin20k += "line\n";
  // Overwrites a letter of the first line, not a line end, so the text still has 20,000 lines.
  bin20k[2] = '\0';

  struct Case {
    std::string name, file, fromSource, fromHash, toSource, toHash;
    std::string want;  // the summary, or the failure text
    // Tells how to read want, since a failure text and a summary are both plain strings.
    bool fails = false;
  };
  // A failure to load a version is prefixed with the side it belongs to, while a malformed hash or
  // a source that does not hold the file is reported without a prefix. Equal blobs are not loaded,
  // so big.bin passes without tooLarge; its status is "modified" even though nothing differs.
  const std::vector<Case> cases = {
      {"two versions", "Book/ch1.md", "Book", v1, "Book", v2, "ch1.md modified +1 -1 hunks 1"},
      {"a version, then the working copy", "Book/ch1.md", "Book", v2, "disk", "", "ch1.md modified +1 -1 hunks 1"},
      {"the working copy, then a version", "Book/ch1.md", "disk", "", "Book", v2,
       "Book/ch1.md modified +1 -1 hunks 1"},
      {"an empty source is the working copy, whatever its hash", "Book/ch1.md", "", "garbage", "Book", v1,
       "Book/ch1.md modified +1 -1 hunks 1"},
      {"Disk in capitals is a source path", "Book/ch1.md", "Disk", v1, "disk", "",
       "\"Book/ch1.md\" is not inside \"Disk\"", true},
      {"a book and a folder inside it", "Book/Part/p.md", "Book", v2, "Book/Part", part,
       "Part/p.md modified +1 -1 hunks 1"},
      {"a source sharing only a name prefix", "book2/ch1.html", "book", v1, "disk", "",
       "\"book2/ch1.html\" is not inside \"book\"", true},
      {"in neither side", "Book/none.md", "Book", v1, "disk", "", "the file \"Book/none.md\" is in neither version",
       true},
      {"a version of another path", "Book/ch1.md", "Book", other, "disk", "",
       "from side of the comparison: that version belongs to another path: " + other +
           " is a version of \"Other\", not of \"Book\"",
       true},
      {"no such version", "Book/ch1.md", "disk", "", "Book", std::string(40, 'c'),
       "to side of the comparison: this path has no versions yet: the version " + std::string(40, 'c') +
           " of \"Book\" cannot be read",
       true},
      {"not a hash", "Book/ch1.md", "Book", "abc", "disk", "", "\"abc\" is not a version of \"Book\"", true},
      {"the same blob above 1 MiB", "Book/big.bin", "Book", v1, "disk", "", "big.bin modified +0 -0"},
  };
  for (const auto& c : cases) {
    auto r = st.svc->FileDiff(c.file, c.fromSource, c.fromHash, c.toSource, c.toHash);
    if (c.fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(summary(*r), c.want) << c.name;
  }

  auto foreign = st.svc->FileDiff("Book/ch1.md", "Book", other, "disk", "");
  // The side prefix is added to the message only; the kind of the failure can still be recognised
  // through it.
  EXPECT_TRUE(is(foreign.error(), kForeignVersion));
  auto missing = st.svc->FileDiff("Book/ch1.md", "disk", "", "Book", std::string(40, 'c'));
  EXPECT_TRUE(is(missing.error(), kNoVersionsYet));

  // Deleted and added, with the hashes of the sides that hold the file.
  std::filesystem::remove(st.lib.path("Book/ch1.md"));
  auto deleted = st.svc->FileDiff("Book/ch1.md", "Book", v2, "disk", "");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(summary(*deleted), "ch1.md deleted +0 -2 hunks 1");
  EXPECT_EQ(deleted->oldHash, testing::git(st.lib.git(), "rev-parse " + v2 + ":ch1.md"));
  auto j = fileDiffResultToJSON(*deleted);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // newHash is missing because the new side lacks the file, and truncated is left out when it is
  // not set.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "status", "binary", "tooLarge", "oldHash", "added", "deleted",
                                            "hunks"}));
  auto added = st.svc->FileDiff("Book/ch1.md", "disk", "", "Book", v2);
  ASSERT_TRUE(added);
  // With the working copy as the "from" side there is no source to shorten the path by, so it
  // stays "Book/ch1.md".
  EXPECT_EQ(summary(*added), "Book/ch1.md added +2 -0 hunks 1");
  EXPECT_TRUE(added->oldHash.empty());

  // Content limits: the binary test before the line limit, then the size.
  st.lib.write("Book/ch1.md", bin20k);
  auto binary = st.svc->FileDiff("Book/ch1.md", "Book", v2, "disk", "");
  ASSERT_TRUE(binary) << binary.error().message();
  // Binary sides are counted whole, 20,000 lines against the 2 lines in v2, and no hunks are
  // produced.
  EXPECT_EQ(summary(*binary), "ch1.md modified +20000 -2 binary");
  st.lib.write("Book/ch1.md", std::string(kDiffMaxSideBytes + 1, 'a'));
  auto large = st.svc->FileDiff("Book/ch1.md", "Book", v2, "disk", "");
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(summary(*large), "ch1.md modified +0 -0 tooLarge");
}

// Covers which things on disk count as the file, and the lock taken while the working side is
// read.
TEST(FileCompare, WorkingCopyRulesAndShapes) {
  FileStore st;
  st.lib.write("Book/a.md", "a\n");
  st.lib.write("Book/Drafts/d.md", "d\n");
  const std::string v1 = st.save("Book");
  Rules rules;
  rules.Path = "Book";
  rules.Exclude = {"Drafts"};
  ASSERT_TRUE(st.svc->SetExclusions("Book", rules));
  // Excluded by the rules of the book that holds it: absent on disk.
  auto excluded = st.svc->FileDiff("Book/Drafts/d.md", "Book", v1, "disk", "");
  ASSERT_TRUE(excluded) << excluded.error().message();
  // An excluded file is treated as absent on disk and reported as deleted. A folder comparison
  // under the same kind of rule leaves the file out altogether.
  EXPECT_EQ(summary(*excluded), "Drafts/d.md deleted +0 -1 hunks 1");

  // A folder, a link or a file behind a link is not the file.
  std::filesystem::create_directories(st.lib.path("Book/dir.md"));
  st.lib.write("Outside/a.md", "outside\n");
  std::filesystem::create_symlink(st.lib.path("Outside/a.md"), st.lib.path("Book/link.md"));
  std::filesystem::create_symlink(st.lib.path("Outside"), st.lib.path("Book/linkdir"));
  // A folder with a file's name counts as absence, whereas the links below are refused with
  // kPathRefused. The two outcomes must stay distinct.
  auto dir = st.svc->FileDiff("Book/dir.md", "disk", "", "disk", "");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "the file \"Book/dir.md\" is in neither version");
  for (const char* f : {"Book/link.md", "Book/linkdir/a.md"}) {
    auto r = st.svc->FileDiff(f, "disk", "", "disk", "");
    ASSERT_FALSE(r) << f;
    EXPECT_TRUE(is(r.error(), library::kPathRefused)) << r.error().message();
  }

  // The working side holds the file's path lock while it reads.
  auto held = st.svc->pathLocks()->LockManyCtx(Context::background(), {"Book"});
  ASSERT_TRUE(held);
  auto busy = st.svc->FileDiff("Book/a.md", "", "", "Book", v1,
                               Context::background().withTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "the file \"Book/a.md\" is busy: context deadline exceeded");
  // Runs while the lock is still held: two stored sides do not read the disk and must not wait.
  EXPECT_TRUE(st.svc->FileDiff("Book/a.md", "Book", v1, "Book", v1));
  held->release();
  EXPECT_TRUE(st.svc->FileDiff("Book/a.md", "", "", "Book", v1));
  auto ended = Context::background().withTimeout(std::chrono::milliseconds(0));
  // The deadline has already passed, so this succeeds only if the earlier calls, failed and
  // successful, left the lock free.
  EXPECT_TRUE(st.svc->pathLocks()->LockManyCtx(ended, {"Book/a.md"}));
}

// The source is the file itself, so the reported path is its own name. The stored version has no
// sidecar, and both sides must come out as readable text for the first line to match as context.
TEST(FileCompare, ASingleFileSourceDecodedWithTheWorkingSidecar) {
  FileStore st;
  auto cp1251 = [](const std::string& t) { return docencoding::Encode("windows-1251", t).bytes; };
  st.lib.write("note.txt", cp1251("Первая строка.\nВторая строка.\n"));
  st.lib.write(".note.txt/encoding.json", R"({"version":1,"encoding":"windows-1251","source":"user"})");
  const std::string v = st.version("note.txt", {{"note.txt", cp1251("Первая строка.\nСтарая строка.\n")}}, kKindFile);
  auto r = st.svc->FileDiff("note.txt", "note.txt", v, "disk", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(summary(*r), "note.txt modified +1 -1 hunks 1");
  ASSERT_EQ(r->hunks.size(), 1u);
  std::vector<std::string> lines;
  for (const auto& l : r->hunks[0].lines) lines.push_back(std::string(diffOpName(l.op)) + " " + l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"context Первая строка.", "del Старая строка.", "add Вторая строка."}));
}

// A version side needs a store, and without one the failure names the source path "Book", not the
// file.
TEST(FileCompare, WithoutAStore) {
  testing::TempLibrary lib;
  lib.write("Book/a.md", "a\n");
  auto svc = Service::Open(lib.root());
  ASSERT_TRUE(svc);
  auto r = (*svc)->FileDiff("Book/a.md", "Book", std::string(40, 'd'), "disk", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"Book\" has no versions yet");
  (void)(*svc)->Close();
}

}  // namespace
}  // namespace quorvel::versions
