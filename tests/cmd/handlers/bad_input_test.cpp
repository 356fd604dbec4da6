// Requests the file and versions routes cannot carry out as asked: a name
// that is not UTF-8, a folder that is not there, exclusions that could never
// name a path in a book, a retention rule left half filled. Each is answered
// 4xx with a plain text that says what is wrong, never the library's
// absolute path, and changes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "app.h"
#include "tests/cmd/handlers/versions_api_fixture.h"

namespace quorvel::testing {
namespace {

// Three tests send requests that must be refused through the VersionsAPI fixture and compare
// status and body exactly. The first two walk tables of cases and compare the library on disk
// before and after: the first once around its whole table, the second around each request, because
// some of its cases rearrange the disk themselves. The third builds its requests from the
// program's route table and checks one shared refusal. The cases of a table run in order against
// one library, so what one leaves behind is there for the next.
class BadInput : public VersionsAPI {};

TEST_F(BadInput, IsAnsweredWithWhatIsWrong) {
  put("Book/a.txt", "text\n");
  save("Book", "first");
  // Taken after the save, so that the save's own effects are part of the starting state. It holds
  // names, not contents, and leaves out any path containing "/.git", where the version store
  // lives.
  const std::vector<std::string> before = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(lib_.path()))
      if (e.path().string().find("/.git") == std::string::npos) names.push_back(e.path().string());
    // Directory iteration promises no order, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }();

  // Plain answers end in a newline, which the constants lack; without it the exact comparison of
  // bodies would fail.
  const std::string notUTF8 = std::string(handlers::kNotUTF8Text) + "\n";
  const std::string noPlace = std::string(handlers::kNoSuchPlaceText) + "\n";
  // Paths in a JSON body are not percent-decoded as a query is. The target "%2e%2e/outside/x"
  // therefore names a folder literally called %2e%2e, which does not exist, and the answer is 404.
  auto pair = [](const std::string& from, const std::string& to) {
    return json{{"sourcePath", from}, {"targetPath", to}}.dump();
  };
  // The inner braces make a one-element JSON array. Taking a std::string keeps the length, so the
  // three bytes of "a\0b" arrive whole, where a C string would end after the a.
  auto exclude = [](const std::string& e) {
    return json{{"path", "Book"}, {"exclude", {e}}}.dump();
  };
  auto record = [](const char* code, const char* message) {
    return json{{"code", code}, {"message", message}};
  };
  // Exclusions are written from the book's folder, so "Book/a.txt", a path from the library's
  // root, gets this answer too. The book's own name has a separate record.
  const json badExclusion =
      record("bad_exclusion",
             "Это исключение не подходит: укажите файл или папку внутри книги путём от папки "
             "книги, без «..», двоеточий, служебных символов и зарезервированных имён вроде con.");
  const json badRule =
      record("bad_rule",
             "Правило удаления старых версий заполнено не до конца: укажите, сколько последних "
             "версий оставить, за сколько месяцев их хранить или какие версии удалить.");
  // Gives the target and the body together, so that one policy can be sent both to the preview and
  // to the prune itself.
  auto prune = [](const std::string& route, json policy) {
    return std::pair<std::string, std::string>{"/api/versions/" + route,
                                               json{{"path", "Book"}, {"policy", policy}}.dump()};
  };
  struct Case {
    std::string what, method, target, body;
    int status;
    json answer;  // a string: the whole plain body; an object: the JSON record
  };
  // The bytes ff and fe occur in no UTF-8 text. The pair c0 ae is an overlong spelling of the dot,
  // 0x2E, so %c0%ae%c0%ae/x would become ../x in a lenient decoder; here it has to fail as bad
  // UTF-8.
  const std::vector<Case> cases = {
      // The file API.
      {"save under a name that is not UTF-8", "POST", "/api/files/write?path=%ff%fe", "x", 400,
       notUTF8},
      {"save below an overlong dot-dot", "POST", "/api/files/write?path=%c0%ae%c0%ae/x", "x", 400,
       notUTF8},
      {"new file not UTF-8", "POST", "/api/files/new?path=Book%2F%ff", "", 400, notUTF8},
      {"new folder not UTF-8", "POST", "/api/folders/new?path=%fe", "", 400, notUTF8},
      {"read not UTF-8", "GET", "/api/files/read?path=Book%2F%ff", "", 400, notUTF8},
      {"tree not UTF-8", "GET", "/api/files/tree?path=%ff", "", 400, notUTF8},
      {"rename to a name not UTF-8", "POST", "/api/files/rename?path=Book%2Fa.txt&newName=%ff", "",
       400, notUTF8},
      {"save into a missing folder", "POST", "/api/files/write?path=Gone%2Fx.txt", "x", 404,
       noPlace},
      {"tree of a missing folder", "GET", "/api/files/tree?path=Gone", "", 404, noPlace},
      {"copy into a folder named %2e%2e", "POST", "/api/files/copy",
       pair("Book/a.txt", "%2e%2e/outside/x"), 404, noPlace},
      {"move into a missing folder", "POST", "/api/files/move", pair("Book/a.txt", "Gone/a.txt"),
       404, noPlace},
      // The versions API.
      {"watch a missing folder", "POST", "/api/versions/watch", R"({"path":"Gone"})", 404,
       record("missing_path",
              "Такой папки или файла в библиотеке нет: возможно, их переместили или удалили.")},
      {"exclude ../x", "PUT", "/api/versions/exclusions", exclude("../x"), 400, badExclusion},
      {"exclude a:b", "PUT", "/api/versions/exclusions", exclude("a:b"), 400, badExclusion},
      {"exclude con.txt", "PUT", "/api/versions/exclusions", exclude("con.txt"), 400, badExclusion},
      {"exclude a name with a trailing dot", "PUT", "/api/versions/exclusions", exclude("notes."),
       400, badExclusion},
      {"exclude a NUL", "PUT", "/api/versions/exclusions", exclude(std::string("a\0b", 3)), 400,
       badExclusion},
      {"exclude by the library path", "PUT", "/api/versions/exclusions", exclude("Book/a.txt"), 400,
       badExclusion},
      {"exclude the book itself", "PUT", "/api/versions/exclusions", exclude("Book"), 400,
       record("book_excluded",
              "Саму книгу исключить нельзя: исключают только файлы и папки внутри неё.")},
  };
  std::vector<Case> all = cases;
  // Four incomplete policies, each sent to two routes, add 8 cases to the 19 above. Both routes
  // must give the same record, so a preview cannot accept a rule that the prune refuses.
  for (const auto& [what, policy] : std::vector<std::pair<std::string, json>>{
           {"no mode", json::object()},
           {"months without a count", {{"mode", "months"}}},
           {"hashes without any", {{"mode", "hashes"}, {"hashes", json::array()}}},
           {"an unknown mode", {{"mode", "some"}}},
       })
    for (const std::string route : {"prune/preview", "prune"}) {
      auto [target, body] = prune(route, policy);
      all.push_back({route + ", " + what, "POST", target, body, 400, badRule});
    }

  for (const auto& c : all) {
    SCOPED_TRACE(c.what);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A plain answer is compared byte for byte, an object after parsing, so key order and spacing
    // in the JSON do not matter.
    if (c.answer.is_string())
      EXPECT_EQ(r.body, c.answer.get<std::string>());
    else
      EXPECT_EQ(parsed(r), c.answer) << r.body;
    EXPECT_EQ(r.body.find(lib_.path()), std::string::npos)
        << "names the library's place: " << r.body;
  }

  // Nothing was made, and the book's rules and history are as they were.
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(lib_.path()))
    if (e.path().string().find("/.git") == std::string::npos) after.push_back(e.path().string());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  // None of the refused exclusions was stored, not even in part.
  EXPECT_EQ(parsed(call("GET", "/api/versions/exclusions?path=Book"))["exclude"], json::array());
  // The one version is the save at the top: the refused prunes removed nothing and the refused
  // writes added no version.
  EXPECT_EQ(parsed(call("GET", "/api/versions?path=Book")).size(), 1u);
}


// Requests of the versions routes that name what is not there, what is no
// file or folder, a version that cannot be one, or a place the disk no
// longer has in the version's shape: each is answered 4xx with what is
// wrong, logs nothing as a fault of the program, and changes nothing.
TEST_F(BadInput, VersionsRequestsSayWhatIsWrong) {
  put("Book/a.txt", "text\n");
  put("Book/sub/b.txt", "b\n");
  // Other is never saved, which leaves it unwatched for the cases that need such a book.
  put("Other/o.txt", "o\n");
  // Kept because it is a real version, but of Book. Restoring Other's file from it gets past the
  // check of the hash's form and fails as a foreign version.
  const std::string first = save("Book", "first");
  put("Book/a.txt", "text 2\n");
  save("Book", "second");
  // The pipes are made after both saves, so no saved version had to deal with them. Without them
  // the pipe cases would test nothing, hence the ASSERT.
  ASSERT_EQ(::mkfifo((lib_ / "Book/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((lib_ / "Fifo").c_str(), 0600), 0);
  auto disk = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(lib_.path())) {
      const std::string p = e.path().string();
      if (p.find("/.git") != std::string::npos) continue;
      // Gives "Book/a.txt=text 2" for a file, "Book/sub/" for a folder and the bare path for a
      // pipe. A pipe must not be read: opening one waits until somebody writes to it.
      names.push_back(p + (e.is_regular_file() ? "=" + readText(p) : e.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string watchList = lib_ / ".git/quorvel-watched.json";
  // A list replaced by a new file shows up as another inode, one rewritten in place as another
  // modification time. Even a rewrite with the same contents is noticed.
  auto listStamp = [&] {
    // Starts as zeros, so a list that does not exist gives a steady pair rather than stray values.
    struct stat st {};
    ::stat(watchList.c_str(), &st);
    // Seconds and nanoseconds joined in one number: 2 s and 5 ns give 2000000005.
    return std::pair<ino_t, int64_t>{st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  };

  auto record = [](const char* code, std::string message) {
    return json{{"code", code}, {"message", message}};
  };
  auto body = [](json j) { return j.dump(); };
  const json missing = record("missing_path", "Такой папки или файла в библиотеке нет: возможно, их переместили или удалили.");
  const json notFile = record("not_file",
                              "Это не файл и не папка, а особый объект (например, именованный канал или устройство): "
                              "его версии не сохраняются.");
  const json badVersion = record("bad_version", "Версия указана неверно: такого обозначения версии не бывает.");
  const json notWatched = record("not_watched", kNotWatched);
  // A case that leaves out the last two members gets empty functions, which the loop tests for
  // before calling.
  struct Case {
    std::string what, method, target, body;
    int status;
    json answer;
    std::function<void()> before = {}, after = {};
  };
  const std::vector<Case> cases = {
      {"a version of a missing file in a book", "POST", "/api/versions", R"({"path":"Book/nosuch.html"})", 404,
       missing},
      {"a version of a missing book", "POST", "/api/versions", R"({"path":"Gone"})", 404, missing},
      {"a version of a pipe in a book", "POST", "/api/versions", R"({"path":"Book/fifo"})", 400, notFile},
      {"a version of a pipe", "POST", "/api/versions", R"({"path":"Fifo"})", 400, notFile},
      {"a file restored from another book", "POST", "/api/versions/file/restore",
       body({{"path", "Book"}, {"file", "Other/o.txt"}, {"hash", first}}), 400,
       record("not_inside", "Этот файл лежит не в этой книге: его восстанавливают из версий той книги, где он лежит.")},
      {"the book restored as a file", "POST", "/api/versions/file/restore",
       body({{"path", "Book"}, {"file", "Book"}, {"hash", first}}), 400,
       record("whole_book", "Укажите файл внутри книги: книгу целиком восстанавливают из списка её версий.")},
      {"a file restored from version zz", "POST", "/api/versions/file/restore",
       body({{"path", "Book"}, {"file", "Book/a.txt"}, {"hash", "zz"}}), 400, badVersion},
      {"a file of an unwatched book restored from another book's version", "POST", "/api/versions/file/restore",
       body({{"path", "Other"}, {"file", "Other/o.txt"}, {"hash", first}}), 409,
       record("foreign_version", "Эта версия из истории другой книги или файла.")},
      {"a restore of version xyz", "POST", "/api/versions/restore", body({{"path", "Book"}, {"hash", "xyz"}}), 400,
       badVersion},
      {"a restore without a version", "POST", "/api/versions/restore", body({{"path", "Book"}}), 400,
       record("bad_version", "Не указано, какую версию восстановить.")},
      {"a reclaim of no backups", "POST", "/api/versions/reclaim",
       body({{"path", "Book"}, {"backups", json::array()}}), 400,
       record("no_backups",
              "Не выбрано ни одной резервной копии: отметьте те, что нужно удалить. Если у книги их нет, "
              "освобождать нечего.")},
      {"a watch of a name with a colon", "POST", "/api/versions/watch", R"({"path":"Other/a:b.html"})", 400,
       record("bad_path", handlers::kNameCharacterText)},
      {"a watch of a name ending in a dot", "POST", "/api/versions/watch", R"({"path":"Other/x."})", 400,
       record("bad_path", handlers::kNameTrailingText)},
      {"a watch of a name the program keeps", "POST", "/api/versions/watch", R"({"path":"Other/.quorvel-x"})", 400,
       record("bad_path", handlers::kNameProgramText)},
      {"an unwatch of a missing path", "DELETE", "/api/versions/watch?path=Gone", "", 404, notWatched},
      {"an unwatch of a book never watched", "DELETE", "/api/versions/watch?path=Other", "", 404, notWatched},
      {"a mark of a missing path", "POST", "/api/versions/marks", R"({"path":"Gone","on":true})", 404, missing},
      {"a mark cleared that was never set", "POST", "/api/versions/marks", R"({"path":"Other","on":false})", 404,
       record("not_marked", "Этот файл или папка и так не исключены из версий.")},
      {"a discard where a folder stands in place of a file", "POST", "/api/versions/discard",
       R"({"path":"Book"})", 409,
       record("folder_for_file",
              "Файлы книги не изменены: на месте файла «Book/a.txt» из версии лежит папка. Переименуйте или уберите "
              "её и повторите."),
       // The folder stays: the discard kept it in the version it saved
       // first, which the next discard puts back.
       [&] {
         // The file has to go first, since put then needs a folder of the same name.
         fs::remove(lib_ / "Book/a.txt");
         put("Book/a.txt/mine.txt", "mine\n");
       }},
      {"a discard where a file stands in place of a folder", "POST", "/api/versions/discard", R"({"path":"Book"})",
       409,
       record("file_for_folder",
              "Файлы книги не изменены: на месте папки «Book/sub» из версии лежит файл. Переименуйте или уберите "
              "его и повторите."),
       [&] {
         // Only the folder Book/sub is in conflict by now, so the answer must name it and not
         // Book/a.txt from the case before.
         fs::remove_all(lib_ / "Book/sub");
         put("Book/sub", "mine\n");
       },
       [&] {
         fs::remove(lib_ / "Book/sub");
         put("Book/sub/b.txt", "b\n");
       }},
  };

  // Starts after the setup, so the log checked at the end holds what these requests wrote.
  CapturedLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the two snapshots, or the case's own changes would be blamed on the
    // request.
    if (c.before) c.before();
    const auto before = disk();
    const auto stamp = listStamp();
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(parsed(r), c.answer) << r.body;
    // The store is outside this snapshot, so a version saved by a refused discard does not count
    // as a change; the book's files must be untouched.
    EXPECT_EQ(disk(), before) << "the disk changed";
    EXPECT_EQ(listStamp(), stamp) << "the watch list was written";
    // Runs after the comparisons, and also when they fail, as EXPECT does not end the test.
    if (c.after) c.after();
  }
  EXPECT_EQ(log.text().find("versions api:"), std::string::npos) << log.text();
  // Still Book alone: no refused watch added an entry and no refused unwatch removed one.
  EXPECT_EQ(parsed(call("GET", "/api/versions/watch")).size(), 1u);
}

// A body nested far deeper than any page sends, to every route of the
// program's table (taken from the table itself, so a route added later is
// sent it too) with every method: a JSON route refuses it before its
// handler runs, whatever its Content-Type, and the program goes on serving.
TEST_F(BadInput, DeeplyNestedBodiesAreRefusedByEveryJSONRoute) {
  // A router of the test's own, filled just to read the routes; the requests go to the running
  // server.
  http::Router table;
  app::registerRoutes(table);
  // The outer object adds a level: nested(2, '[', ']') gives {"sessionTabs":[[]]}, three levels
  // deep.
  auto nested = [](int depth, char open, char close) {
    std::string s = "{\"sessionTabs\":";
    s.append(static_cast<std::size_t>(depth), open);
    s.append(static_cast<std::size_t>(depth), close);
    return s + "}";
  };
  // {"a":{"a":…}} the same depth as the arrays.
  std::string deepObjects;
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
  deepObjects += "1" + std::string(100000, '}');
  // The last body has 33 levels, one object and 32 arrays, and must be refused as well, so the
  // limit is tested close up and not only with huge bodies.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"100,000 arrays", nested(100000, '[', ']')},
      {"100,000 objects", deepObjects},
      {"2,500 arrays", nested(2500, '[', ']')},
      {"33 arrays", nested(32, '[', ']')},
  };
  const std::string refused = std::string(http::kBodyTooDeepText) + "\n";
  int sent = 0;
  for (const auto& route : table.routes()) {
    if (route.body == http::BodyKind::Raw) continue;
    std::string path;
    // A placeholder segment such as {id} becomes x, so the path fits the route. The size is tested
    // first because front() on an empty segment is undefined.
    for (const auto& seg : route.segments) path += "/" + (seg.size() > 1 && seg.front() == '{' ? "x" : seg);
    if (route.subtree) path += "x";
    // A route with no method of its own is tried with three that carry a body.
    const std::vector<std::string> methods =
        route.method.empty() ? std::vector<std::string>{"POST", "PUT", "DELETE"} : std::vector<std::string>{route.method};
    for (const auto& method : methods) {
      for (const auto& [what, body] : bodies) {
        for (bool typed : {true, false}) {
          SCOPED_TRACE(method + " " + path + ", " + what + (typed ? "" : ", sent as plain text"));
          // The epoch is read afresh for each request, so that a stale one cannot be the reason
          // for a refusal.
          Headers h = {{"X-Quorvel-Library-Epoch", handlers::LibraryEpoch()}};
          h.emplace_back("Content-Type", typed ? "application/json" : "text/plain");
          auto r = request(appServer().port(), method, path + "?path=Book", h, body);
          EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
          EXPECT_EQ(r.body, refused);
          ++sent;
        }
      }
    }
  }
  // Guards against loops that check nothing. Each pair of route and method gives 4 bodies times 2
  // content types, 8 requests, so passing 100 takes at least 13 pairs.
  EXPECT_GT(sent, 100);
  // A parser that recurses could run out of stack at 100,000 levels; an ordinary request shows
  // that the server survived.
  EXPECT_EQ(call("GET", "/api/config").status, 200);
}

}  // namespace
}  // namespace quorvel::testing
