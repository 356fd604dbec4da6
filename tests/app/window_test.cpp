// The desktop window with the real program: Debian's Chromium headless as the
// window, and the fall-back to the default browser when no window opens.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

ProcessSpec windowSpec(const std::string& exe, int port, std::vector<std::string> args,
                       std::vector<std::string> env) {
  ProcessSpec s;
  s.argv = {exe};
  for (auto& a : args) s.argv.push_back(std::move(a));
  s.env = {"QUORVEL_NO_DIALOGS=1", "PORT=" + std::to_string(port)};
  for (auto& e : env) s.env.push_back(std::move(e));
  s.unset = {"QUORVEL_NO_WINDOW", "LORCACHROME", "DOCUMENTS_DIR", "LOCALAPPDATA",
             "RUN_BROWSER_ON_STARTUP"};
  s.cwd = "/";
  return s;
}

std::vector<std::string> windowProfileFolders(const std::string& tmp) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec))
    if (e.path().filename().string().starts_with("lorca")) out.push_back(e.path().string());
  return out;
}

// A second DevTools client, as a developer would attach one: it watches the
// page and closes the browser.
class DevToolsClient {
 public:
  DevToolsClient(const std::string& port, const std::string& path) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", port));
    ws_.handshake("127.0.0.1:" + port, path);
  }
  // Sends a request and returns its reply, skipping events.
  Json call(const std::string& method, const Json& params, const std::string& session = "") {
    Json msg = {{"id", ++id_}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    ws_.text(true);
    ws_.write(asio::buffer(msg.dump()));
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return Json();
      Json reply = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (reply.is_object() && reply.value("id", -1) == id_) return reply;
    }
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  int id_ = 0;
};

// Reads a profile folder's DevToolsActivePort: the port and the path.
std::optional<std::pair<std::string, std::string>> activePort(const std::string& profile) {
  std::string text = readText(profile + "/DevToolsActivePort");
  auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string path = text.substr(nl + 1);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return std::make_pair(text.substr(0, nl), path);
}

// When a test stops early its program is killed, and the browser, in a
// process group of its own, would live on: close it through DevTools.
struct CloseBrowsersIn {
  std::string tmp;
  ~CloseBrowsersIn() {
    for (const auto& profile : windowProfileFolders(tmp)) {
      auto where = activePort(profile);
      if (!where) continue;
      try {
        DevToolsClient(where->first, where->second).call("Browser.close", Json::object());
      } catch (const std::exception&) {
      }
    }
  }
};

TEST(Window, ChromiumWindowServesThePageAndClosingItEndsTheProgram) {
  if (!exists(kChromium)) GTEST_SKIP() << "no " << kChromium;
  TempDir root;
  std::string exe = installProgramAt(root / "app");
  fs::create_directories(root / "tmp");
  int port = freePort();
  CloseBrowsersIn closer{root / "tmp"};
  Child program(windowSpec(exe, port, {"-browser", "chromium"},
                           {"QUORVEL_WINDOW_HEADLESS=1", "TMPDIR=" + (root / "tmp")}));

  // The browser writes its DevTools port into the profile folder the driver made.
  std::optional<std::pair<std::string, std::string>> where;
  for (int i = 0; i < 300 && !where; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto folders = windowProfileFolders(root / "tmp");
    if (folders.size() == 1) where = activePort(folders[0]);
  }
  ASSERT_TRUE(where) << readText(root / "app/app.log");
  DevToolsClient devtools(where->first, where->second);

  // The window's page is the program's own address, and it has asked the
  // program for its configuration.
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string page;
  Json targets;
  for (int i = 0; i < 100 && page.empty(); ++i) {
    targets = devtools.call("Target.getTargets", Json::object());
    for (const auto& t : targets["result"]["targetInfos"])
      if (t.value("type", "") == "page" && t.value("url", "") == address)
        page = t.value("targetId", "");
    if (page.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(page.empty()) << "no page on " << address << ": " << targets.dump();
  std::string session = devtools.call("Target.attachToTarget", {{"targetId", page}, {"flatten", true}})
                            ["result"]
                                .value("sessionId", "");
  ASSERT_FALSE(session.empty());
  bool configLoaded = false;
  for (int i = 0; i < 100 && !configLoaded; ++i) {
    Json r = devtools.call(
        "Runtime.evaluate",
        {{"expression",
          "performance.getEntriesByType('resource').some(e => e.name.endsWith('/api/config'))"},
         {"returnByValue", true}},
        session);
    configLoaded = r["result"]["result"].value("value", false);
    if (!configLoaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(configLoaded);

  // Closing the browser ends the program with status 0 and leaves no profile.
  devtools.call("Browser.close", Json::object());
  EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(windowProfileFolders(root / "tmp").empty());
  std::string log = readText(root / "app/app.log");
  EXPECT_NE(log.find(std::string("using browser: ") + kChromium), std::string::npos) << log;
  EXPECT_EQ(log.find("lorca.New failed"), std::string::npos) << log;
}

TEST(Window, NoWindowFallsBackToTheDefaultBrowser) {
  TempDir root;
  std::string exe = installProgramAt(root / "app");
  // A "browser" that gives up before offering DevTools, and a default-browser
  // opener that records what it was asked to open.
  writeText(root / "broken-browser", "#!/bin/sh\necho 'cannot open display' >&2\nexit 1\n");
  writeText(root / "bin/xdg-open", "#!/bin/sh\necho \"$@\" > '" + (root / "opened") + "'\n");
  fs::permissions(root / "broken-browser", fs::perms(0755));
  fs::permissions(root / "bin/xdg-open", fs::perms(0755));
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    std::string logged;
  } cases[] = {
      {"browser given as a path", {"-browser", root / "broken-browser"}, {},
       "using browser: " + (root / "broken-browser")},
      {"unknown name, then LORCACHROME",
       {"-browser", "firefox"},
       {"LORCACHROME=" + (root / "broken-browser")},
       "requested browser \"firefox\" not found; falling back to auto-detect"},
      // The console build's switch does not keep this build from its window.
      {"RUN_BROWSER_ON_STARTUP=false",
       {"-browser", root / "broken-browser"},
       {"RUN_BROWSER_ON_STARTUP=false"},
       "using browser: " + (root / "broken-browser")},
  };
  for (const auto& c : cases) {
    fs::remove(root / "opened");
    fs::remove(root / "app/app.log");
    int port = freePort();
    auto env = c.env;
    env.push_back("PATH=" + (root / "bin") + ":/usr/bin:/bin");
    Child program(windowSpec(exe, port, c.args, env));
    ASSERT_TRUE(waitForPort(port, kStartLimit)) << c.name;
    for (int i = 0; i < 100 && !exists(root / "opened"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readText(root / "opened"), "http://127.0.0.1:" + std::to_string(port) + "\n") << c.name;
    // The program goes on serving.
    EXPECT_EQ(request(port, "GET", "/api/config").status, 200) << c.name;
    EXPECT_EQ(program.wait(std::chrono::milliseconds(0)), -1) << c.name;
    std::string log = readText(root / "app/app.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("lorca.New failed: the browser ended before printing its DevTools address: "
                       "cannot open display"),
              std::string::npos)
        << c.name << ": " << log;
  }
}

}  // namespace
}  // namespace quorvel::testing
