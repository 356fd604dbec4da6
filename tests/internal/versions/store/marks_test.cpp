/*
 * Checks marks, which keep paths out of versions, and how they turn into a book's exclusions and
 * back. Inside a watched book a mark is stored as an exclusion relative to the book; elsewhere it
 * stays in a list under its full path. Watching a folder or saving its first version moves its
 * marks into the book's rules, and unwatching turns those rules into marks again. The last test
 * works on the watch list alone, without a service or files, to check that both forms follow a
 * rename.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/versions/errors.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

std::vector<std::string> markPaths(Service& svc) {
  std::vector<std::string> out;
  auto marks = svc.Marks();
  for (const auto& m : *marks) out.push_back(m.Path);
  return out;
}

TEST(Marks, InsideAndOutsideBooks) {
  TempLibrary lib;
  lib.write("Book/Notes/n.html", "n");
  lib.write("Other/Notes/n.html", "n");
  lib.write("Other/ch.html", "c");
  lib.write("Third/ch.html", "c");
  auto svc = *Service::Open(lib.root());
  ASSERT_TRUE(svc->Watch("Book"));

  // Inside a book a mark is an exclusion; marking again writes nothing.
  ASSERT_TRUE(svc->SetMark("Book/Notes", true));
  EXPECT_EQ(svc->Exclusions("Book")->Exclude, (std::vector<std::string>{"Notes"}));
  EXPECT_TRUE(markPaths(*svc).empty());
  struct stat before {}, after {};
  ::stat(lib.path(".git/quorvel-watched.json").c_str(), &before);
  // The backslash form names the same folder, so it must not add a second rule.
  ASSERT_TRUE(svc->SetMark("Book\\Notes", true));
  ::stat(lib.path(".git/quorvel-watched.json").c_str(), &after);
  // Replacing the file by renaming a new one over it would give it another inode, so an equal
  // inode shows that no such write took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(svc->SetMark("Book/Notes", false));
  EXPECT_TRUE(svc->Exclusions("Book")->Exclude.empty());

  auto tracked = svc->SetMark("Book", true);
  ASSERT_FALSE(tracked);
  EXPECT_TRUE(tracked.error().is(kOnlyTopLevel));
  EXPECT_EQ(tracked.error().message(),
            "only a top-level folder can be tracked: \"Book\" is tracked, so it cannot be marked");
  EXPECT_TRUE(svc->SetMark("", true).error().is(kRootNotWatchable));
  EXPECT_TRUE(svc->SetMark(".git/x", true).error().is(kStoreNotWatchable));

  // Outside every book a mark is kept, once, sorted, with its first time.
  ASSERT_TRUE(svc->SetMark("Other/Notes", true));
  ASSERT_TRUE(svc->SetMark("Other/A", true));
  // The list is sorted, so index 1 is Other/Notes although it was marked first.
  auto first = (*svc->Marks())[1].AddedAt;
  ASSERT_TRUE(svc->SetMark("Other/Notes", true));
  EXPECT_EQ(markPaths(*svc), (std::vector<std::string>{"Other/A", "Other/Notes"}));
  EXPECT_EQ((*svc->Marks())[1].AddedAt, first);
  // Watching the folder turns them into exclusions.
  auto other = svc->Watch("Other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Rules.Exclude, (std::vector<std::string>{"A", "Notes"}));
  EXPECT_TRUE(markPaths(*svc).empty());

  // Saving a first version of a marked folder does the same.
  ASSERT_TRUE(svc->SetMark("Third/ch.html", true));
  // The result is filled in even when the status is an error, so a caller can learn that the
  // folder became watched by a save that stored nothing.
  auto [res, st] = svc->CreateVersion("Third", "");
  // Every file is excluded: nothing to save, but the book is now watched.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNothingNew));
  EXPECT_TRUE(res.Watched);
  EXPECT_EQ(svc->Exclusions("Third")->Exclude, (std::vector<std::string>{"ch.html"}));
  EXPECT_TRUE(markPaths(*svc).empty());
  ASSERT_TRUE(svc->Close());
}

TEST(Marks, UnwatchRoundTripAndAbsorbing) {
  TempLibrary lib;
  lib.write("Book/ch.html", "c");
  lib.write("Gone/ch.html", "c");
  lib.write("file.html", "f");
  auto svc = *Service::Open(lib.root());
  ASSERT_TRUE(svc->Watch("Book"));
  ASSERT_TRUE(svc->SetExclusions("Book", Rules{"Book", {"Notes"}, true, false, true}));
  // The book's own mark carries the media flags, and the exclusion becomes the full path
  // Book/Notes. Watching again restores both, while PreCarve comes back false.
  ASSERT_TRUE(svc->Unwatch("Book"));
  auto marks = *svc->Marks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].Path, "Book");
  EXPECT_TRUE(marks[0].MediaImages);
  EXPECT_FALSE(marks[0].MediaVideo);
  EXPECT_EQ(marks[1].Path, "Book/Notes");
  auto back = svc->Watch("Book");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rules.Exclude, (std::vector<std::string>{"Notes"}));
  EXPECT_TRUE(back->Rules.MediaImages);
  EXPECT_FALSE(back->Rules.PreCarve);
  EXPECT_TRUE(svc->Marks()->empty());

  // A top-level name that is a file never absorbs; a folder gone from disk
  // absorbs when its last version was a folder.
  ASSERT_TRUE(svc->CreateVersion("Gone", "").second);
  std::filesystem::remove_all(lib.path("Gone"));
  auto list = *svc->freshWatchList();
  list.addMark("file.html/x", {}, false, false);
  list.addMark("Gone/Notes", {}, false, false);
  list.addMark("Never/Notes", {}, false, false);
  ASSERT_TRUE(svc->absorbMarks(list, "file.html"));
  ASSERT_TRUE(svc->absorbMarks(list, "Gone"));
  ASSERT_TRUE(svc->absorbMarks(list, "Never"));
  std::vector<std::string> left;
  for (const auto& m : list.Marks) left.push_back(m.Path);
  // Absorbing succeeds even where it takes nothing, so these two marks simply stay. Never is
  // neither on disk nor saved. Upper case sorts before lower case.
  EXPECT_EQ(left, (std::vector<std::string>{"Never/Notes", "file.html/x"}));
  EXPECT_EQ(list.entry("Gone")->Rules.Exclude, (std::vector<std::string>{"Notes"}));
  ASSERT_TRUE(svc->Close());
}

TEST(Marks, RenamesFollowMoves) {
  WatchStore list;
  list.add(WatchEntry{"Book", "", "dir", "", {}, Rules{"Book", {"Notes", "Keep", "Notes/sub"}}, true});
  list.addMark("Other/Notes", {}, false, false);
  list.addMark("Other", {}, true, false);
  list.addMark("Others/x", {}, false, false);
  // Others/x only shares letters with Other and is left alone. Renamed marks keep their places and
  // the list is not sorted again, so Third stands before Others/x.
  list.renameMarks("Other", "Third");
  std::vector<std::string> paths;
  for (const auto& m : list.Marks) paths.push_back(m.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Third", "Third/Notes", "Others/x"}));

  // The arguments are full paths, the rules relative to the book: Notes/sub means Book/Notes/sub,
  // moves to Book/Old/Notes/sub and is stored as Old/Notes/sub.
  list.renameExclusions("Book/Notes", "Book/Old/Notes");
  EXPECT_EQ(list.entry("Book")->Rules.Exclude, (std::vector<std::string>{"Old/Notes", "Keep", "Old/Notes/sub"}));
  // Keep leaves the book, so its rule is dropped, not rewritten.
  list.renameExclusions("Book/Keep", "Elsewhere/Keep");
  EXPECT_EQ(list.entry("Book")->Rules.Exclude, (std::vector<std::string>{"Old/Notes", "Old/Notes/sub"}));

  struct Case {
    const char *e, *from, *to, *want;
    bool stays;
  };
  // In the second row a/x means Book/a/x, which moves to Book/b/x and gives b/x. A rule does not
  // stay when its folder becomes the book itself or when the book is what moves; want is then not
  // compared.
  const Case cases[] = {
      {"a", "Book/a", "Book/b", "b", true},     {"a/x", "Book/a", "Book/b", "b/x", true},
      {"ab", "Book/a", "Book/b", "ab", true},   {"a", "Book/a", "Book", "", false},
      {"a", "Book", "Novel", "", false},        {"a", "Other", "Book", "a", true},
  };
  for (const auto& c : cases) {
    auto [got, stays] = rebaseRule("Book", c.e, c.from, c.to);
    EXPECT_EQ(stays, c.stays) << c.e << " " << c.from << " " << c.to;
    if (stays) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace quorvel::versions
