/*
 * Checks how a library folder is put under version tracking and taken off it again, through
 * Service and through loadWatch on the JSON list kept in the library's .git folder. Each test
 * builds its own TempLibrary, and those that go through Service close it at the end. A folder has
 * to be on disk before Watch is called, as a missing one is refused with ENOENT. The history ref
 * is built from refName of the path, so two spellings of one name can meet in one history: refused
 * while the first is watched, taken over with its rules once it is not.
 */
#include "internal/versions/store/watch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/library/errors.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

// A failed open is recorded with EXPECT and gives nullptr, because gtest's ASSERT macros work only
// in functions that return void.
std::shared_ptr<Service> openService(const TempLibrary& lib) {
  auto s = Service::Open(lib.root());
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// Gives 0 when stat fails. Replacing a file by renaming another over it changes the inode, while
// writing into it in place does not.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Watch, FileFormatAndRepeatedWatch) {
  TempLibrary lib;
  std::filesystem::create_directories(lib.path("Роман"));
  auto svc = openService(lib);
  auto e = svc->Watch("Роман");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Ref, "refs/heads/quorvel/" + *refName("Роман"));
  EXPECT_TRUE(e->RulesInitialized);
  std::string file = lib.git() + "/quorvel-watched.json";
  // Compared byte for byte, so key order, spacing and the form of the time are all pinned. With no
  // note and no marks, neither key is written.
  EXPECT_EQ(lib.read(".git/quorvel-watched.json"),
            R"({"watched":[{"path":"Роман","ref":")" + e->Ref + R"(","kind":"dir","addedAt":")" +
                formatTimeUTC(e->AddedAt) +
                R"(","rules":{"exclude":[],"mediaImages":false,"mediaVideo":false},"rulesInitialized":true}]})");
  EXPECT_TRUE(formatTimeUTC(e->AddedAt).ends_with("Z"));

  // Watching again changes nothing and does not rewrite the file.
  ino_t before = inodeOf(file);
  auto again = svc->Watch("Роман");
  ASSERT_TRUE(again);
  EXPECT_EQ(inodeOf(file), before);
  EXPECT_EQ(svc->WatchedKind("Роман"), (std::pair<std::string, bool>{"dir", true}));
  // The lookup does not trim the path: a trailing slash makes it a different, unwatched one.
  EXPECT_EQ(svc->WatchedKind("Роман/"), (std::pair<std::string, bool>{"", false}));
  ASSERT_TRUE(svc->Close());
}

TEST(Watch, LoadSanitizes) {
  TempLibrary lib;
  std::filesystem::create_directories(lib.git());
  // Of four watched entries one survives: the file, the nested folder and the second "Book" are
  // dropped. Of three marks one survives, as "X/y" repeats and "../z" climbs out of the library.
  lib.write(".git/quorvel-watched.json", R"({"watched":[
    {"path":"Book","ref":"refs/heads/quorvel/wrong","kind":"dir","note":"keep me","addedAt":"2026-03-05T06:07:08.25+03:00",
     "rules":{"exclude":["Notes","a/../b"],"mediaImages":true,"mediaVideo":false},"rulesInitialized":true},
    {"path":"File","ref":"","kind":"file","addedAt":"2026-03-05T06:07:08Z","rules":{"exclude":null}},
    {"path":"Book/Part","ref":"","kind":"dir","addedAt":"2026-03-05T06:07:08Z","rules":{"exclude":null}},
    {"path":"Book","ref":"","kind":"dir","addedAt":"2026-03-05T06:07:08Z","rules":{"exclude":null}}],
   "marks":[{"path":"X/y","addedAt":"2026-03-05T06:07:08Z"},{"path":"X/y","addedAt":"2026-03-05T06:07:09Z"},
            {"path":"../z","addedAt":"2026-03-05T06:07:08Z"}]})");
  auto list = loadWatch(lib.git());
  ASSERT_EQ(list.Watched.size(), 1u);
  const auto& e = list.Watched[0];
  // The ref is worked out again from the path; the stored "wrong" is not believed.
  EXPECT_EQ(e.Ref, "refs/heads/quorvel/" + *refName("Book"));
  // The note shows that the first of the two "Book" entries was kept, since the second has none.
  EXPECT_EQ(e.Note, "keep me");
  // "a/../b" is dropped alone; the good exclusion beside it stays.
  EXPECT_EQ(e.Rules.Exclude, (std::vector<std::string>{"Notes"}));
  EXPECT_EQ(e.Rules.Path, "Book");
  // The offset is folded into UTC and the fraction kept: 06:07:08.25 at +03:00 is 03:07:08.25Z.
  EXPECT_EQ(formatTimeUTC(e.AddedAt), "2026-03-05T03:07:08.25Z");
  ASSERT_EQ(list.Marks.size(), 1u);
  // Second 08, not 09: the earlier of two equal marks in the file wins.
  EXPECT_EQ(formatTimeUTC(list.Marks[0].AddedAt), "2026-03-05T06:07:08Z");
  // An unreadable file reads as an empty list.
  lib.write(".git/quorvel-watched.json", "{not json");
  EXPECT_TRUE(loadWatch(lib.git()).Watched.empty());
}

TEST(Watch, Refusals) {
  TempLibrary lib;
  std::filesystem::create_directories(lib.path("Book/Part"));
  // "Book" and "book" must be two folders here, so the test needs a disk that tells letter case
  // apart.
  std::filesystem::create_directories(lib.path("book"));
  lib.write("top.html", "x");
  auto svc = openService(lib);
  // Has to come before the cases: the last one, "Book", is refused only because "book" already
  // holds the history they share.
  ASSERT_TRUE(svc->Watch("book"));
  struct Case {
    const char* path;
    const ErrorKind* kind;
    const char* text;
  };
  // A null kind means that just the text is checked. Messages quote the path with escapes, so the
  // single backslash in Book\Part is shown doubled. "a/.." counts as the root because it resolves
  // to it.
  const Case cases[] = {
      {"Book/Part", &kOnlyTopLevel, "only a top-level folder can be tracked: \"Book/Part\""},
      {"Book\\Part", &kOnlyTopLevel, "only a top-level folder can be tracked: \"Book\\\\Part\""},
      {"top.html", &kOnlyTopLevel, "only a top-level folder can be tracked: \"top.html\""},
      {".git", &kStoreNotWatchable, "the version store cannot be watched: \".git\""},
      {".quorvel-tmp-x", &kStoreNotWatchable, "the version store cannot be watched: \".quorvel-tmp-x\""},
      {"", &kRootNotWatchable, "the library root cannot be watched"},
      {".", &kRootNotWatchable, "the library root cannot be watched"},
      {"/", &kRootNotWatchable, "the library root cannot be watched"},
      {"a/..", &kRootNotWatchable, "the library root cannot be watched"},
      {"Book/", nullptr, "not a library path: \"Book/\""},
      {"Book", &kHistoryInUse, "another path already uses this version history: \"book\" and \"Book\""},
  };
  for (const auto& c : cases) {
    auto r = svc->Watch(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text);
    if (c.kind) {
      EXPECT_TRUE(r.error().is(*c.kind)) << c.path;
    }
  }
  auto missing = svc->Watch("Missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  // Backslashes become slashes, which is why Book\Part above is refused as a nested folder.
  EXPECT_EQ(*cleanLibraryPath("Book\\Part"), "Book/Part");
  EXPECT_EQ(svc->WatchedKind(".git"), (std::pair<std::string, bool>{"", false}));

  // Exclusions of unwatched paths, and rules naming another path.
  auto notWatched = svc->SetExclusions("Book", Rules{});
  ASSERT_FALSE(notWatched);
  EXPECT_TRUE(notWatched.error().is(kNotWatched));
  EXPECT_EQ(notWatched.error().message(), "the path is not watched: \"Book\"");
  // The path named in the rules is compared with letter case, although both spellings share one
  // history.
  auto other = svc->SetExclusions("book", Rules{"Book", {"x"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "an exclusion is relative to the watched path: rules name \"Book\", path is \"book\"");
  // The refused call left the stored rules as they were.
  EXPECT_TRUE(svc->Exclusions("book")->Exclude.empty());
  // An empty path in the rules is accepted and stands for the watched one. Repeated exclusions are
  // stored as given, not merged.
  ASSERT_TRUE(svc->SetExclusions("book", Rules{"", {"Notes", "Notes"}, false, true}));
  EXPECT_EQ(svc->Exclusions("book")->Exclude, (std::vector<std::string>{"Notes", "Notes"}));
  ASSERT_TRUE(svc->Close());
  auto closed = svc->Watched();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(kServiceClosed));
}

TEST(Watch, UnwatchAndInheritFromHistory) {
  TempLibrary lib;
  lib.write("book/ch1.html", "<p>один</p>");
  lib.write("book/Notes/n.html", "заметки");
  auto svc = openService(lib);
  EXPECT_TRUE(svc->Unwatch("Nothing"));  // not watched: fine
  ASSERT_TRUE(svc->Watch("book"));
  ASSERT_TRUE(svc->SetExclusions("book", Rules{"book", {"Notes"}, true, false}));
  auto [saved, st] = svc->CreateVersion("book", "Первая");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(svc->Unwatch("book"));
  EXPECT_TRUE(svc->Watched()->empty());
  auto marks = svc->Marks();
  // Unwatching leaves one mark for the book, carrying its media setting, and one for its excluded
  // folder.
  ASSERT_EQ(marks->size(), 2u);
  EXPECT_EQ((*marks)[0].Path, "book");
  EXPECT_TRUE((*marks)[0].MediaImages);
  EXPECT_EQ((*marks)[1].Path, "book/Notes");

  // The same book under another letter case takes the history and its rules.
  std::filesystem::remove_all(lib.path("book"));
  std::filesystem::create_directories(lib.path("Book"));
  // The same change of letter case is refused in the Refusals test; here it passes because "book"
  // was unwatched first.
  auto e = svc->Watch("Book");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Rules.Exclude, (std::vector<std::string>{"Notes"}));
  EXPECT_TRUE(e->Rules.MediaImages);
  EXPECT_FALSE(e->Rules.PreCarve);
  ASSERT_TRUE(svc->Close());
}

}  // namespace
}  // namespace quorvel::versions
