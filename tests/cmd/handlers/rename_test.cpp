// Rename, copy and move through the real routes against a temporary library:
// companion directories and image links, refusals, and the move protocol
// with stand-in version-store hooks (abort on a failed disk change, moving
// back when the store closed, the move gate against a library switch).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-move-versions.h"
#include "cmd/handlers/handlers-rename.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/urlescape.h"
#include "internal/library/locks.h"
#include "internal/versions/errors.h"
#include "tests/support/as_nobody.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry under `dir` (links not followed) with its content, "<dir>" or
// "<fifo>" (a pipe is never read: that would wait for a writer).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // The default iterator does not descend into linked folders and throws on a folder it may not
  // open, so take snapshots with rights to read the whole tree.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).generic_string();
    // The link test comes first because is_directory() and is_fifo() look through a link: a link
    // to a folder would otherwise be recorded as "<dir>".
    out[rel] = it->is_symlink()     ? "<link>"
               : it->is_directory() ? "<dir>"
               : it->is_fifo()      ? "<fifo>"
                                    : readText(it->path());
  }
  return out;
}

// The paths go into the JSON as they are, without escaping, so a path holding a quote or a
// backslash would break the body. Spaces and Cyrillic letters are fine.
std::string pathsBody(const std::string& source, const std::string& target) {
  return R"({"sourcePath":")" + source + R"(","targetPath":")" + target + R"("})";
}

// Gives each test its own temporary library and points the handlers at it, while the requests go
// through the shared application server. The documents directory and the move hooks are global to
// the process, so TearDown puts both back before the next test.
class Moves : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the switch below, since the setter replaces the only value TearDown could return
    // to.
    saved_ = handlers::DocumentsDir();
    handlers::SetDocumentsDir(lib_.path());
  }
  void TearDown() override {
    // The hooks of a FakeStore hold its address, and that store is a local of the test body,
    // already destroyed when TearDown runs. Empty hooks replace them so no later request calls
    // into it.
    handlers::InstallMoveHooks({});
    handlers::SetDocumentsDir(saved_);
  }
  std::string at(const std::string& rel) const { return lib_ / rel; }
  // Creates the missing parent folders first, so a test can name a deep path such as
  // "Book/sub/deep.txt" in one step.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    writeText(at(rel), text);
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    // The epoch is read for each request, not once in SetUp, so the header carries the value
    // current at the moment of sending.
    return request(appServer().port(), method, target,
                   {{handlers::kEpochHeader, handlers::LibraryEpoch()}}, body);
  }
  // The new name is a bare name, not a path: renaming "Book/ch1.html" to "ch2.html" gives
  // "Book/ch2.html". Both values travel in the query and are escaped here, unlike the move and
  // copy paths, which go in a JSON body.
  HttpReply rename(const std::string& path, const std::string& newName) {
    return call("POST", "/api/files/rename?path=" + handlers::queryEscape(path) +
                            "&newName=" + handlers::queryEscape(newName));
  }
  HttpReply move(const std::string& source, const std::string& target) {
    return call("POST", "/api/files/move", pathsBody(source, target));
  }
  HttpReply copy(const std::string& source, const std::string& target) {
    return call("POST", "/api/files/copy", pathsBody(source, target));
  }
  // For "rename" the target is a bare name, for the others a path from the library root. Whatever
  // is neither "rename" nor "move" becomes a copy, so a misspelt operation in a table would run as
  // a copy without complaint.
  HttpReply run(const std::string& op, const std::string& source, const std::string& target) {
    if (op == "rename") return rename(source, target);
    return op == "move" ? move(source, target) : copy(source, target);
  }

  TempDir lib_;
  std::string saved_;
};

// Copies and moves the disk refuses halfway (a file that may not be read, a
// pipe, a folder that may not be read, a folder the file may not leave):
// the answer names the entry that stopped it as the writer knows it, and
// nothing of the operation is left, neither a partial copy nor a second
// copy of a moved file.
TEST_F(Moves, RefusedCopiesAndMovesLeaveNothing) {
  // The unreadable ch2.html sits between two readable files, so a folder copy may already have
  // written one of them when it is stopped. The closing snapshot would show such a leftover.
  put("Book/ch1.html", "one");
  put("Book/ch2.html", "two");
  put("Book/ch3.html", "three");
  put("Pipe/a.html", "a");
  // The pipe is tried both inside a copied folder and as the source itself. A copy that opened it
  // for reading would hang until a writer came.
  ASSERT_EQ(::mkfifo(at("Pipe/fifo").c_str(), 0644), 0);
  put("Pipe/z.html", "z");
  put("NoRead/a.html", "a");
  put("Locked/x.html", "x");
  // The document itself can be read and so can the first image; only the second image is closed.
  // The copy therefore fails in the companion, and a b.html already written must go away with it.
  put("Doc/a.html", "<img src=\".a.html/1-p.png\">");
  put("Doc/.a.html/0-o.png", "o");
  put("Doc/.a.html/1-p.png", "p");
  ::chmod(at("Book/ch2.html").c_str(), 0);
  ::chmod(at("NoRead").c_str(), 0);
  ::chmod(at("Locked").c_str(), 0555);
  ::chmod(at("Doc/.a.html/1-p.png").c_str(), 0);
  // A local object, so its destructor runs on an early return or a skip too, and before lib_ is
  // removed. Only the folders get their rights back: deleting a file needs rights on its folder,
  // not on the file.
  struct Restore {
    std::string noRead, locked;
    ~Restore() {
      ::chmod(noRead.c_str(), 0755);
      ::chmod(locked.c_str(), 0755);
    }
  } restore{at("NoRead"), at("Locked")};
  // Taken after the rights are changed but outside the AsNobody block, so the closed files and
  // folders are still read with the process's own rights.
  const auto before = snapshot(lib_.path());
  const std::string noRead = "Нет прав на чтение «";
  const std::string readTail = "»: разрешите чтение в свойствах и скопируйте снова.";
  struct Case {
    std::string op, source, target;
    int status;
    std::string text;
  };
  // The last two cases move a file out of a folder with mode 0555: it can be read there but not
  // removed. A move that copied first and deleted afterwards would leave two files, which the
  // closing snapshot rules out.
  const Case cases[] = {
      {"copy", "Book", "Copy", 403, noRead + "Book/ch2.html" + readTail},
      {"copy", "Book/ch2.html", "Book/copy.html", 403, noRead + "Book/ch2.html" + readTail},
      {"copy", "Pipe", "Copy", 400,
       "«Pipe/fifo» — не обычный файл, а канал, сокет или устройство: такое скопировать нельзя."},
      {"copy", "Pipe/fifo", "fifo2", 400,
       "«Pipe/fifo» — не обычный файл, а канал, сокет или устройство: такое скопировать нельзя."},
      {"copy", "NoRead", "Copy", 403, noRead + "NoRead" + readTail},
      {"copy", "Doc/a.html", "Doc/b.html", 403, noRead + "Doc/.a.html/1-p.png" + readTail},
      {"move", "Locked/x.html", "x.html", 403, handlers::kNoPermissionText},
      {"move", "Locked/x.html", "Book/x.html", 403, handlers::kNoPermissionText},
  };
  {
    // The inner block limits the lowered rights to the requests. The closing snapshot has to read
    // the same closed entries as the first one and would fail as nobody.
    AsNobody nobody({lib_.path()});
    if (!nobody.active()) GTEST_SKIP() << "cannot act as nobody here";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.op + " " + c.source + " -> " + c.target);
      auto r = run(c.op, c.source, c.target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.text + "\n");
      // The text names entries by their path in the library, such as "Book/ch2.html"; the absolute
      // path of the library must not reach the client.
      EXPECT_EQ(r.body.find(lib_.path()), std::string::npos);
    }
  }
  EXPECT_EQ(snapshot(lib_.path()), before);
}

// A document with its image in every link form the editor and the image
// upload write, plus a neighbour's link that must survive.
TEST_F(Moves, CompanionFollowsAndLinksAreRewritten) {
  // movedDoc is where the document ends up, from the library root. It is kept apart from target
  // because a rename's target is only the new name. sourceStays is true for a copy alone.
  struct Case {
    std::string op, source, target, movedDoc, doc, expected;
    bool sourceStays;
  };
  // The same image is linked as an escaped API address, as a path from the library root and as a
  // path beside the document. The fourth link belongs to ch10.html: a replacement that matched
  // just ".ch1" would damage it.
  const std::string bookDoc =
      "<img src=\"/api/files/read?path=Book%2F.ch1.html%2Fa.png\"><img src=\"Book/.ch1.html/a.png\">"
      "<img src=\".ch1.html/a.png\"><img src=\"Book/.ch10.html/z.png\">";
  // One space is written as "+" in the first link and as "%20" in the second. Both mean the same
  // file, and the rewritten link keeps the form it had.
  const std::string spaced =
      "<img src=\"/api/files/read?path=My+Book%2F.%D0%B3%D0%BB+1.html%2Fa.png\">"
      "<img src=\"/api/files/read?path=My%20Book%2F.%D0%B3%D0%BB%201.html%2Fa.png\">"
      "<img src=\"My Book/.гл 1.html/a.png\">";
  // A move that keeps the file name changes only the links that name the folder: after
  // "Book/ch1.html" goes to "Other/ch1.html", the link ".ch1.html/a.png" is still right and stays
  // as written.
  const Case cases[] = {
      {"rename", "Book/ch1.html", "ch2.html", "Book/ch2.html", bookDoc,
       "<img src=\"/api/files/read?path=Book%2F.ch2.html%2Fa.png\"><img src=\"Book/.ch2.html/a.png\">"
       "<img src=\".ch2.html/a.png\"><img src=\"Book/.ch10.html/z.png\">",
       false},
      {"move", "Book/ch1.html", "Other/ch1.html", "Other/ch1.html", bookDoc,
       "<img src=\"/api/files/read?path=Other%2F.ch1.html%2Fa.png\"><img src=\"Other/.ch1.html/a.png\">"
       "<img src=\".ch1.html/a.png\"><img src=\"Book/.ch10.html/z.png\">",
       false},
      {"copy", "Book/ch1.html", "Other/copy.html", "Other/copy.html", bookDoc,
       "<img src=\"/api/files/read?path=Other%2F.copy.html%2Fa.png\"><img src=\"Other/.copy.html/a.png\">"
       "<img src=\".copy.html/a.png\"><img src=\"Book/.ch10.html/z.png\">",
       true},
      {"move", "My Book/гл 1.html", "My Book/гл 2.html", "My Book/гл 2.html", spaced,
       "<img src=\"/api/files/read?path=My+Book%2F.%D0%B3%D0%BB+2.html%2Fa.png\">"
       "<img src=\"/api/files/read?path=My%20Book%2F.%D0%B3%D0%BB%202.html%2Fa.png\">"
       "<img src=\"My Book/.гл 2.html/a.png\">",
       false},
      // Out of a folder to the top and back: the top-level companion has no "./".
      {"move", "Book/ch1.html", "top.html", "top.html", bookDoc,
       "<img src=\"/api/files/read?path=.top.html%2Fa.png\"><img src=\".top.html/a.png\">"
       "<img src=\".top.html/a.png\"><img src=\"Book/.ch10.html/z.png\">",
       false},
      {"move", "ch1.html", "Other/ch1.html", "Other/ch1.html",
       "<img src=\"/api/files/read?path=.ch1.html%2Fa.png\">",
       "<img src=\"/api/files/read?path=Other%2F.ch1.html%2Fa.png\">", false},
      // The new name contains the old one: replaced once, not twice.
      {"rename", "Book/a.html", "x.a.html", "Book/x.a.html",
       "<img src=\"/api/files/read?path=Book%2F.a.html%2Fp.png\"><img src=\".a.html/p.png\">",
       "<img src=\"/api/files/read?path=Book%2F.x.a.html%2Fp.png\"><img src=\".x.a.html/p.png\">", false},
  };
  const std::map<std::string, std::string> wanted = {
      {"rename", "Renamed successfully"}, {"move", "Moved successfully"}, {"copy", "Copied successfully"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.source + " -> " + c.target);
    // This removes the library root itself, and the next line creates it again along with "Other".
    // The folder has to exist, because a move into a missing folder is refused and does not create
    // it.
    fs::remove_all(lib_.path());
    fs::create_directories(at("Other"));
    put(c.source, c.doc);
    // The companion is the document's name with a dot in front, in the same folder:
    // "Book/ch1.html" has "Book/.ch1.html". For a document at the top parent_path() is empty, and
    // the join gives ".ch1.html" without a leading slash.
    const std::string oldCompanion = fs::path(c.source).parent_path() / ("." + fs::path(c.source).filename().string());
    const std::string newCompanion =
        fs::path(c.movedDoc).parent_path() / ("." + fs::path(c.movedDoc).filename().string());
    put(oldCompanion + "/a.png", "PNG");
    // No link in the document names this file, so it shows that the companion travels as a whole
    // and not image by image.
    put(oldCompanion + "/encoding.json", R"({"encoding":"utf-8"})");

    auto r = run(c.op, c.source, c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    // A success text has no line end, while the refusals in the other tests end with one.
    EXPECT_EQ(r.body, wanted.at(c.op));
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(readText(at(c.movedDoc)), c.expected);
    EXPECT_EQ(readText(at(newCompanion + "/a.png")), "PNG");
    EXPECT_TRUE(exists(at(newCompanion + "/encoding.json")));
    EXPECT_EQ(exists(at(c.source)), c.sourceStays);
    // The old companion shares the fate of the source: a copy leaves both, a rename or a move
    // leaves neither.
    EXPECT_EQ(exists(at(oldCompanion)), c.sourceStays);
    if (c.sourceStays) {
      EXPECT_EQ(readText(at(c.source)), c.doc);
    }
  }
}

// A folder carries its documents' companions inside it and rewrites no link.
TEST_F(Moves, FolderTravelsWithItsContentUntouched) {
  // "Novel" serves as the bare new name for the rename and as the full target path for the move
  // and the copy, because the folder lies at the top of the library.
  for (std::string op : {"rename", "move", "copy"}) {
    SCOPED_TRACE(op);
    fs::remove_all(lib_.path());
    // The first link names the folder by its old path and still has to come through unchanged, so
    // the test compares the document byte for byte.
    const std::string doc = "<img src=\"Book/.ch1.html/a.png\"><img src=\".ch1.html/a.png\">";
    put("Book/ch1.html", doc);
    put("Book/.ch1.html/a.png", "PNG");
    put("Book/sub/deep.txt", "deep");
    fs::create_symlink("/etc", at("Book/etc-link"));
    auto r = run(op, "Book", "Novel");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(readText(at("Novel/ch1.html")), doc);
    EXPECT_EQ(readText(at("Novel/.ch1.html/a.png")), "PNG");
    EXPECT_EQ(readText(at("Novel/sub/deep.txt")), "deep");
    EXPECT_TRUE(fs::is_symlink(at("Novel/etc-link")));  // carried as a link, never followed
    EXPECT_FALSE(exists(at(".Novel")));
    EXPECT_EQ(exists(at("Book")), op == "copy");
  }
}

// A plain file at the companion path: copy leaves it (and the links), move
// carries it as the companion.
TEST_F(Moves, PlainFileAtCompanionPath) {
  // The copy runs first because it leaves the source and the file beside it in place; the move
  // then starts from the same state.
  const std::string doc = "<img src=\"Book/.ch1.html/a.png\">";
  put("Book/ch1.html", doc);
  put("Book/.ch1.html", "not a folder");
  ASSERT_EQ(copy("Book/ch1.html", "Book/ch2.html").status, 200);
  EXPECT_EQ(readText(at("Book/ch2.html")), doc);
  EXPECT_FALSE(exists(at("Book/.ch2.html")));

  ASSERT_EQ(move("Book/ch1.html", "Book/ch3.html").status, 200);
  EXPECT_EQ(readText(at("Book/.ch3.html")), "not a folder");
  EXPECT_FALSE(exists(at("Book/.ch1.html")));
  // The move rewrites the link although the thing it carried is a plain file: what counts is that
  // the companion path moved, not what lies there.
  EXPECT_EQ(readText(at("Book/ch3.html")), "<img src=\"Book/.ch3.html/a.png\">");
}

// A companion path already taken at the destination: a rename's companion
// stays put (warning, links unchanged); a move or copy merges into a
// leftover folder only when no name would be overwritten.
TEST_F(Moves, TakenCompanionPathNeverOverwrites) {
  // Three scenes follow. All of them answer 200, because a companion that cannot follow does not
  // fail the document's own operation. The links then stay as they were, since the images are
  // still at the old path.
  const std::string doc = "<img src=\"Book/.ch1.html/a.png\">";
  put("Book/ch1.html", doc);
  put("Book/.ch1.html/a.png", "mine");
  put("Book/.ch2.html/a.png", "leftover");
  // The leftover ".ch2.html" holds an a.png as well. After the rename both pictures must still
  // have their own content.
  auto r = rename("Book/ch1.html", "ch2.html");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readText(at("Book/ch2.html")), doc);
  EXPECT_EQ(readText(at("Book/.ch1.html/a.png")), "mine");
  EXPECT_EQ(readText(at("Book/.ch2.html/a.png")), "leftover");

  fs::remove_all(lib_.path());
  put("Book/ch1.html", doc);
  put("Book/.ch1.html/a.png", "mine");
  // Only b.png lies in the leftover folder and the companion brings only a.png, so the two can be
  // merged without a clash.
  put("Other/.ch1.html/b.png", "leftover b");
  ASSERT_EQ(move("Book/ch1.html", "Other/ch1.html").status, 200);
  EXPECT_EQ(readText(at("Other/.ch1.html/a.png")), "mine");
  EXPECT_EQ(readText(at("Other/.ch1.html/b.png")), "leftover b");
  EXPECT_FALSE(exists(at("Book/.ch1.html")));
  EXPECT_EQ(readText(at("Other/ch1.html")), "<img src=\"Other/.ch1.html/a.png\">");

  // This scene goes on from the move above. The copy's companion path already holds an a.png, the
  // same name the source companion would bring, so nothing is merged.
  put("Book/.copy.html/a.png", "clash");
  ASSERT_EQ(copy("Other/ch1.html", "Book/copy.html").status, 200);
  EXPECT_EQ(readText(at("Book/.copy.html/a.png")), "clash");
  // The copy goes on showing the images of the document it came from, whose companion is still in
  // "Other".
  EXPECT_EQ(readText(at("Book/copy.html")), "<img src=\"Other/.ch1.html/a.png\">");
}

// A document copied or moved into its own companion directory: the
// companion cannot follow into itself and stays where it is.
TEST_F(Moves, DocumentIntoItsOwnCompanion) {
  // The copy comes first, since it needs ch1.html, which the move takes away.
  put("Book/ch1.html", "<img src=\"Book/.ch1.html/a.png\">");
  put("Book/.ch1.html/a.png", "PNG");
  ASSERT_EQ(copy("Book/ch1.html", "Book/.ch1.html/c.html").status, 200);
  ASSERT_EQ(move("Book/ch1.html", "Book/.ch1.html/m.html").status, 200);
  // The complete listing also shows what must be absent: ch1.html is gone from its old place, and
  // neither c.html nor m.html received a companion of its own.
  EXPECT_EQ(snapshot(at("Book")), (std::map<std::string, std::string>{
                                      {".ch1.html", "<dir>"},
                                      {".ch1.html/a.png", "PNG"},
                                      {".ch1.html/c.html", "<img src=\"Book/.ch1.html/a.png\">"},
                                      {".ch1.html/m.html", "<img src=\"Book/.ch1.html/a.png\">"},
                                  }));
}

TEST_F(Moves, RefusalsChangeNothing) {
  // ch2.html is the taken name for the conflict cases. The companion folder ".ch1.html" is one
  // too: a document cannot be renamed to the path its own companion occupies. "A/sub" serves the
  // attempts to put a folder inside itself.
  put("Book/ch1.html", "one");
  put("Book/ch2.html", "two");
  put("Book/.ch1.html/a.png", "PNG");
  fs::create_directories(at("A/sub"));
  const auto before = snapshot(lib_.path());
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // Some inputs are less plain than they look. "%C2%85" is the control character U+0085 in UTF-8,
  // refused like a slash. "Book/../../x" climbs above the library once its dots are resolved, and
  // "." is the library root itself. Moving "Book/ch2.html" to "Book" names the folder the file
  // lies in, which counts as a taken place rather than as "move into this folder".
  const Case cases[] = {
      {"GET", "/api/files/rename?path=Book/ch1.html&newName=x", "", 405, "Method not allowed"},
      {"PUT", "/api/files/copy", pathsBody("Book/ch1.html", "x"), 405, "Method not allowed"},
      {"DELETE", "/api/files/move", pathsBody("Book/ch1.html", "x"), 405, "Method not allowed"},
      {"POST", "/api/files/rename?newName=x", "", 400, "Path parameter required"},
      {"POST", "/api/files/rename?path=Book/ch1.html", "", 400, "New name parameter required"},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=a%2Fb", "", 400, std::string(handlers::kNameCharacterText)},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=a%5Cb", "", 400, std::string(handlers::kNameCharacterText)},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=a%3Ab", "", 400, std::string(handlers::kNameCharacterText)},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=a%C2%85b", "", 400, std::string(handlers::kNameCharacterText)},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=" + escapePath("Глава 3. Отъезд."), "", 400,
       std::string(handlers::kNameTrailingText)},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=" + escapePath("Глава 3 "), "", 400,
       std::string(handlers::kNameTrailingText)},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=con.txt", "", 400, std::string(handlers::kNameSystemText)},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=LPT1", "", 400, std::string(handlers::kNameSystemText)},
      {"POST", "/api/files/rename?path=../ch1.html&newName=x", "", 400,
       "Invalid path: must be within documents directory"},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=.git", "", 400, std::string(handlers::kNameSystemText)},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=.quorvel-x", "", 400, std::string(handlers::kNameProgramText)},
      {"POST", "/api/files/rename?path=Book/none.html&newName=x", "", 404,
       "Такого файла или папки уже нет: возможно, их переместили или удалили."},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=ch2.html", "", 409,
       "Файл или папка с таким именем уже есть: выберите другое имя."},
      {"POST", "/api/files/rename?path=Book/ch1.html&newName=.ch1.html", "", 409,
       "Файл или папка с таким именем уже есть: выберите другое имя."},
      {"POST", "/api/files/copy", "not json", 400, "Invalid JSON in request body"},
      {"POST", "/api/files/move", R"({"sourcePath":1,"targetPath":"x"})", 400, "Invalid JSON in request body"},
      {"POST", "/api/files/move", "[]", 400, "Invalid JSON in request body"},
      {"POST", "/api/files/copy", "{}", 400, "Source path and target path are required"},
      {"POST", "/api/files/move", R"({"sourcePath":"Book/ch1.html"})", 400,
       "Source path and target path are required"},
      {"POST", "/api/files/copy", pathsBody("/etc/passwd", "x"), 400, "Invalid source path"},
      {"POST", "/api/files/move", pathsBody("Book/ch1.html", "Book/../../x"), 400, "Invalid target path"},
      {"POST", "/api/files/move", pathsBody("Book/ch1.html", "."), 400, "Invalid target path"},
      {"POST", "/api/files/copy", pathsBody("Book/none", "x"), 404, "Такого файла или папки уже нет: возможно, их переместили или удалили."},
      {"POST", "/api/files/copy", pathsBody("Book/ch1.html", "Book/ch2.html"), 409,
       "На этом месте уже есть файл или папка с таким именем: выберите другое."},
      {"POST", "/api/files/move", pathsBody("Book/ch2.html", "Book"), 409, "На этом месте уже есть файл или папка с таким именем: выберите другое."},
      {"POST", "/api/files/copy", pathsBody("A", "A/sub/x"), 400, "Папку нельзя скопировать внутрь неё самой: выберите другое место."},
      {"POST", "/api/files/move", pathsBody("A", "A/x"), 400, "Папку нельзя переместить внутрь неё самой: выберите другое место."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // One comparison after the loop covers all the cases, as they share one library and none of them
  // may change it.
  EXPECT_EQ(snapshot(lib_.path()), before);

  // A prefix is not an ancestor: A to AB is a plain move.
  auto r = move("A", "AB");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::is_directory(at("AB/sub")));
}

// Stand-in store hooks that record what the handlers ask.
struct FakeStore {
  // The hooks run on the server's threads while the test reads from its own, so calls and lastPlan
  // are written under this lock. The two functions below are not covered by it: replace them only
  // while no move is running.
  std::mutex mu;
  std::vector<std::string> calls;
  // Empty means the default answer, a plan that points to the number 7. A test sets it to refuse,
  // or to act between the handler's checks and its change on disk.
  std::function<Result<handlers::MovePlan>(const Context&, const std::string&, const std::string&)> prepare;
  std::function<Status()> apply = [] { return Status{}; };
  // The plan the handler last passed to apply, kept so a test can see that it is the one prepare
  // gave out.
  handlers::MovePlan lastPlan;

  // The hooks capture this, so the store must stay at its address for as long as requests can
  // reach them.
  void install() {
    handlers::MoveHooks h;
    h.prepare = [this](const Context& ctx, const std::string& from, const std::string& to) {
      // Recorded before the test's own function runs, so a refused plan still leaves its line in
      // the list.
      record("prepare " + from + " -> " + to);
      if (prepare) return prepare(ctx, from, to);
      return Result<handlers::MovePlan>(std::make_shared<int>(7));
    };
    h.apply = [this](const Context&, const handlers::MovePlan& plan) {
      // A null plan is logged as "none", which makes a handler that lost the plan on the way
      // visible in the comparison.
      record(std::string("apply ") + (plan ? "plan" : "none"));
      {
        // The lock ends with this inner block, before apply() runs. That function may block for as
        // long as the test wants, and record() and taken() have to keep working meanwhile.
        std::lock_guard lock(mu);
        lastPlan = plan;
      }
      return apply();
    };
    h.abort = [this](const Context&, const handlers::MovePlan& plan) {
      record(std::string("abort ") + (plan ? "plan" : "none"));
    };
    handlers::InstallMoveHooks(std::move(h));
  }
  void record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Hands the list over and empties it, so each check sees only the calls made since the previous
  // one.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

TEST_F(Moves, StoreHooksAroundTheDiskChange) {
  FakeStore store;
  store.install();
  fs::create_directories(at("Other"));
  put("Book/ch1.html", "<img src=\"Book/.ch1.html/a.png\">");
  put("Book/.ch1.html/a.png", "PNG");

  // The store re-enters the handler's path locks under its owner token.
  store.prepare = [](const Context& ctx, const std::string& from, const std::string& to)
      -> Result<handlers::MovePlan> {
    // The token in the context marks the lock owner. Without it the store could not take paths
    // that the handler already holds.
    if (!library::TokenFrom(ctx)) return fail(Error("no owner token"));
    // The handler holds both paths at this point. If the owner were not recognised, the 200 ms
    // limit would turn an endless wait into a refusal, and the rename would not answer 200.
    auto again = handlers::PathLocks().LockManyCtx(ctx.withTimeout(200ms), {from, to});
    if (!again) return fail(wrap(again.error(), "the paths are busy"));
    return handlers::MovePlan(std::make_shared<int>(7));
  };
  auto r = rename("Book/ch1.html", "ch2.html");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store.taken(), (std::vector<std::string>{"prepare Book/ch1.html -> Book/ch2.html", "apply plan"}));
  // The 7 put in by prepare comes back out of apply, so the handler passes the plan through
  // without changing it.
  EXPECT_EQ(*std::static_pointer_cast<const int>(store.lastPlan), 7);
  EXPECT_TRUE(exists(at("Book/.ch2.html/a.png")));

  // A refusal while planning touches nothing on disk.
  const auto before = snapshot(lib_.path());
  struct Refusal {
    Error err;
    int status;
    std::string text;
  };
  // The first two errors are known causes wrapped with details and get their own status and text.
  // The third is unknown and gets the general 500. The answers carry none of the wrapped wording.
  const Refusal refusals[] = {
      {wrap(versions::kHistoryInUse, "\"Other/ch2.html\" already holds versions"), 409,
       "В этом месте уже есть история версий другого пути"},
      {wrap(versions::kStoreNotWatchable, ".git/x"), 400, "Этот путь нельзя перемещать"},
      {Error("the paths are busy: context deadline exceeded"), 500,
       "Не удалось перенести историю версий. Файлы остались на прежнем месте."},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.text);
    store.prepare = [&](const Context&, const std::string&, const std::string&) -> Result<handlers::MovePlan> {
      return fail(f.err);
    };
    r = move("Book/ch2.html", "Other/ch2.html");
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(r.body, f.text + "\n");
    // Neither apply nor abort follows a failed prepare: there is no plan to carry out or to drop.
    EXPECT_EQ(store.taken(), (std::vector<std::string>{"prepare Book/ch2.html -> Other/ch2.html"}));
    EXPECT_EQ(snapshot(lib_.path()), before);
  }
  // Back to the default plan, so the next failure comes from the disk and not from planning.
  store.prepare = nullptr;

  // The disk change fails after planning (the target's folder is missing):
  // the plan is dropped, never applied.
  r = move("Book/ch2.html", "Missing/ch2.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, std::string(handlers::kNoSuchPlaceText) + "\n");
  EXPECT_EQ(store.taken(),
            (std::vector<std::string>{"prepare Book/ch2.html -> Missing/ch2.html", "abort plan"}));
  EXPECT_EQ(snapshot(lib_.path()), before);

  // Another program takes the new name after the check: it is not replaced.
  store.prepare = [&](const Context&, const std::string&, const std::string&) -> Result<handlers::MovePlan> {
    // The prepare hook runs after the handler has found the name free and before it renames, so
    // writing the file here hits that gap each time without any timing.
    writeText(at("Book/ch3.html"), "intruder");
    return handlers::MovePlan(std::make_shared<int>(7));
  };
  r = rename("Book/ch2.html", "ch3.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(readText(at("Book/ch3.html")), "intruder");
  EXPECT_TRUE(exists(at("Book/ch2.html")));
  EXPECT_EQ(store.taken(), (std::vector<std::string>{"prepare Book/ch2.html -> Book/ch3.html", "abort plan"}));
  // Without this the later steps would start from a tree with a foreign file in it.
  fs::remove(at("Book/ch3.html"));
  store.prepare = nullptr;

  // Carrying the histories failed: the store answered (and moved back itself).
  store.apply = [] { return Status(fail(Error("replay \"Book/ch2.html\": broken"))); };
  r = move("Book/ch2.html", "Other/ch2.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Не удалось перенести историю версий. Файлы остались на прежнем месте.\n");
  EXPECT_EQ(store.taken(), (std::vector<std::string>{"prepare Book/ch2.html -> Other/ch2.html", "apply plan"}));
  // The following steps need the document at "Book/ch2.html" again.
  fs::rename(at("Other/ch2.html"), at("Book/ch2.html"));  // what the store would have done

  // The store closed between planning and applying: the handler moves back,
  // the companion stays where it was, the plan is dropped.
  store.apply = [] { return Status(fail(wrap(versions::kServiceClosed, "apply move"))); };
  for (std::string op : {"rename", "move"}) {
    SCOPED_TRACE(op);
    // Taken in each round. Since the operation is undone, the second round starts with the same
    // document as the first.
    const auto was = snapshot(lib_.path());
    r = op == "rename" ? rename("Book/ch2.html", "ch9.html") : move("Book/ch2.html", "Other/ch9.html");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "Библиотека изменилась в другом окне; файлы возвращены на прежнее место.\n");
    EXPECT_EQ(snapshot(lib_.path()), was);
    auto calls = store.taken();
    // The first entry is the prepare line, whose target differs between the two operations; the
    // order of the other two is what matters here.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "apply plan");
    EXPECT_EQ(calls[2], "abort plan");
  }

  // Copy leaves the store alone.
  r = copy("Book/ch2.html", "Other/c.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(store.taken().empty());
}

TEST_F(Moves, LibrarySwitchWaitsForARunningMove) {
  // Three files, because each move takes its file to the top of the library and a second move
  // could not use it again.
  put("Book/a.html", "a");
  put("Book/b.html", "b");
  put("Book/c.html", "c");

  // No store: a held switch does not delay a move.
  auto release = handlers::EnterLibrarySwitch();
  EXPECT_EQ(move("Book/c.html", "c.html").status, 200);
  release();

  FakeStore store;
  store.install();
  // entered tells the test that the move has reached apply, and resume lets it go on. A promise
  // can be set only once, so this apply function may run for a single move.
  std::promise<void> entered, resume;
  auto resumed = resume.get_future().share();
  store.apply = [&] {
    entered.set_value();
    resumed.wait();
    return Status{};
  };
  auto running = std::async(std::launch::async, [&] { return move("Book/a.html", "a.html").status; });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<bool> switched{false};
  // The release function is handed back through the future instead of being called here, so the
  // test decides how long the switch lasts.
  auto sw = std::async(std::launch::async, [&] {
    auto rel = handlers::EnterLibrarySwitch();
    switched = true;
    return rel;
  });
  // Time enough for a switch that ignored the move to finish. A slow machine cannot make this
  // check fail, because a switch that waits stays at false until resume is set.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(switched) << "the switch went ahead of a running move";
  resume.set_value();
  EXPECT_EQ(running.get(), 200);
  // Returns only once the switch has the gate, so from here on the test holds it.
  auto switchRelease = sw.get();
  EXPECT_TRUE(switched);

  // While the switch holds the gate, a new move waits behind it.
  store.apply = [] { return Status{}; };
  auto waiting = std::async(std::launch::async, [&] { return move("Book/b.html", "b.html").status; });
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  // The waiting move has not touched the disk yet, so it stands at the gate before its change and
  // not after it.
  EXPECT_TRUE(exists(at("Book/b.html")));
  switchRelease();
  switchRelease();  // a second call does nothing
  EXPECT_EQ(waiting.get(), 200);
  EXPECT_TRUE(exists(at("b.html")));
}

}  // namespace
}  // namespace quorvel::testing
