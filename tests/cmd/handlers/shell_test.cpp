// The shell endpoints, the epoch guard and the cross-site refusal, served by
// the real server on an ephemeral port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app.h"
#include "cmd/handlers/library_epoch.h"
#include "core/config.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

// The stores live in the working directory, fixed on first use: move into a
// fresh folder before any test runs.
struct WorkDir {
  TempDir dir;
  WorkDir() {
    // The member dir is built before this body runs, so its path is ready. Carrying on after a
    // failed chdir would let SetUp delete settings.json and session.json in whatever folder the
    // binary was started from.
    if (::chdir(dir.path().c_str()) != 0) std::abort();
  }
};
// The function-local static is built once, on the first call. Tests name files through it, so
// their paths and the stores' working directory stay the same folder.
WorkDir& workDir() {
  static WorkDir w;
  return w;
}
// Forces the move during static initialisation. Left to the first use in SetUp it would come too
// late, since SetUpTestSuite registers the routes before that. The comma drops the reference and
// leaves true.
const bool kInWorkDir = (workDir(), true);

// One router and one server serve the whole suite, on real HTTP requests. SetUp clears the two
// config keys and the two stored files between tests; the library epoch is process-wide and is not
// reset.
class Shell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new http::Router;
    app::registerRoutes(*router_);
    using handlers::LibraryRoute;
    // A 200 with this body means the guard let the request through, as the handler itself has no
    // way to fail.
    auto echo = [](http::Request&, http::Response& w) { w.write("ran"); };
    // The three modes, as the epoch test shows them: 0 lets a stale POST pass, 1 refuses a stale
    // POST but lets GET and OPTIONS through, 2 refuses a stale GET too.
    router_->handle("/test/guard0", LibraryRoute(0, echo));
    router_->handle("/test/guard1", LibraryRoute(1, echo));
    router_->handle("/test/guard2", LibraryRoute(2, echo));
    server_ = new TestServer(*router_);
  }
  // Results of remove are ignored, as a missing file is the normal case. Deleting the files is
  // enough to restore the defaults because settings are read from disk on request, which the tests
  // that write settings.json directly also rely on.
  void SetUp() override {
    config::unset("AUTO_SAVE");
    config::unset("USE_AI");
    std::remove((workDir().dir / "settings.json").c_str());
    std::remove((workDir().dir / "session.json").c_str());
  }
  // Adds no epoch header of its own. Unguarded or not, a plain call passes only while the library
  // has not been switched in this process.
  HttpReply call(const std::string& method, const std::string& target, const Headers& h = {},
                 const std::string& body = {}) {
    return request(server_->port(), method, target, h, body);
  }
  static nlohmann::json js(const HttpReply& r) { return nlohmann::json::parse(r.body); }
  static inline http::Router* router_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

TEST_F(Shell, SettingsDefaultsAndWholeReplacement) {
  config::set("AUTO_SAVE", "true");
  auto r = call("GET", "/api/settings");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto s = js(r);
  EXPECT_EQ(s["autoSave"], true);
  EXPECT_EQ(s["defaultAlign"], "left");
  EXPECT_EQ(s["indentSize"], 3);
  EXPECT_EQ(s["rules"].size(), 14u);
  // A setting without a default is left out of the reply instead of being sent empty.
  EXPECT_FALSE(s.contains("font"));
  EXPECT_FALSE(exists(workDir().dir / "settings.json"));  // reading creates nothing

  // A PUT replaces the whole record; unknown keys are dropped.
  r = call("PUT", "/api/settings", {}, R"({"font":"PT Serif","bogus":1,"autoSave":false,"fontScale":0.5,"defaultAlign":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  // Compared byte for byte: sorted keys, two-space indent, no final line feed. The unknown key is
  // gone, and so is the empty defaultAlign, which is why the next read gives "left" again.
  EXPECT_EQ(readText(workDir().dir / "settings.json"),
            "{\n  \"autoSave\": false,\n  \"font\": \"PT Serif\",\n  \"fontScale\": 0.5\n}");
  s = js(call("GET", "/api/settings"));
  EXPECT_EQ(s["font"], "PT Serif");
  EXPECT_EQ(s["autoSave"], false);  // a stored false wins over AUTO_SAVE=true
  EXPECT_EQ(s["fontScale"], 0.5);
  EXPECT_EQ(s["defaultAlign"], "left");
  EXPECT_EQ(js(call("GET", "/api/config"))["autoSave"], false);
}

TEST_F(Shell, SettingsStoreEdgeCases) {
  // An empty stored rules object stays empty and is left out.
  writeText(workDir().dir / "settings.json", R"({"rules":{}, "useRules": false})");
  // An empty rules object differs from an absent one: absent gives the 14 default rules, while {}
  // counts as a choice and must not be filled in.
  auto s = js(call("GET", "/api/settings"));
  EXPECT_FALSE(s.contains("rules"));
  EXPECT_EQ(s["useRules"], false);
  // A broken file reads as defaults.
  writeText(workDir().dir / "settings.json", "{");
  s = js(call("GET", "/api/settings"));
  EXPECT_EQ(s["rules"].size(), 14u);
  // Bad bodies leave the file alone.
  for (const char* body : {"", "{", "[1]", R"({"font": 3})", R"({"rules": {"a": "yes"}})"}) {
    auto r = call("PUT", "/api/settings", {}, body);
    EXPECT_EQ(r.status, 400) << body;
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // parser's own wording free.
    EXPECT_EQ(r.body.rfind("Invalid JSON: ", 0), 0u) << r.body;
  }
  // The broken text is still there, so none of the five refused bodies caused a write.
  EXPECT_EQ(readText(workDir().dir / "settings.json"), "{");
  EXPECT_EQ(call("POST", "/api/settings").status, 405);
  EXPECT_EQ(call("POST", "/api/settings").body, "Method not allowed\n");
}

// Number settings outside the ranges the page offers are refused in Russian
// and leave the stored record as it was; the bounds themselves are taken.
TEST_F(Shell, SettingsNumbersOutsideTheirRangesAreRefused) {
  const std::string fontScale = "Масштаб шрифта должен быть от 0,5 до 4.\n";
  const std::string spacing = "Отступ между параграфами должен быть от 0 до 5 em.\n";
  const std::string indent = "Размер отступа должен быть от 1 до 20 символов.\n";
  // Rows run in order against one stored file. Values just outside a bound, such as 0.49 and 4.01,
  // are refused, and the last two rows store the lower and then the upper bounds. Keep the upper
  // bounds last, as the check after the loop reads them back.
  struct Case {
    const char* body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"fontScale":10})", 400, fontScale},
      {R"({"fontScale":-1})", 400, fontScale},
      {R"({"fontScale":0})", 400, fontScale},
      {R"({"fontScale":0.49})", 400, fontScale},
      {R"({"fontScale":4.01})", 400, fontScale},
      {R"({"fontScale":1e308})", 400, fontScale},
      {R"({"paragraphSpacing":-0.1})", 400, spacing},
      {R"({"paragraphSpacing":6})", 400, spacing},
      {R"({"indentSize":0})", 400, indent},
      {R"({"indentSize":21})", 400, indent},
      {R"({"fontScale":0.5,"paragraphSpacing":0,"indentSize":1})", 200, "{\"success\":true}\n"},
      {R"({"fontScale":4,"paragraphSpacing":5,"indentSize":20})", 200, "{\"success\":true}\n"},
  };
  // Starts from a valid record that no row sends, so a refused value that got written would show
  // as a change.
  writeText(workDir().dir / "settings.json", R"({"fontScale":1.2})");
  for (const auto& c : cases) {
    // Read anew for each row, because an accepted row changes the file.
    const std::string before = readText(workDir().dir / "settings.json");
    auto r = call("PUT", "/api/settings", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(readText(workDir().dir / "settings.json"), before) << c.body;
    }
  }
  // The 4 comes from the last accepted row. The JSON library compares numbers by value, so 4 and
  // 4.0 are equal here.
  EXPECT_EQ(js(call("GET", "/api/settings"))["fontScale"], 4);
  // A stored value from before the check still reads as it is.
  writeText(workDir().dir / "settings.json", R"({"fontScale":0})");
  // Ranges are enforced on PUT only: the same 0 that was refused above is returned untouched when
  // it is already in the file.
  EXPECT_EQ(js(call("GET", "/api/settings"))["fontScale"], 0);
}

TEST_F(Shell, SessionKeepsOnlyTheShapeThePageWrites) {
  auto r = call("GET", "/api/session");
  EXPECT_EQ(r.body, "{}\n");
  EXPECT_FALSE(exists(workDir().dir / "session.json"));
  // What the page sends, with keys it never sends dropped.
  const std::string body =
      R"({"theme":"dark","sessionTabs":{"pinned":[{"path":"a/b.html","name":"b.html","type":"editor",)"
      R"("isPinned":true,"isTemporary":false,"cursorPosition":12,"scrollPosition":0,"fontSize":1.25,"x":[1]}],)"
      R"("lastActive":null,"activeTabPath":"a/b.html","y":{}},"sidebarWidth":0,)"
      R"("expandedFolders":[],"editorThemeVariants":{"light":"paper","dark":"night"},"other":1})";
  r = call("PUT", "/api/session", {}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = js(call("GET", "/api/session"));
  // Compares parsed values, so key order is free. At the top level a sidebarWidth of 0 and an
  // empty expandedFolders are left out, yet inside a tab scrollPosition 0 and isTemporary false
  // survive, as does the null lastActive.
  EXPECT_EQ(s, nlohmann::json::parse(
                   R"({"theme":"dark","editorThemeVariants":{"light":"paper","dark":"night"},)"
                   R"("sessionTabs":{"pinned":[{"path":"a/b.html","name":"b.html","type":"editor","isPinned":true,)"
                   R"("isTemporary":false,"cursorPosition":12,"scrollPosition":0,"fontSize":1.25}],)"
                   R"("lastActive":null,"activeTabPath":"a/b.html"}})"));

  // The good record from above; the refused bodies below must leave it byte for byte.
  const std::string kept = readText(workDir().dir / "session.json");
  std::string deep = "{\"sessionTabs\":";
  // Twenty arrays inside each other where an object belongs: valid JSON, so the 400 comes from the
  // shape or depth and not from a syntax error.
  for (int i = 0; i < 20; ++i) deep += "[";
  for (int i = 0; i < 20; ++i) deep += "]";
  deep += "}";
  // Each body is valid JSON with one value of the wrong kind: a fraction for the width, or an
  // array or object where a tab or a plain value belongs.
  const char* refusedBodies[] = {
      R"({"sidebarWidth":1.5})",
      R"({"sessionTabs":[[[]]]})",
      R"({"sessionTabs":{"pinned":[[{"path":"a"}]]}})",
      R"({"sessionTabs":{"pinned":[{"path":{"path":"a"}}]}})",
      R"({"sessionTabs":{"lastActive":[1]}})",
      R"({"sessionTabs":{"activeTabPath":{"a":1}}})",
      R"({"editorThemeVariants":{"x":[1,2]}})",
  };
  for (const std::string b : refusedBodies) {
    EXPECT_EQ(call("PUT", "/api/session", {}, b).status, 400) << b;
  }
  EXPECT_EQ(call("PUT", "/api/session", {}, deep).status, 400);
  EXPECT_EQ(readText(workDir().dir / "session.json"), kept);

  // What is stored never grows faster than what was sent: a record of many
  // tabs is stored in a few times its size.
  nlohmann::json many = {{"sessionTabs", {{"pinned", nlohmann::json::array()}}}};
  // Each tab takes about 42 bytes in compact form, so the body is some 84 KB, far below the 2 MiB
  // that the session endpoint accepts in BodyLimits.
  for (int i = 0; i < 2000; ++i)
    many["sessionTabs"]["pinned"].push_back({{"path", "Book/" + std::to_string(i) + ".html"}, {"isPinned", true}});
  const std::string sent = many.dump();
  // Must stop the test on failure: the small earlier record would still be on disk and would pass
  // the size check below for the wrong reason.
  ASSERT_EQ(call("PUT", "/api/session", {}, sent).status, 200);
  EXPECT_LT(readText(workDir().dir / "session.json").size(), 4 * sent.size());
}

TEST_F(Shell, ConfigAndVersion) {
  config::set("USE_AI", "True");  // only the exact "true" counts
  auto c = js(call("GET", "/api/config"));
  EXPECT_EQ(c["useAI"], false);
  EXPECT_EQ(c["autoSave"], false);
  EXPECT_EQ(c["libraryEpoch"], handlers::LibraryEpoch());
  EXPECT_EQ(c["libraryEpoch"].get<std::string>().size(), 32u);
  auto v = js(call("GET", "/api/app/version"));
  // Holds for a development build; a binary built with a release version would fail here.
  EXPECT_EQ(v["version"], "dev");
  EXPECT_EQ(v["release"], false);
  EXPECT_EQ(v["buildDate"].get<std::string>().size(), 10u);
}

TEST_F(Shell, FrontEndFiles) {
  auto r = call("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<html"), std::string::npos);
  r = call("GET", "/site.webmanifest");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/manifest+json");
  // An unknown API path, a missing file, a path climbing out of the root and a bare directory all
  // get the same plain 404, with no listing and no front page in its place.
  for (const char* path : {"/api/nothing", "/missing.js", "/../app.cpp", "/assets/"}) {
    r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(call("PUT", "/api/app/versions").status, 404);
}

TEST_F(Shell, CrossSiteRequestsAreRefused) {
  // The port is chosen at run time, and it is part of the origin, so the matching value has to be
  // built here.
  const std::string self = "http://127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/config", {{"Host", "evil.example:80"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1:1"}}, 403},
      {"GET", "/api/config", {{"Host", "localhost:" + std::to_string(server_->port())}}, 200},
      {"PUT", "/api/settings", {{"Origin", "http://evil.example"}}, 403},
      {"PUT", "/api/settings", {{"Origin", "null"}}, 403},
      {"PUT", "/api/settings", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"PUT", "/api/settings", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"PUT", "/api/settings", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"PUT", "/api/settings", {{"Sec-Fetch-Site", "none"}}, 200},
      // Reads from another site are harmless to the data and stay allowed.
      {"GET", "/api/config", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
  };
  for (const auto& c : cases) {
    // PUT needs a valid JSON body, or the allowed rows would end in 400 instead of 200. The
    // std::string makes this a comparison of text, not of pointers.
    auto r = call(c.method, c.target, c.headers, c.method == std::string("PUT") ? "{}" : "");
    // The message reads headers[0], so every row needs at least one header.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.headers[0].second;
  }
}

TEST_F(Shell, BodyLimits) {
  // 2 << 20 is 2,097,152 spaces. JSON allows trailing white space, so the body stays valid and its
  // size is the only reason to refuse it.
  std::string big(2 << 20, ' ');
  auto r = call("PUT", "/api/settings", {}, "{}" + big);
  EXPECT_EQ(r.status, 413);
  // A chunked request announces no length in advance, so the limit has to hold while the body is
  // being read.
  r = call("PUT", "/api/settings", {{"Transfer-Encoding", "chunked"}}, "{}" + big);
  EXPECT_EQ(r.status, 413);
  // A small chunked body passes, which shows that the 413 above was about size and not about the
  // encoding.
  r = call("PUT", "/api/settings", {{"Transfer-Encoding", "chunked"}}, R"({"font":"x"})");
  EXPECT_EQ(r.status, 200);
  // The session takes larger records (the expanded folders of a large
  // library), up to its own limit.
  r = call("PUT", "/api/session", {}, "{}" + big);
  EXPECT_EQ(r.status, 200);
  // The session limit lies between the 2,097,154 bytes accepted above and the 5,242,882 bytes sent
  // here.
  r = call("PUT", "/api/session", {}, "{}" + std::string(5 << 20, ' '));
  EXPECT_EQ(r.status, 413);
}

// Runs last in this binary: the switch is process-wide and never undone.
TEST_F(Shell, ZZEpochGuardBeforeAndAfterASwitch) {
  const std::string first = handlers::LibraryEpoch();
  std::string upper = first;
  // The cast matters: toupper is undefined for negative char values. The upper-case copy is
  // expected to be refused, as epochs are matched with case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* method;
    const char* path;
    std::string epoch;  // "" sends no header
    int status;
  };
  // Sends each row and checks its status; every 409 must also carry the header and the Russian
  // message by which the page can tell a switched library from other conflicts.
  auto walk = [&](const std::vector<Case>& cases, const char* phase) {
    for (const auto& c : cases) {
      Headers h;
      if (!c.epoch.empty()) h.push_back({"X-Quorvel-Library-Epoch", c.epoch});
      auto r = call(c.method, c.path, h);
      EXPECT_EQ(r.status, c.status) << phase << " " << c.method << " " << c.path << " " << c.epoch;
      if (r.status == 409) {
        EXPECT_EQ(r.header("X-Quorvel-Library-Changed"), "true");
        EXPECT_EQ(r.body.rfind("Библиотека изменилась в другом окне.", 0), 0u);
      }
    }
  };
  // Before any switch a missing header is accepted, but a wrong one is already refused wherever
  // the mode guards the method.
  walk({{"GET", "/test/guard2", "", 200},
        {"GET", "/test/guard2", first, 200},
        {"GET", "/test/guard2", "0123", 409},
        {"GET", "/test/guard2", upper, 409},
        {"POST", "/test/guard1", "0123", 409},
        {"GET", "/test/guard1", "0123", 200},
        {"OPTIONS", "/test/guard1", "0123", 200},
        {"POST", "/test/guard0", "0123", 200}},
       "before");
  // The server runs in this process, so it sees the new epoch at once. From here on a missing
  // header counts as stale on guarded routes, so the header-less session PUTs of the other tests
  // would get 409 if they ran later.
  const std::string second = handlers::BumpLibraryEpoch();
  EXPECT_NE(second, first);
  walk({{"GET", "/test/guard2", "", 409},
        {"GET", "/test/guard2", first, 409},
        {"GET", "/test/guard2", second, 200},
        {"POST", "/test/guard1", "", 409},
        {"GET", "/test/guard1", "", 200},
        {"PUT", "/api/session", first, 409},
        {"GET", "/api/session", first, 200},
        {"PUT", "/test/guard0", "", 200}},
       "after");
  // This route is not guarded, so a page holding a stale epoch can still fetch the current one.
  EXPECT_EQ(js(call("GET", "/api/config"))["libraryEpoch"], second);
  // The registered routes keep their guard modes: downloads and the capture
  // progress stream, which links open without the header, and the settings
  // writers pass a stale epoch; library reads and changes do not.
  struct RouteCase {
    const char* method;
    const char* path;
    bool refused;
  } routes[] = {
      {"GET", "/api/files/tree", true},          {"GET", "/api/files/read", true},
      {"POST", "/api/files/write", true},        {"POST", "/api/files/move", true},
      {"GET", "/api/files/download", false},     {"POST", "/api/folders/download", true},
      {"GET", "/api/links/scrape/progress", false}, {"POST", "/api/links/scrape", true},
      {"PUT", "/api/settings", false},           {"PUT", "/api/appenv", false},
      {"GET", "/api/config", false},             {"GET", "/api/app/version", false},
      {"POST", "/api/search", true},             {"POST", "/api/files/upload-image", true},
  };
  for (const auto& c : routes) {
    auto r = call(c.method, c.path, {{"X-Quorvel-Library-Epoch", first}}, "{}");
    // Only 409 or not is compared. A route that passes the guard may still answer with another
    // error to the bare {} body.
    EXPECT_EQ(r.status == 409, c.refused) << c.method << " " << c.path << ": " << r.status;
  }
  // After a second switch the epoch that was valid a moment ago is refused: only the latest one
  // counts, not any that was once issued.
  const std::string third = handlers::BumpLibraryEpoch();
  walk({{"GET", "/test/guard2", second, 409}, {"GET", "/test/guard2", third, 200}}, "second switch");
  // Asks the rule directly: the method is matched in lower case too, mode 1 spares GET, and an
  // unknown mode such as 7 guards nothing, not even POST.
  EXPECT_TRUE(handlers::guardApplies(1, "post"));
  EXPECT_FALSE(handlers::guardApplies(1, "get"));
  EXPECT_FALSE(handlers::guardApplies(7, "POST"));
}

}  // namespace
}  // namespace quorvel::testing
