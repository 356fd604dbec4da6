// Requests the file and versions routes cannot carry out as asked: a name
// that is not UTF-8, a folder that is not there, exclusions that could never
// name a path in a book, a retention rule left half filled. Each is answered
// 4xx with a plain text that says what is wrong, never the library's
// absolute path, and changes nothing.
#include <gtest/gtest.h>

#include "tests/cmd/handlers/versions_api_fixture.h"

namespace quorvel::testing {
namespace {

class BadInput : public VersionsAPI {};

TEST_F(BadInput, IsAnsweredWithWhatIsWrong) {
  put("Book/a.txt", "text\n");
  save("Book", "first");
  const std::vector<std::string> before = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(lib_.path()))
      if (e.path().string().find("/.git") == std::string::npos) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }();

  const std::string notUTF8 = std::string(handlers::kNotUTF8Text) + "\n";
  const std::string noPlace = std::string(handlers::kNoSuchPlaceText) + "\n";
  auto pair = [](const std::string& from, const std::string& to) {
    return json{{"sourcePath", from}, {"targetPath", to}}.dump();
  };
  auto exclude = [](const std::string& e) {
    return json{{"path", "Book"}, {"exclude", {e}}}.dump();
  };
  auto record = [](const char* code, const char* message) {
    return json{{"code", code}, {"message", message}};
  };
  const json badExclusion =
      record("bad_exclusion",
             "Это исключение не подходит: укажите файл или папку внутри книги путём от папки "
             "книги, без «..», двоеточий, служебных символов и зарезервированных имён вроде con.");
  const json badRule =
      record("bad_rule",
             "Правило удаления старых версий заполнено не до конца: укажите, сколько последних "
             "версий оставить, за сколько месяцев их хранить или какие версии удалить.");
  auto prune = [](const std::string& route, json policy) {
    return std::pair<std::string, std::string>{"/api/versions/" + route,
                                               json{{"path", "Book"}, {"policy", policy}}.dump()};
  };
  struct Case {
    std::string what, method, target, body;
    int status;
    json answer;  // a string: the whole plain body; an object: the JSON record
  };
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
  EXPECT_EQ(parsed(call("GET", "/api/versions/exclusions?path=Book"))["exclude"], json::array());
  EXPECT_EQ(parsed(call("GET", "/api/versions?path=Book")).size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
