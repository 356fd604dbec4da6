// Opening an address in the default browser and the folder dialog, through
// stand-in xdg-open and zenity programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app.h"
#include "cmd/handlers/handlers-system.h"
#include "core/config.h"
#include "tests/support/http_client.h"
#include "tests/support/stub_programs.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Drives the system endpoints through the program's route table, with stub programs standing where
// the browser opener and the folder dialog would be found. A test sets a stub's mode, posts a
// request, and then reads back the arguments or process id that the stub recorded, so it checks
// both the reply and what was really started. The stubs run as separate processes, which is why
// some lookups are given time to wait. DISPLAY is changed for the test and put back afterwards.
class SystemEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    app::registerRoutes(router_);  // the program's own table
    server_ = std::make_unique<TestServer>(router_);
    display_ = config::lookup("DISPLAY");
    // Gives the handlers the same value whether or not the machine running the tests has a
    // display.
    config::set("DISPLAY", ":42");
  }
  void TearDown() override {
    if (display_)
      config::set("DISPLAY", *display_);
    else
      config::unset("DISPLAY");
  }
  HttpReply post(const std::string& path, const std::string& body, Headers h = {}) {
    return request(server_->port(), "POST", path, h, body);
  }

  StubPrograms stubs_{{"xdg-open", "zenity"}};
  http::Router router_;
  std::unique_ptr<TestServer> server_;
  std::optional<std::string> display_;
};

TEST_F(SystemEndpoints, OpenURLHandsOnlyWebAddressesToTheBrowser) {
  auto r = post("/api/system/open-url", R"({"url":"HTTPS://example.com/release?v=2&x='a'"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"opened", true}}));
  // The stub is a process of its own and may record its arguments after the reply has arrived,
  // hence the wait of up to five seconds.
  auto args = stubs_.args("xdg-open", 5s);
  ASSERT_TRUE(args);
  // The address arrives as one argument, unchanged: upper-case scheme, ampersand and quotes
  // included, so no shell has split or interpreted it.
  EXPECT_EQ(*args, std::vector<std::string>{"HTTPS://example.com/release?v=2&x='a'"});
  // Removes the record of the accepted address, so that the check at the end can only find one
  // left by a refused address.
  std::filesystem::remove(stubs_.dir() + "/xdg-open.args");

  struct Case {
    std::string body;
    std::string text;
  };
  const std::string bad = "url must be an absolute http(s) URL";
  // A missing url gets the same text as a bad one, but a number in its place counts as invalid
  // JSON. So does the last body, which is well-formed but more than 1100 bytes long.
  const std::vector<Case> cases = {
      {R"({"url":"/relative/page"})", bad},
      {R"({"url":"http:///nohost"})", bad},
      {R"({"url":"http:example.com"})", bad},
      {R"({"url":"mailto:someone@example.com"})", bad},
      {R"({"url":"file:///usr/bin/xterm"})", bad},
      {R"j({"url":"javascript:alert(1)"})j", bad},
      {R"({"url":"http://exa mple.com/"})", bad},
      {R"({"url":"http://example.com/\n--help"})", bad},
      {R"j({"url":"http://$(id).example/"})j", bad},
      {R"({})", bad},
      {R"({"url":5})", "invalid JSON"},
      {"not json", "invalid JSON"},
      {R"({"url":"http://example.com/)" + std::string(1100, 'a') + R"("})", "invalid JSON"},
  };
  for (const auto& c : cases) {
    r = post("/api/system/open-url", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  EXPECT_EQ(request(server_->port(), "GET", "/api/system/open-url").status, 405);
  EXPECT_FALSE(stubs_.args("xdg-open", 200ms)) << "a refused address reached the opener";
}

TEST_F(SystemEndpoints, CrossSiteBrowserRequestsAreRefused) {
  struct Case {
    const char* site;  // nullptr: no header
    int status;
  };
  // Called directly: the server's own check already refuses most of these.
  for (const auto& c : std::vector<Case>{{nullptr, 400}, {"same-origin", 400}, {"none", 400},
                                         {"same-site", 403}, {"cross-site", 403}, {"Same-Origin", 403}}) {
    for (auto handler : {handlers::HandleSystemOpenURL, handlers::HandleSystemPickFolder}) {
      http::Request req;
      req.method = "POST";
      // A broken body makes a request that passes the origin check stop with 400, so no browser is
      // opened; 403 shows that the origin was refused first.
      req.body = "[";
      if (c.site) req.headers = {{"Sec-Fetch-Site", c.site}};
      http::Response w(nullptr, false);
      if (c.status == 400 && handler == handlers::HandleSystemPickFolder) continue;  // would show a dialog
      handler(req, w);
      EXPECT_EQ(w.status(), c.status) << (c.site ? c.site : "(none)");
      if (c.status == 403) {
        EXPECT_EQ(w.buffered(), "cross-origin request refused\n");
      }
    }
  }
  EXPECT_EQ(post("/api/system/pick-folder", "{}", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // Covers both the direct calls and the posted one: no refused request started the dialog.
  EXPECT_FALSE(stubs_.args("zenity"));
}

TEST_F(SystemEndpoints, PickFolderAnswersAndRunsOneDialogAtATime) {
  stubs_.setMode("zenity", "folder", "/home/автор/Книги");
  auto r = post("/api/system/pick-folder", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"folder", "/home/автор/Книги"}}));
  EXPECT_EQ(*stubs_.args("zenity"), (std::vector<std::string>{"--file-selection", "--directory"}));

  stubs_.setMode("zenity", "cancel");
  EXPECT_EQ(nlohmann::json::parse(post("/api/system/pick-folder", "{}").body),
            nlohmann::json({{"cancelled", true}}));

  // While a dialog is open a second request is answered at once.
  stubs_.setMode("zenity", "hang");
  // The post does not return while the dialog is open, so it runs on its own thread. Waiting for
  // the stub's pid then makes sure the dialog is up before the second request goes out.
  auto first = std::async(std::launch::async, [&] { return post("/api/system/pick-folder", "{}"); });
  const int pid = stubs_.pid("zenity", 5s);
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  r = post("/api/system/pick-folder", "{}");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"cancelled", true}}));
  // Signal 0 delivers nothing and only asks whether the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the first dialog was closed";
  ::kill(pid, SIGTERM);  // the user closes the first dialog
  // Waiting for the first reply also means that its request is over before the next one is sent;
  // otherwise that one could be answered as a second dialog.
  EXPECT_EQ(nlohmann::json::parse(first.get().body), nlohmann::json({{"cancelled", true}}));

  // The flag is clear again; no dialog program at all is "unavailable".
  config::set("PATH", "/nonexistent");
  EXPECT_EQ(nlohmann::json::parse(post("/api/system/pick-folder", "{}").body),
            nlohmann::json({{"unavailable", true}}));
  EXPECT_EQ(request(server_->port(), "GET", "/api/system/pick-folder").status, 405);
}

}  // namespace
}  // namespace quorvel::testing
