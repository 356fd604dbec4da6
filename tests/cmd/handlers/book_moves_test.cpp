// Moving a watched book through the file API: the watch list keeps books
// at the top level only, so a move that would put one below it is refused
// before anything moves, while a new top-level name carries the history.
#include <gtest/gtest.h>

#include "cmd/handlers/handlers-move-versions.h"
#include "tests/cmd/handlers/versions_api_fixture.h"

namespace quorvel::testing {
namespace {

class BookMoves : public VersionsAPI {
 protected:
  // The number of versions in the timeline of one file.
  int timeline(const std::string& file) {
    auto j = parsed(call("GET", "/api/versions/file?file=" + escapePath(file)));
    return j.value("total", -1);
  }
  std::vector<std::string> watchedPaths() {
    std::vector<std::string> out;
    for (const auto& e : parsed(call("GET", "/api/versions/watch"))) out.push_back(e["path"]);
    return out;
  }
  HttpReply move(const std::string& from, const std::string& to) {
    return call("POST", "/api/files/move", json{{"sourcePath", from}, {"targetPath", to}}.dump());
  }
  std::string branchHead(const std::string& book) {
    ProcessSpec spec;
    spec.argv = {"/usr/bin/git", "--git-dir=" + lib_ / ".git",
                 "rev-parse",    "-q",
                 "--verify",     "refs/heads/quorvel/" + *versions::refName(book)};
    return runProcess(spec).out;
  }
};

TEST_F(BookMoves, AWatchedBookDraggedOntoAnotherIsRefusedAndARenameCarriesItsHistory) {
  put("Зимний роман/Глава 1", "<p>Снег.</p>");
  put("Сборник/Предисловие", "<p>Вступление.</p>");
  put("Заметки/о снеге.txt", "снег\n");
  save("Зимний роман", "первая");
  put("Зимний роман/Глава 1", "<p>Снег идёт.</p>");
  save("Зимний роман", "вторая");
  save("Сборник", "сборник");
  ASSERT_EQ(timeline("Зимний роман/Глава 1"), 2);
  const std::string head = branchHead("Зимний роман");
  ASSERT_FALSE(head.empty());

  // The drag onto the other book, and the same move to a deeper folder.
  for (const std::string& target : {"Сборник/Зимний роман", "Сборник/Старое/Зимний роман"}) {
    SCOPED_TRACE(target);
    auto r = move("Зимний роман", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(handlers::kBookLeavesTopLevelText) + "\n");
    EXPECT_EQ(readText(lib_ / "Зимний роман/Глава 1"), "<p>Снег идёт.</p>");
    EXPECT_FALSE(fs::exists(lib_ / "Сборник/Зимний роман"));
    EXPECT_FALSE(fs::exists(lib_ / ".git/quorvel-pending-move.json"));
    EXPECT_EQ(timeline("Зимний роман/Глава 1"), 2);
    EXPECT_EQ(branchHead("Зимний роман"), head);
    EXPECT_EQ(watchedPaths(), (std::vector<std::string>{"Зимний роман", "Сборник"}));
  }

  // A folder that is no book still goes into a book.
  auto notes = move("Заметки", "Сборник/Заметки");
  EXPECT_EQ(notes.status, 200) << notes.body;
  EXPECT_EQ(readText(lib_ / "Сборник/Заметки/о снеге.txt"), "снег\n");

  // Another top-level name: the history follows the book.
  auto renamed = call("POST", "/api/files/rename?path=" + escapePath("Зимний роман") +
                                  "&newName=" + escapePath("Летний роман"));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(timeline("Летний роман/Глава 1"), 2);
  EXPECT_EQ(timeline("Зимний роман/Глава 1"), 0);
  EXPECT_EQ(watchedPaths(), (std::vector<std::string>{"Летний роман", "Сборник"}));
  auto moved = move("Летний роман", "Осенний роман");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(timeline("Осенний роман/Глава 1"), 2);
}

}  // namespace
}  // namespace quorvel::testing
