/*
 * Exercises Service::Diff, which compares two sides of one path, each a saved version or the
 * working copy, and lists the differing files with line counts and hunks. Sides come either from
 * files written to a temporary library and saved, or from contents handed to the fixture's
 * version(), which also takes a kind, a format and exclusions. Results are flattened by summary()
 * and hunkTexts(), so one string comparison checks statuses, order and counts together. Because a
 * disk side is read when Diff runs, the order of writes, saves and comparisons inside a test
 * matters. A few tests call the lower helpers directly to pin down one limit or one listing.
 */
#include "internal/versions/history/compare.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/docencoding/docencoding.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/compare_fixture.h"

namespace quorvel::versions {
namespace {

// Adds a three-argument shorthand to the shared fixture for comparisons that need no deadline.
// Tests about waiting call svc->Diff themselves and pass a context.
struct CompareStore : testing::CompareStore {
  Result<DiffResult> diff(const std::string& path, const std::string& from, const std::string& to) {
    return svc->Diff(path, from, to);
  }
};

// "status path +added -deleted [binary] [tooLarge] [hunks N]" per file.
std::string summary(const DiffResult& r) {
  // Each file ends with "; ", the last one too, so a comparison without differences gives an empty
  // string and expected texts keep their trailing blank.
  std::ostringstream out;
  for (const auto& f : r.files) {
    out << f.status << " " << f.path << " +" << f.added << " -" << f.deleted;
    if (f.binary) out << " binary";
    if (f.tooLarge) out << " tooLarge";
    // The hunk count is left out when it is zero, which is how a file with counts but no shown
    // lines is told apart, for example "modified 3.txt +1 -1; ".
    if (!f.hunks.empty()) out << " hunks " << f.hunks.size();
    out << "; ";
  }
  return out.str();
}

// Flattens the hunks in order to "op text" strings. Hunk borders are lost, so tests that care
// about the number of hunks check it through summary().
std::vector<std::string> hunkTexts(const std::vector<DiffHunk>& hunks) {
  std::vector<std::string> out;
  for (const auto& h : hunks)
    for (const auto& l : h.lines) out.push_back(std::string(diffOpName(l.op)) + " " + l.text);
  return out;
}

TEST(Compare, VersionAgainstVersionAndDisk) {
  CompareStore st;
  st.lib.write("Book/a.md", "один\nдва\nтри\n");
  st.lib.write("Book/gone.md", "x\n");
  st.lib.write("Book/same.md", "same\n");
  st.lib.write("Book/Part/b.md", "b\n");
  const std::string v1 = st.save("Book");
  st.lib.write("Book/a.md", "один\nдва с половиной\nтри\nчетыре\n");
  std::filesystem::remove(st.lib.path("Book/gone.md"));
  st.lib.write("Book/Part/new.md", "n1\nn2\n");
  const std::string v2 = st.save("Book");

  auto r = st.diff("Book", v1, v2);
  ASSERT_TRUE(r) << r.error().message();
  // Files come in byte order of their paths: 'P' sorts before 'a', so Part/new.md precedes a.md.
  // The totals below are sums over this list: 2 + 2 + 0 lines added and 0 + 1 + 1 deleted.
  EXPECT_EQ(summary(*r), "added Part/new.md +2 -0 hunks 1; modified a.md +2 -1 hunks 1; deleted gone.md +0 -1 hunks 1; ");
  EXPECT_EQ(r->filesChanged, 3);
  EXPECT_EQ(r->added, 4);
  EXPECT_EQ(r->deleted, 2);
  // A replaced line appears as its deletion followed by its addition, with unchanged neighbours as
  // context. Index 1 relies on the order checked above.
  EXPECT_EQ(hunkTexts(r->files[1].hunks),
            (std::vector<std::string>{"context один", "del два", "add два с половиной", "context три", "add четыре"}));
  // The same files and statuses as git sees them.
  EXPECT_EQ(testing::git(st.lib.git(), "diff --name-status " + v1 + " " + v2),
            "A\tPart/new.md\nM\ta.md\nD\tgone.md");

  // The working copy against the newest version, both ways round.
  st.lib.write("Book/same.md", "changed\n");
  // Only same.md was touched since v2 was saved, so the other files on disk must compare equal to
  // their stored blobs.
  auto toDisk = st.diff("Book", v2, "disk");
  ASSERT_TRUE(toDisk) << toDisk.error().message();
  EXPECT_EQ(summary(*toDisk), "modified same.md +1 -1 hunks 1; ");
  // Swapping the sides swaps the meaning of the counts. Going from the four lines of a.md on disk
  // back to the three in v1 drops two lines and restores "два", hence +1 -2, and new.md counts as
  // deleted.
  auto fromDisk = st.diff("Book", "disk", v1);
  ASSERT_TRUE(fromDisk) << fromDisk.error().message();
  EXPECT_EQ(summary(*fromDisk),
            "deleted Part/new.md +0 -2 hunks 1; modified a.md +1 -2 hunks 1; added gone.md +1 -0 hunks 1; "
            "modified same.md +1 -1 hunks 1; ");

  // The reply's shape: hashes in lower case, absent sides left out.
  auto j = diffResultToJSON(*r);
  // files[0] is the added file and has no old side, files[2] is the deleted one and has no new
  // side. The key itself must be missing, not present with an empty value.
  EXPECT_EQ(j["files"][0].contains("oldHash"), false);
  EXPECT_EQ(j["files"][0]["newHash"], testing::git(st.lib.git(), "rev-parse " + v2 + ":Part/new.md"));
  EXPECT_EQ(j["files"][2].contains("newHash"), false);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so the check covers the order of the fields as well
  // as their names.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "from", "to", "files", "filesChanged", "added", "deleted",
                                            "tooLargeFile", "truncated"}));
}

// Covers how the two side strings are read, which failures they give, and what a path missing on
// disk means. The table runs while Book still exists; the folder is removed only after it.
TEST(Compare, SidesAndPaths) {
  CompareStore st;
  st.lib.write("Book/a.md", "a\n");
  const std::string v1 = st.save("Book");
  std::string upper = v1;
  // Only the letters a to f change; the digits of the hash stay as they are. The result names the
  // same commit in another spelling.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string other = st.version("Other", {{"a.md", "a\n"}});
  // A commit that exists in the store but whose message carries no trailers, so nothing marks it
  // as a version of Book.
  const std::string foreign = st.commit(st.tree({{"a.md", "b\n"}}), {}, "Правка вручную\n", 1).hex();
  // Forty hex digits make a well-formed hash, so this case gets past the format check and fails at
  // reading the commit, unlike the 12-digit one.
  const std::string missing(40, 'a');

  struct Case {
    std::string name, path, from, to;
    // Decides the branch taken in the loop: a non-empty text means the comparison must fail with
    // exactly this message.
    std::string error;   // expected failure text; empty for success
    std::string files;   // the summary on success
  };
  // Blanks around a side are trimmed, but "disk" is matched in lower case only: "DISK" is taken
  // for a hash and refused. Hashes are accepted in either case, yet must be given in full.
  const std::vector<Case> cases = {
      {"the same version twice", "Book", v1, v1, "", ""},
      {"the working copy twice", "Book", "disk", "disk", "", ""},
      {"blanks around disk", "Book", " disk\t", v1, "", ""},
      {"upper-case hash", "Book", upper, "disk", "", ""},
      {"disk in capitals", "Book", "DISK", v1, "\"DISK\" is not a version of \"Book\"", ""},
      {"a short hash", "Book", v1.substr(0, 12), "disk", "\"" + v1.substr(0, 12) + "\" is not a version of \"Book\"", ""},
      {"an empty side", "Book", "  ", "disk", "both sides of a comparison are needed", ""},
      {"a commit that is not there", "Book", missing, "disk",
       "this path has no versions yet: the version " + missing + " of \"Book\" cannot be read", ""},
      {"a commit without trailers", "Book", foreign, "disk",
       "this path has no versions yet: " + foreign + " is not a version of \"Book\"", ""},
      {"a version of another path", "Book", other, "disk",
       "that version belongs to another path: " + other + " is a version of \"Other\", not of \"Book\"", ""},
      {"the library root", ".", "disk", "disk", "the library root cannot be watched", ""},
  };
  for (const auto& c : cases) {
    auto r = st.diff(c.path, c.from, c.to);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(summary(*r), c.files) << c.name;
    // The successful cases here compare equal contents, and a reply without files carries null in
    // "files", not an empty array.
    EXPECT_EQ(dumpJSON(diffResultToJSON(*r)["files"]), "null") << c.name;
  }
  auto up = st.diff("Book", upper, " disk ");
  ASSERT_TRUE(up);
  // The reply repeats the hash in the spelling the caller used, while the blanks around "disk" are
  // gone.
  EXPECT_EQ(up->from, upper);
  EXPECT_EQ(up->to, "disk");

  auto notFound = st.diff("Book", missing, "disk");
  // The kinds are checked apart from the messages, since the same failures carry longer texts that
  // a caller should not have to parse.
  EXPECT_TRUE(is(notFound.error(), kNoVersionsYet));
  auto wrongPath = st.diff("Book", other, "disk");
  EXPECT_TRUE(is(wrongPath.error(), kForeignVersion));

  // The path missing on disk: every stored file is deleted, or added.
  std::filesystem::remove_all(st.lib.path("Book"));
  // A missing folder counts as an empty side, not as a failure, so a lost book can still be
  // compared with its versions.
  auto gone = st.diff("Book", v1, "disk");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(summary(*gone), "deleted a.md +0 -1 hunks 1; ");
  auto back = st.diff("Book", "disk", v1);
  ASSERT_TRUE(back);
  EXPECT_EQ(summary(*back), "added a.md +1 -0 hunks 1; ");
}

// A library where nothing was saved yet. A side naming a version fails with a message about the
// path, while two disk sides need nothing from a store and succeed.
TEST(Compare, WithoutAStore) {
  testing::TempLibrary lib;
  lib.write("Book/a.md", "a\n");
  auto svc = Service::Open(lib.root());
  ASSERT_TRUE(svc);
  auto none = (*svc)->Diff("Book", std::string(40, 'b'), "disk");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "\"Book\" has no versions yet");
  auto disk = (*svc)->Diff("Book", "disk", "disk");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(disk->filesChanged, 0);
  (void)(*svc)->Close();
}

// Checks what the walk of the working copy lists: regular files inside the book, without links,
// pipes, internal temporary files or excluded paths.
TEST(Compare, WorkingCopyWalk) {
  CompareStore st;
  st.lib.write("Book/a.md", "a\n");
  st.lib.write("Book/Drafts/d.md", "d\n");
  st.lib.write("Book/pic.png", "png\n");
  const std::string v1 = st.save("Book");
  // Outside the book, reachable only through links.
  st.lib.write("Secret/s.md", "secret\n");
  // If the walk followed these links, files under Secret would show up as added to Book. The
  // summary below has neither escape/s.md nor s.md.
  std::filesystem::create_symlink(st.lib.path("Secret"), st.lib.path("Book/escape"));
  std::filesystem::create_symlink(st.lib.path("Secret/s.md"), st.lib.path("Book/s.md"));
  ::mkfifo(st.lib.path("Book/pipe").c_str(), 0644);
  // The name prefix alone keeps this file out; it is an ordinary file in every other respect.
  st.lib.write("Book/.quorvel-tmp-x", "internal\n");
  st.lib.write("Book/Drafts/d.md", "changed\n");
  st.lib.write("Book/pic.png", "changed png\n");
  st.lib.write("Book/new.md", "new\n");

  auto r = st.diff("Book", v1, "disk");
  ASSERT_TRUE(r) << r.error().message();
  // a.md was not changed and is missing from the list. pic.png is compared by lines like a text
  // file, since its content holds no zero byte.
  EXPECT_EQ(summary(*r),
            "modified Drafts/d.md +1 -1 hunks 1; added new.md +1 -0 hunks 1; modified pic.png +1 -1 hunks 1; ");

  // Exclusions of the working copy's rules leave files out, folders unwalked.
  Rules rules;
  rules.Path = "Book";
  rules.Exclude = {"Drafts"};
  // This switch is what removes pic.png, because Exclude names only the Drafts folder.
  rules.MediaImages = true;
  ASSERT_TRUE(st.svc->SetExclusions("Book", rules));
  auto excluded = st.diff("Book", v1, "disk");
  ASSERT_TRUE(excluded) << excluded.error().message();
  // v1 still stores Drafts/d.md and pic.png. The rules must filter the stored side too, otherwise
  // both would be reported as deleted.
  EXPECT_EQ(summary(*excluded), "added new.md +1 -0 hunks 1; ");
  // The walk lists files, not differences, so the unchanged a.md appears here although the
  // comparison above leaves it out.
  auto entries = diskDiffEntries(st.lib.root(), "Book", rules);
  ASSERT_TRUE(entries);
  std::vector<std::string> keys;
  for (const auto& [k, e] : *entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.md", "new.md"}));

  // The compared path itself a link, or neither file nor folder.
  std::filesystem::create_symlink(st.lib.path("Book"), st.lib.path("Linked"));
  // Both sides are the disk, so the failure has to come from looking at the path itself and not
  // from a difference between the sides.
  auto linked = st.diff("Linked", "disk", "disk");
  ASSERT_FALSE(linked);
  ::mkfifo(st.lib.path("Fifo").c_str(), 0644);
  auto fifo = st.diff("Fifo", "disk", "disk");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "\"Fifo\" is not a file or a folder");
  // A link inside a book on the way to the compared path is refused.
  auto through = st.diff("Book/escape", "disk", "disk");
  ASSERT_FALSE(through);
}

// The exclusions recorded with one version apply to the whole comparison. Only v1 excludes notes,
// yet notes/n.md is left out in both directions, although both trees hold it with different
// contents.
TEST(Compare, ExclusionsOfEitherSide) {
  CompareStore st;
  const std::string v1 = st.version("Book", {{"a.md", "1\n"}, {"notes/n.md", "1\n"}}, kKindDir, 2, {"notes"});
  const std::string v2 = st.version("Book", {{"a.md", "2\n"}, {"notes/n.md", "2\n"}});
  for (auto [from, to] : {std::pair{v1, v2}, std::pair{v2, v1}}) {
    auto r = st.diff("Book", from, to);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(summary(*r), "modified a.md +1 -1 hunks 1; ");
  }
}

// Three limits behave differently: a single side that is too big only marks its file, a total that
// is too big fails the whole comparison, and a capped read refuses a blob above its cap.
TEST(Compare, SizeLimits) {
  CompareStore st;
  // The limit is inclusive: a side of exactly kDiffMaxSideBytes is still compared in full, and one
  // more byte makes the file tooLarge.
  const std::string exact(kDiffMaxSideBytes, 'x');
  const std::string over(kDiffMaxSideBytes + 1, 'x');
  std::string bin = "a\nb\n";
  // The zero byte makes the file binary. It also forms a third line without a line end, so the
  // sides have 3 lines and 1 line.
  bin += '\0';
  const std::string v1 = st.version("Book", {{"big.txt", "small\n"}, {"exact.txt", "old\n"}, {"bin.dat", "a\n"}});
  const std::string v2 = st.version("Book", {{"big.txt", over}, {"exact.txt", exact}, {"bin.dat", bin}});
  auto r = st.diff("Book", v1, v2);
  ASSERT_TRUE(r) << r.error().message();
  // A tooLarge file has zero counts. A binary file counts the whole of both sides, +3 -1, although
  // the first line "a" is common to them, and has no hunks.
  EXPECT_EQ(summary(*r),
            "modified big.txt +0 -0 tooLarge; modified bin.dat +3 -1 binary; modified exact.txt +1 -1 hunks 1; ");
  EXPECT_TRUE(r->tooLargeFile);
  EXPECT_FALSE(r->truncated);

  // Five sides of 1 MiB less a little: the fifth pushes the total past 4 MiB.
  std::map<std::string, std::string> many;
  // Four such files come to 4 MiB less 40 bytes, and the 12 bytes stored in v1 still fit below the
  // limit. Each file stays under the limit for one side, so only the total can fail.
  for (int i = 0; i < 5; ++i) many["f" + std::to_string(i)] = std::string(kDiffMaxSideBytes - 10, 'a' + i);
  const std::string v3 = st.version("Book", many);
  auto total = st.diff("Book", v1, v3);
  ASSERT_FALSE(total);
  EXPECT_TRUE(is(total.error(), kComparisonTooLarge));
  EXPECT_EQ(total.error().message(), "the comparison is too large to show in full: the comparison needs more than 4 MiB");

  // A stored file read with a cap below its size fails before it is loaded.
  auto blob = Hash::fromHex(testing::git(st.lib.git(), "rev-parse " + v2 + ":big.txt"));
  auto capped = readBlobCapped(st.repo.get(), kDiffMaxSideBytes, *blob);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "the comparison is too large to show in full: the version holds a file above the limit");
}

// 1,250 changed lines, each followed by 7 unchanged ones: 1,250 hunks in
// 10,000 lines.
std::pair<std::string, std::string> manyHunks(const std::string& tag) {
  // The unchanged lines carry the block and line number, so each is unique within the text and can
  // match only its own counterpart. The tag keeps the two files of the test different from each
  // other.
  std::string a, b;
  for (int i = 0; i < 1250; ++i) {
    a += tag + " old " + std::to_string(i) + "\n";
    b += tag + " new " + std::to_string(i) + "\n";
    for (int k = 0; k < 7; ++k) {
      std::string same = tag + " same " + std::to_string(i) + "." + std::to_string(k) + "\n";
      a += same;
      b += same;
    }
  }
  return {a, b};
}

// The allowance of 2,000 hunks is shared by the files in listing order: the first takes 1,250, the
// second gets the remaining 750 and the third none. Line counts are not cut, so 1,250 + 1,250 + 1
// gives 2,501 added lines.
TEST(Compare, HunkAllowanceAcrossFiles) {
  CompareStore st;
  auto [a1, b1] = manyHunks("first");
  auto [a2, b2] = manyHunks("second");
  const std::string v1 = st.version("Book", {{"1.txt", a1}, {"2.txt", a2}, {"3.txt", "x\n"}});
  const std::string v2 = st.version("Book", {{"1.txt", b1}, {"2.txt", b2}, {"3.txt", "y\n"}});
  auto r = st.diff("Book", v1, v2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(summary(*r), "modified 1.txt +1250 -1250 hunks 1250; modified 2.txt +1250 -1250 hunks 750; "
                         "modified 3.txt +1 -1; ");
  // Running out of hunks sets truncated and leaves tooLargeFile alone; the size test above shows
  // the reverse.
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->tooLargeFile);
  EXPECT_EQ(r->added, 2501);
}

// The last argument stands for the size seen when the file was listed. Reading exactly that many
// bytes succeeds, and a single byte more is a failure instead of a silently shortened text.
TEST(Compare, AWorkingFileThatGrewPastItsListedSize) {
  testing::TempLibrary lib;
  lib.write("f.txt", std::string(100, 'a'));
  auto open = [&](const std::string& p) { return library::OpenRead(lib.root(), p); };
  auto ok = readFileCapped(open, "f.txt", 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 100u);
  lib.write("f.txt", std::string(101, 'a'));
  auto grew = readFileCapped(open, "f.txt", 100);
  ASSERT_FALSE(grew);
  EXPECT_TRUE(is(grew.error(), kComparisonTooLarge));
  EXPECT_EQ(grew.error().message(), "the comparison is too large to show in full: the file grew while it was read");
}

// A disk side takes the path's lock before reading, and a lock on a file below Book conflicts with
// one on Book itself.
TEST(Compare, DiskSideWaitsForThePathLock) {
  CompareStore st;
  st.lib.write("Book/a.md", "a\n");
  const std::string v1 = st.save("Book");
  auto held = st.svc->pathLocks()->LockManyCtx(Context::background(), {"Book/a.md"});
  ASSERT_TRUE(held);
  // The short deadline is essential, since this same thread holds the lock and could not release
  // it while waiting.
  auto busy = st.svc->Diff("Book", v1, "disk", Context::background().withTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is(busy.error(), kDeadlineExceeded));
  EXPECT_EQ(busy.error().message(), "the path \"Book\" is busy: context deadline exceeded");
  // Two versions need no lock.
  EXPECT_TRUE(st.svc->Diff("Book", v1, v1));
  held->release();
  ASSERT_TRUE(st.svc->Diff("Book", v1, "disk"));
  // Nothing is left held: a wait that has already ended still gets the lock.
  auto ended = Context::background().withTimeout(std::chrono::milliseconds(0));
  EXPECT_TRUE(st.svc->pathLocks()->LockManyCtx(ended, {"Book"}));
}

// --- encodings ------------------------------------------------------------------

std::string cp1251(const std::string& text) {
  // Uses EXPECT because the helper returns a value; the ASSERT macros return from the function
  // without one and would not compile here.
  auto e = docencoding::Encode("windows-1251", text);
  EXPECT_TRUE(e.status) << text;
  return e.bytes;
}

const std::string kSidecar1251 = R"({"version":1,"encoding":"windows-1251","source":"user"})";
const std::string kSidecarKoi8 = R"({"version":1,"encoding":"koi8-r","source":"user"})";
// Enough Russian text for the encoding to be detected without a sidecar.
const std::string kNight =
    "Тихая ночь опустилась над рекой и полем, и в окнах старого дома на берегу один за другим гасли огни.";
// Built from kNight, so the order of these definitions matters: constants in one file are
// initialised from top to bottom. The two texts differ only in their last line.
const std::string kOldNight = kNight + "\nСтарый дом.\n";
const std::string kNewNight = kNight + "\nНовый дом.\n";

// Both sides must be decoded before they are split and compared, so that hunks hold readable text
// although the stored bytes are windows-1251.
TEST(Compare, WindowsBookVersionAgainstVersionAndDisk) {
  CompareStore st;
  const std::string first = "Глава первая.\nОна шла по дороге.\nВетер стих.\n";
  const std::string second = "Глава первая.\nОна шла по мосту.\nВетер стих.\n";
  st.lib.write("Book/ch1.txt", cp1251(first));
  st.lib.write("Book/.ch1.txt/encoding.json", kSidecar1251);
  const std::string v1 = st.save("Book");
  st.lib.write("Book/ch1.txt", cp1251(second));
  const std::string v2 = st.save("Book");
  // The sidecar went into the versions with the chapter.
  EXPECT_FALSE(testing::git(st.lib.git(), "rev-parse " + v1 + ":.ch1.txt/encoding.json").empty());

  const std::vector<std::string> want = {"context Глава первая.", "del Она шла по дороге.", "add Она шла по мосту.",
                                         "context Ветер стих."};
  auto versions = st.diff("Book", v1, v2);
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(summary(*versions), "modified ch1.txt +1 -1 hunks 1; ");
  EXPECT_EQ(hunkTexts(versions->files[0].hunks), want);

  // The working copy, decoded with its own sidecar.
  st.lib.write("Book/ch1.txt", cp1251(first));
  auto disk = st.diff("Book", v2, "disk");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(summary(*disk), "modified ch1.txt +1 -1 hunks 1; ");
  EXPECT_EQ(hunkTexts(disk->files[0].hunks),
            (std::vector<std::string>{"context Глава первая.", "del Она шла по мосту.", "add Она шла по дороге.",
                                      "context Ветер стих."}));
  // The chapter on disk was set back to its first text, so its bytes equal those of v1 and nothing
  // is listed.
  auto back = st.diff("Book", "disk", v1);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->filesChanged, 0);
}

// Checks which sidecar decides the encoding of a stored file. The stored bytes are windows-1251
// while the working sidecar of ch.txt says koi8-r, so readable Russian or garbled text shows which
// source was used.
TEST(Compare, SidecarsOfStoredFiles) {
  CompareStore st;
  const std::string a = cp1251(kOldNight), b = cp1251(kNewNight);
  // The working copy's sidecar names the wrong encoding on purpose.
  st.lib.write("Book/ch.txt", a);
  st.lib.write("Book/.ch.txt/encoding.json", kSidecarKoi8);
  st.lib.write("note.txt", b);
  st.lib.write(".note.txt/encoding.json", kSidecar1251);

  auto texts = [&](const std::string& path, const std::string& from, const std::string& to) {
    auto r = st.diff(path, from, to);
    EXPECT_TRUE(r) << r.error().message();
    // An empty list is returned on failure or when no file differs, so files[0] is not touched in
    // those cases and the caller's comparison fails instead.
    return r && !r->files.empty() ? hunkTexts(r->files[0].hunks) : std::vector<std::string>{};
  };
  const std::vector<std::string> russian = {"context " + kNight, "del Старый дом.",
                                            "add Новый дом."};

  // A folder version of the current format without a stored sidecar: the
  // encoding is detected, the working sidecar is not used.
  auto f1 = st.version("Book", {{"ch.txt", a}});
  auto f2 = st.version("Book", {{"ch.txt", b}});
  EXPECT_EQ(texts("Book", f1, f2), russian);

  // A legacy folder version borrows the working copy's sidecar.
  auto l1 = st.version("Book", {{"ch.txt", a}}, kKindDir, 1);
  auto l2 = st.version("Book", {{"ch.txt", b}}, kKindDir, 1);
  auto legacy = texts("Book", l1, l2);
  ASSERT_EQ(legacy.size(), 3u);
  // The garbled text is the proof: windows-1251 bytes read as koi8-r can only come from the
  // working copy's sidecar.
  EXPECT_EQ(legacy[1], "del " + *docencoding::Decode("koi8-r", cp1251("Старый дом.")));

  // A version of a single file borrows the working copy's sidecar.
  auto s1 = st.version("note.txt", {{"note.txt", a}}, kKindFile);
  auto s2 = st.version("note.txt", {{"note.txt", b}}, kKindFile);
  EXPECT_EQ(texts("note.txt", s1, s2), russian);

  // A stored sidecar wins over the working copy's; it is believed up to
  // 4,096 bytes, and above that the legacy version falls back to the
  // working copy's.
  std::string padded = kSidecar1251;
  // Blanks go in right after the opening brace, where JSON allows them, bringing the text to
  // exactly kSidecarReadCap bytes. One more blank in front makes the longer one exceed the cap
  // while it stays valid JSON, so only its size can cause the fallback.
  padded.insert(1, kSidecarReadCap - padded.size(), ' ');
  std::string longer = " " + padded;
  auto p1 = st.version("Book", {{"ch.txt", a}, {".ch.txt/encoding.json", padded}}, kKindDir, 1);
  auto p2 = st.version("Book", {{"ch.txt", b}, {".ch.txt/encoding.json", padded}}, kKindDir, 1);
  EXPECT_EQ(texts("Book", p1, p2), russian);
  auto o1 = st.version("Book", {{"ch.txt", a}, {".ch.txt/encoding.json", longer}}, kKindDir, 1);
  auto o2 = st.version("Book", {{"ch.txt", b}, {".ch.txt/encoding.json", longer}}, kKindDir, 1);
  EXPECT_EQ(texts("Book", o1, o2), legacy);

  // The sidecar lives beside its file, in a folder named after the file with a leading dot;
  // folders in front of the name are kept.
  EXPECT_EQ(companionSidecarPath("notes/ch1.html"), "notes/.ch1.html/encoding.json");
  EXPECT_EQ(companionSidecarPath("ch1.html"), ".ch1.html/encoding.json");
}

// The sidecar's folder is a link to a folder that holds a koi8-r sidecar. Were it followed, the
// text would come out garbled; instead the encoding is detected from the text.
TEST(Compare, AWorkingSidecarBehindALinkIsNotRead) {
  CompareStore st;
  const std::string a = cp1251(kOldNight), b = cp1251(kNewNight);
  st.lib.write("note.txt", a);
  st.lib.write("Elsewhere/encoding.json", kSidecarKoi8);
  std::filesystem::create_symlink(st.lib.path("Elsewhere"), st.lib.path(".note.txt"));
  auto s1 = st.version("note.txt", {{"note.txt", b}}, kKindFile);
  auto r = st.diff("note.txt", s1, "disk");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(hunkTexts(r->files[0].hunks),
            (std::vector<std::string>{"context " + kNight, "del Новый дом.", "add Старый дом."}));
}

}  // namespace
}  // namespace quorvel::versions
