// The window driver against a browser played by the test: a shell script
// that prints a DevTools address, and a WebSocket endpoint here that answers
// like the browser does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "internal/lorca/ui.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Builds a message as the attached page would send it. The inner JSON travels as a string inside
// the outer JSON, so a reader has to parse twice. The session id is the one handed out in the
// attach answer; a test that wants another session overwrites it afterwards.
Json fromPage(const Json& inner) {
  return {{"method", "Target.receivedMessageFromTarget"},
          {"params", {{"sessionId", "S-1"}, {"message", inner.dump()}, {"targetId", "PAGE-1"}}}};
}

// One DevTools connection, answered on a thread of its own. Requests to the
// page are answered with an empty result, except:
//   Test.reply {reply}   -> `reply` with the request's id
//   Test.emit {events}   -> an empty result, then each outer message of `events`
//   Test.hold            -> no answer until the next request has been answered;
//                           then {"error":{"message":"held request failed"}}
class FakeDevTools {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once it is
  // constructed, so port() is valid and a client can connect before the thread reaches accept.
  explicit FakeDevTools(bool attachFails = false)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        attachFails_(attachFails) {
    // Started in the body rather than the initializer list, since serve() uses the other members
    // and they all have to exist first.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down makes a read blocked in serve() return with an error, which ends the
  // loop and lets the join finish. The lock is needed because serve() fills ws_ from its own
  // thread.
  ~FakeDevTools() {
    beast::error_code ec;
    acceptor_.close(ec);
    {
      std::lock_guard lock(mu_);
      if (ws_) beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ec);
    }
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/browser/abc";
  }
  std::string origin() {
    std::lock_guard lock(mu_);
    return origin_;
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  // Called from the serving thread alone, so writes never overlap. A write error is dropped; if
  // the peer has gone, the next read in serve() ends the loop.
  void write(const Json& msg) {
    ws_->text(true);
    beast::error_code ec;
    ws_->write(asio::buffer(msg.dump()), ec);
  }

  void serve() {
    beast::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    // The upgrade request is read by hand so that its Origin header can be recorded. The later
    // accept(req) then completes the handshake from this parsed request instead of reading one
    // from the socket.
    beast::http::read(sock, buf, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      origin_ = std::string(req[beast::http::field::origin]);
      ws_.emplace(std::move(sock));
    }
    ws_->accept(req, ec);
    if (ec) return;
    std::optional<int64_t> held;
    for (;;) {
      // A Beast read appends to the buffer, so without this the previous message would be parsed
      // together with the new one.
      buf.clear();
      ws_->read(buf, ec);
      if (ec) return;
      Json msg = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      const std::string method = msg.value("method", "");
      if (method == "Target.setDiscoverTargets") {
        // The browser-level answers carry the fixed ids 0 and 1 instead of copying the request's.
        // Requests to the page, further down, get their own id back.
        write({{"id", 0}, {"result", Json::object()}});
        // The browser's own target is announced before the page. A driver that took the first
        // target it heard of would ask to attach to UI-0, and that request gets no session below.
        write({{"method", "Target.targetCreated"},
               {"params", {{"targetInfo", {{"targetId", "UI-0"}, {"type", "other"}}}}}});
        write({{"method", "Target.targetCreated"},
               {"params", {{"targetInfo", {{"targetId", "PAGE-1"}, {"type", "page"}}}}}});
      } else if (method == "Target.attachToTarget") {
        // An event without an id goes out ahead of the answer, so the driver can't take the next
        // message for its reply.
        write({{"method", "Target.attachedToTarget"}, {"params", Json::object()}});
        if (attachFails_)
          write({{"id", 1}, {"error", {{"code", -32000}, {"message", "No target"}}}});
        else if (msg["params"].value("targetId", "") == "PAGE-1")
          write({{"id", 1}, {"result", {{"sessionId", "S-1"}}}});
      } else if (method == "Target.sendMessageToTarget") {
        Json inner = Json::parse(msg["params"].value("message", ""), nullptr, false);
        const std::string innerMethod = inner.value("method", "");
        const int64_t id = inner.value("id", int64_t{-1});
        {
          std::lock_guard lock(mu_);
          // Recorded before any answer is written, so a request whose reply has arrived is already
          // in methods(). The held request shows up here too, which is how a test learns that it
          // has arrived.
          methods_.push_back(innerMethod);
        }
        if (innerMethod == "Test.hold") {
          // There is room for one held request; a second Test.hold before another request is
          // answered would replace the first id.
          held = id;
          continue;
        }
        Json reply = {{"id", id}, {"result", Json::object()}};
        if (innerMethod == "Browser.getWindowForTarget")
          reply["result"] = {{"windowId", 7}, {"bounds", {{"width", 1200}}}};
        // The id is put in last, so a test can write its reply without knowing which number the
        // driver gave the request.
        if (innerMethod == "Test.reply") {
          reply = inner["params"]["reply"];
          reply["id"] = id;
        }
        write(fromPage(reply));
        // Runs after the later request's reply is on the wire, which gives the reversed order:
        // request 5 held and request 6 answered produces the reply to 6, then the error for 5.
        if (held) {
          write(fromPage({{"id", *held}, {"error", {{"message", "held request failed"}}}}));
          held.reset();
        }
        // The events leave before the next request is read, so on this connection they always
        // precede the answer to whatever is asked next.
        if (innerMethod == "Test.emit")
          for (const auto& e : inner["params"]["events"]) write(e);
      }
    }
  }

  // Declared before the acceptor and the stream because both depend on it; members are destroyed
  // in reverse order, so it also outlives them.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  bool attachFails_;
  // Guards origin_, methods_ and the filling of ws_. The serving thread uses ws_ without the lock
  // afterwards, which works because no other thread fills or resets it.
  std::mutex mu_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::string origin_;
  std::vector<std::string> methods_;
  std::thread thread_;
};

// A browser stand-in: records its arguments and process id, prints some noise
// and then `devtoolsLine` on its error output, and stays alive (or exits).
std::string writeFakeBrowser(const TempDir& dir, const std::string& devtoolsLine, bool stay = true,
                             const std::string& name = "fake-browser") {
  std::string script = dir / name;
  // The arguments and process id are written before the address line, so both files are complete
  // once the driver has the address. The line with the address text in its middle must not be
  // taken for the real one. `exec` keeps the process id, so the recorded number belongs to the
  // sleeping process itself. Paths and text stand in single quotes and so must not contain one.
  writeText(script, "#!/bin/sh\n"
                    "printf '%s\\n' \"$@\" > '" + (dir / "args") + "'\n"
                    "echo $$ > '" + (dir / "pid") + "'\n"
                    "echo '[0101/000000.000:ERROR:bus.cc(407)] Failed to connect to the bus' >&2\n"
                    "echo 'not yet: DevTools listening on ws://nowhere' >&2\n"
                    "echo '" + devtoolsLine + "' >&2\n" +
                    (stay ? "exec sleep 600\n" : "exit 3\n"));
  fs::permissions(script, fs::perms(0755));
  return script;
}

// Empty lines are kept, but a final newline adds no empty entry: "a\n\nb\n" gives "a", "", "b". A
// last line without a newline still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Signal 0 delivers nothing and only checks that the process can be signalled. A child that has
// ended but hasn't been waited for still counts as alive, so expecting false also requires that it
// was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// With zero seconds this only asks whether the signal has already fired.
bool ready(const std::shared_future<void>& f, std::chrono::seconds within) {
  return f.wait_for(within) == std::future_status::ready;
}

// Each test gets its own temporary folder for the profile.
class LorcaDriver : public ::testing::Test {
 protected:
  // Sends the driver's temporary profile into a folder the test can list; profileFolders() looks
  // there for names starting with "lorca".
  void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  std::vector<std::string> profileFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("lorca")) out.push_back(e.path().string());
    return out;
  }
  // A failed start is recorded without stopping the test and gives null, so each caller asserts
  // the pointer before using it.
  std::unique_ptr<lorca::UI> open(FakeDevTools& devtools, std::vector<std::string> extra = {}) {
    config::set("LORCACHROME", writeFakeBrowser(scripts, "DevTools listening on " + devtools.address()));
    auto ui = lorca::New("http://127.0.0.1:9/", "", 1200, 800, extra);
    EXPECT_TRUE(ui.has_value()) << (ui ? "" : ui.error().message());
    return ui ? std::move(*ui) : nullptr;
  }
  TempDir tmp, scripts;
};

TEST_F(LorcaDriver, OpensTheWindowOnThePageAndClosesIt) {
  // Declared before the window, so it is destroyed after it and the driver never outlives its
  // endpoint.
  FakeDevTools devtools;
  auto ui = open(devtools, {"--remote-allow-origins=http://127.0.0.1", "--lang=ru"});
  ASSERT_TRUE(ui);

  std::vector<std::string> want = lorca::defaultChromeArgs();
  // The expected list is built from the same function the driver's defaults come from and would
  // follow a change there unnoticed; the fixed count catches an argument added or dropped.
  ASSERT_EQ(want.size(), 23u);
  want.push_back("--app=http://127.0.0.1:9/");
  want.push_back("--user-data-dir=" + ui->tmpDir());
  want.push_back("--window-size=1200,800");
  want.push_back("--remote-allow-origins=http://127.0.0.1");
  want.push_back("--lang=ru");
  // The expected list depends on who runs the test: under root one more argument stands between
  // the caller's extras and the debugging port.
  if (::geteuid() == 0) want.push_back("--no-sandbox");
  want.push_back("--remote-debugging-port=0");
  EXPECT_EQ(lines(readText(scripts / "args")), want);
  EXPECT_EQ(profileFolders(), std::vector<std::string>{ui->tmpDir()});

  // The driver announced its origin and attached to the page, not to the
  // browser's own target; it enabled the page's domains and, with a real
  // window, asked for the window's id.
  EXPECT_EQ(devtools.origin(), "http://127.0.0.1");
  EXPECT_EQ(ui->chrome().target(), "PAGE-1");
  EXPECT_EQ(ui->chrome().session(), "S-1");
  EXPECT_EQ(ui->chrome().window(), 7);
  auto methods = devtools.methods();
  // Sorted so that the comparison covers which requests were sent, and how often, but not their
  // order.
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"Browser.getWindowForTarget", "Log.enable",
                                               "Network.enable", "Page.enable",
                                               "Performance.enable", "Runtime.enable",
                                               "Security.enable", "Target.setAutoAttach"}));

  pid_t browser = std::stoi(readText(scripts / "pid"));
  EXPECT_TRUE(alive(browser));
  EXPECT_TRUE(ui->Close().has_value());
  // No waiting here: by the time Close() returns, the end signal must have fired, the process must
  // be reaped and the profile folder removed.
  EXPECT_TRUE(ready(ui->Done(), std::chrono::seconds(0)));
  EXPECT_FALSE(alive(browser));
  EXPECT_TRUE(profileFolders().empty());
}

TEST_F(LorcaDriver, HeadlessSkipsTheWindowLookup) {
  FakeDevTools devtools;
  auto ui = open(devtools, {"--headless"});
  ASSERT_TRUE(ui);
  auto methods = devtools.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Browser.getWindowForTarget"), 0);
  // The fake would answer a lookup with 7, so 0 shows that no window id was taken.
  EXPECT_EQ(ui->chrome().window(), 0);
}

TEST_F(LorcaDriver, RepliesReachTheirOwnRequests) {
  FakeDevTools devtools;
  auto ui = open(devtools, {"--headless"});
  ASSERT_TRUE(ui);
  auto& chrome = ui->chrome();
  struct Case {
    const char* name;
    const char* reply;  // the page's answer, without its id
    const char* value;  // the request's value as JSON text; nullptr: a failure with `error`
    const char* error;
  } cases[] = {
      {"error", R"({"error":{"code":-32601,"message":"method not found"}})", nullptr,
       "method not found"},
      {"thrown exception",
       R"({"result":{"exceptionDetails":{"exception":{"type":"string","value":"boom"}}}})",
       nullptr, "\"boom\""},
      {"Error object",
       R"({"result":{"result":{"type":"object","subtype":"error","description":"TypeError: x"}}})",
       nullptr, "TypeError: x"},
      {"evaluated value", R"({"result":{"result":{"type":"number","value":42}}})", "42", ""},
      {"undefined", R"({"result":{"result":{"type":"undefined"}}})", "null", ""},
      {"plain result", R"({"result":{"frameId":"F"}})", R"({"frameId":"F"})", ""},
      {"empty error message is no error", R"({"error":{"message":""},"result":{"a":1}})",
       R"({"a":1})", ""},
  };
  // Each answer makes the full trip through send(). An evaluated number is unwrapped from its two
  // `result` layers to 42, while a result without that inner layer comes back whole. A thrown
  // string is reported as JSON text, so boom keeps its quotes.
  for (const auto& c : cases) {
    auto r = chrome.send("Test.reply", {{"reply", Json::parse(c.reply)}});
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, Json::parse(c.value)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }

  // Answers out of order: the held request gets its error after the later
  // request got its value, and neither sees the other's reply.
  std::promise<Result<Json>> heldReply;
  // send() blocks until its answer comes, so the held request needs its own thread. The loop below
  // waits until the endpoint has recorded it; otherwise the second request could arrive first and
  // nothing would be held when it is answered.
  std::thread holder([&] { heldReply.set_value(chrome.send("Test.hold", Json::object())); });
  while (devtools.methods().back() != "Test.hold") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto value = chrome.send("Test.reply", {{"reply", {{"result", {{"result", {{"type", "string"}, {"value", "mine"}}}}}}}});
  holder.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "mine");
  auto held = heldReply.get_future().get();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), "held request failed");
}

TEST_F(LorcaDriver, PageEventsGoToTheLogWithoutConsoleChatter) {
  FakeDevTools devtools;
  auto ui = open(devtools, {"--headless"});
  ASSERT_TRUE(ui);
  const std::string logPath = tmp / "app.log";
  log::setOutput(std::fopen(logPath.c_str(), "a"));
  Json thrown = {{"method", "Runtime.exceptionThrown"},
                 {"params", {{"exceptionDetails", {{"text", "Uncaught marker-thrown"}}}}}};
  Json console = {{"method", "Runtime.consoleAPICalled"},
                  {"params", {{"type", "log"}, {"args", {{{"value", "marker-console"}}}}}}};
  // Same kind of event as the one that must be logged, differing in session and marker, so its
  // absence from the log comes down to the session id.
  Json otherSession = fromPage({{"method", "Runtime.exceptionThrown"}, {"params", {{"x", "marker-other"}}}});
  otherSession["params"]["sessionId"] = "S-2";
  ASSERT_TRUE(ui->chrome()
                  .send("Test.emit", {{"events", Json::array({fromPage(console), fromPage(thrown), otherSession})}})
                  .has_value());
  // A request answered after the events proves they were handled.
  ASSERT_TRUE(ui->chrome().send("Page.enable", Json::object()).has_value());
  log::setOutput(nullptr);
  std::string logged = readText(logPath);
  EXPECT_NE(logged.find("marker-thrown"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("marker-console"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("marker-other"), std::string::npos) << logged;
}

TEST_F(LorcaDriver, ThePageGoingAwayEndsTheBrowser) {
  FakeDevTools devtools;
  auto ui = open(devtools, {"--headless"});
  ASSERT_TRUE(ui);
  pid_t browser = std::stoi(readText(scripts / "pid"));
  Json otherGone = {{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "UI-0"}}}};
  Json pageGone = {{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "PAGE-1"}}}};
  ASSERT_TRUE(ui->chrome().send("Test.emit", {{"events", Json::array({otherGone})}}).has_value());
  EXPECT_FALSE(ready(ui->Done(), std::chrono::seconds(0)));
  ASSERT_TRUE(ui->chrome().send("Test.emit", {{"events", Json::array({pageGone})}}).has_value());
  // Test.emit answers before it sends its events, so the window may still be open when send()
  // returns and the end has to be waited for.
  ASSERT_TRUE(ready(ui->Done(), std::chrono::seconds(10)));
  EXPECT_FALSE(alive(browser));
  EXPECT_TRUE(profileFolders().empty());
  // With the connection gone a request fails at once instead of waiting.
  auto late = ui->chrome().send("Page.enable", Json::object());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "DevTools connection closed");
}

TEST_F(LorcaDriver, TheBrowserEndingFiresTheEndSignal) {
  FakeDevTools devtools;
  auto ui = open(devtools, {"--headless"});
  ASSERT_TRUE(ui);
  ::kill(std::stoi(readText(scripts / "pid")), SIGTERM);
  // The process and profile are not closed by the test here; the driver has to notice the exit
  // itself. Close() afterwards must still succeed.
  ASSERT_TRUE(ready(ui->Done(), std::chrono::seconds(10)));
  EXPECT_TRUE(profileFolders().empty());
  EXPECT_TRUE(ui->Close().has_value());
}

TEST_F(LorcaDriver, FailedStartsLeaveNoBrowserAndNoProfile) {
  FakeDevTools attachRefused(true);
  struct Case {
    const char* name;
    std::string browser;
    std::string error;  // contained in the failure
  } cases[] = {
      {"exits before the address", writeFakeBrowser(scripts, "Running as root is not supported", false, "early-exit"),
       "the browser ended before printing its DevTools address: Running as root is not supported"},
      {"cannot be started", scripts / "missing-browser", "No such file or directory"},
      {"attachment refused",
       writeFakeBrowser(scripts, "DevTools listening on " + attachRefused.address(), true,
                        "attach-refused"),
       "Target error: {\"code\":-32000,\"message\":\"No target\"}"},
  };
  for (const auto& c : cases) {
    ::unlink((scripts / "pid").c_str());
    // Calls the launcher directly. The first script exits by itself, the second path doesn't
    // exist, and the third script would sleep on after the refused attachment, so there the driver
    // has to end it.
    auto r = lorca::newChromeWithArgs(c.browser, {"--headless"});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
    // The file is removed before each case, so it exists only if this case's script ran; a
    // leftover would make the check look at an earlier process.
    if (exists(scripts / "pid")) {
      EXPECT_FALSE(alive(std::stoi(readText(scripts / "pid")))) << c.name;
    }
  }
  // The path is set before the script is written there, which is enough because it is read by
  // New(). This start goes through New() so that the check below covers the profile folder as
  // well.
  config::set("LORCACHROME", scripts / "fake-browser");
  writeFakeBrowser(scripts, "no address here", false);
  EXPECT_FALSE(lorca::New("", "", 800, 600, {}).has_value());
  EXPECT_TRUE(profileFolders().empty());
}

TEST(LorcaLocate, LorcaChromeThenTheSearch) {
  TempDir dir;
  writeText(dir / "bin/chromium", "");
  writeText(dir / "bin/google-chrome-stable", "");
  writeText(dir / "mine/browser", "");
  // A directory named by LORCACHROME is returned as it stands, so an existing path is enough for
  // this setting.
  fs::create_directories(dir / "folder");
  // The relative entry comes first, yet the expected results are absolute paths, so it must not
  // supply the answer.
  config::set("PATH", "bin:" + (dir / "bin"));
  struct Case {
    std::string lorcachrome, want;
  } cases[] = {
      {dir / "mine/browser", dir / "mine/browser"},
      {dir / "folder", dir / "folder"},
      // A missing LORCACHROME falls back to the search: Chrome before Chromium.
      {dir / "mine/missing", dir / "bin/google-chrome-stable"},
      {"", dir / "bin/google-chrome-stable"},
  };
  for (const auto& c : cases) {
    config::set("LORCACHROME", c.lorcachrome);
    EXPECT_EQ(lorca::LocateChrome(), c.want) << c.lorcachrome;
  }
}

}  // namespace
}  // namespace quorvel::testing
