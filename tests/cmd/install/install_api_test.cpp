// The install endpoints in-process: a fake signed channel offering 2.3, the
// real install service over a temporary install root holding 2.2.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "cmd/handlers/app_versions_api.h"
#include "cmd/handlers/update.h"
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "internal/update/checker.h"
#include "tests/internal/install/fixture.h"
#include "tests/internal/update/channel.h"

namespace quorvel::install::test {
namespace {

using quorvel::testing::Headers;
using quorvel::testing::HttpReply;
using update::testing::FakeChannel;

// Default headers for call(), chosen to pass the guard on state-changing routes. The guard test
// also gets 200 with another epoch value and with "Application/JSON", so neither the exact epoch
// nor the letter case of the content type matters there.
const Headers kPage = {{"Content-Type", "application/json; charset=utf-8"},
                       {"Sec-Fetch-Site", "same-origin"},
                       {"X-Quorvel-Library-Epoch", "e1"}};

// The archive is read back into a string before tmp goes out of scope, so the result does not
// depend on the temporary directory.
std::string archiveBytes(const std::string& v) {
  quorvel::testing::TempDir tmp;
  std::string path = tmp.path() + "/a.tar.gz";
  writeTarGz(path, releaseEntries(v));
  return readText(path);
}

// A channel announcing 2.3 with a test-signed manifest, an install root of
// 2.2 with its .env, and the update and install routes served over them.
struct Fixture {
  // Members are destroyed in reverse order of declaration, so the channel and the install root
  // outlive the service, the router and the server that work with them.
  FakeChannel channel;
  InstallRoot root{"2.2"};
  std::shared_ptr<Service> svc;
  http::Router router;
  std::unique_ptr<quorvel::testing::TestServer> server;
  // Copied before the constructor body runs, and so before a test can replace a hook. The steps
  // are shared by the whole process, and the destructor puts this copy back so one test's fakes do
  // not leak into the next.
  handlers::InstallSteps savedSteps = handlers::installSteps();

  Fixture() {
    update::testing::trustTestKey();
    // Built once and used three times: served by the channel, hashed and measured. The manifest's
    // sha256 and size must describe exactly the bytes served, so build a changed archive before
    // the manifest.
    const std::string archive = archiveBytes("2.3");
    channel.archive("/2.3.tar.gz", archive);
    channel.signedManifest(
        "/latest.json",
        R"({"schema":1,"version":"2.3","page":"https://example.test/2.3","files":{"linux_amd64":{"url":")" +
            channel.url("/2.3.tar.gz") + R"(","sha256":")" + update::testing::sha256Hex(archive) +
            R"(","size":)" + std::to_string(archive.size()) + "}}}");
    // The apply test expects exactly this text again in versions/2.2/.env.snapshot, so change both
    // together.
    writeText(root.path(".env"), "PORT=8123\nMARK=from 2.2\n");
    update::Config cfg;
    cfg.URL = channel.url("/latest.json");
    cfg.Version = "2.2";
    // Gives the same answer for every name, so variables set on the machine running the tests do
    // not reach the checker through this hook.
    cfg.Getenv = [](const std::string&) { return std::string(); };
    handlers::SetUpdateChecker(std::make_shared<update::Checker>(std::move(cfg)));
    // Shared with the handlers, so a test can ask svc directly about the state that its HTTP
    // requests changed.
    svc = std::make_shared<Service>(root.root, InstallRoot::fastOptions("2.2"));
    handlers::InstallInstaller(svc);
    handlers::RegisterUpdateRoutes(router);
    handlers::RegisterInstallRoutes(router);
    server = std::make_unique<quorvel::testing::TestServer>(router);
  }
  // The order matters: a running download job may still use the service and the channel, so it has
  // to end first. Then the server goes, so that no request arrives while the process-wide service
  // and checker are being cleared. EXPECT rather than ASSERT lets the rest of the teardown run
  // even if the wait times out.
  ~Fixture() {
    EXPECT_TRUE(handlers::waitDownloadIdle(std::chrono::seconds(10)));
    server.reset();
    handlers::InstallInstaller(nullptr);
    handlers::SetUpdateChecker(nullptr);
    handlers::installSteps() = savedSteps;
  }

  // Reads in these tests pass an empty header list, which shows that the GET routes answer without
  // the headers the guard demands.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "{}",
                 const Headers& headers = kPage) {
    return quorvel::testing::request(server->port(), method, target, headers, body);
  }
  // A body that does not parse becomes a null value, so a following ["phase"] compares unequal and
  // the test fails with a normal message instead of an exception.
  Json json(const HttpReply& r) { return parseJSON(r.body).value_or(Json()); }
  // Starts the download of 2.3 and waits for the job to end.
  void download() {
    auto started = call("POST", "/api/update/download", R"({"version":"2.3"})");
    // 202 means the job goes on in the background after the answer. An ASSERT here leaves
    // download() only; the calling test continues with its next line.
    ASSERT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(started.body, "{\"phase\":\"downloading\",\"version\":\"2.3\"}\n");
    ASSERT_TRUE(handlers::waitDownloadIdle(std::chrono::seconds(20)));
    // The whole body is compared, which also fixes the order of the fields and the zero counters
    // reported for a version that is ready.
    auto status = call("GET", "/api/update/download?version=2.3", "", {});
    EXPECT_EQ(status.body, R"({"phase":"ready","version":"2.3","received":0,"total":0,"error":""})"
                           "\n");
  }
};

TEST(InstallApi, CheckDownloadApplyThenTwoBootsFinishTheSwitch) {
  Fixture f;
  auto idle = f.call("GET", "/api/update/download?version=2.3", "", {});
  EXPECT_EQ(f.json(idle)["phase"], "idle");
  auto checked = f.call("POST", "/api/update/check", "");
  ASSERT_EQ(checked.status, 200);
  EXPECT_EQ(f.json(checked)["available"], true) << checked.body;
  EXPECT_EQ(f.json(checked)["latest"], "2.3");

  f.download();
  EXPECT_TRUE(f.svc->Installed("2.3"));
  // The lock file may or may not be present, so both listings pass. Anything else, such as a
  // leftover temporary entry, fails.
  EXPECT_TRUE(namesIn(f.root.path("versions")) == std::vector<std::string>({".lock", "2.3"}) ||
              namesIn(f.root.path("versions")) == std::vector<std::string>({"2.3"}));
  // A second start of an installed version answers at once, without a job.
  auto again = f.call("POST", "/api/update/download", R"({"version":"2.3"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(f.json(again)["phase"], "ready");

  auto applied = f.call("POST", "/api/update/apply", R"({"version":"2.3"})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The request has no "restart", so the files in the root are switched while the running process
  // stays 2.2.
  EXPECT_EQ(applied.body, "{\"applied\":true,\"restarting\":false}\n");
  EXPECT_TRUE(rootHolds(f.root.root, "2.3"));
  // The replaced 2.2 units stay beside the new ones with the suffix .old-2.2, in addition to the
  // full copy of 2.2 checked next under versions/2.2.
  for (auto u : kPayloadUnits)
    EXPECT_EQ(readText(f.root.path(std::string(u) + ".old-2.2")), unitContent(u, "2.2")) << u;
  EXPECT_TRUE(rootHolds(f.root.path("versions/2.2"), "2.2"));
  EXPECT_EQ(readText(f.root.path("versions/2.2/.env.snapshot")), "PORT=8123\nMARK=from 2.2\n");

  auto listed = f.json(f.call("GET", "/api/app/versions", "", {}));
  // "current" follows the running service, built as 2.2, while "rootVersion" follows the files on
  // disk, now 2.3. The difference goes with restartRequired being true. The two listed versions
  // fit the downloaded 2.3 and the stored 2.2.
  EXPECT_EQ(listed["current"], "2.2");
  EXPECT_EQ(listed["rootVersion"], "2.3");
  EXPECT_EQ(listed["restartRequired"], true);
  EXPECT_FALSE(listed.contains("installableReason"));
  ASSERT_EQ(listed["versions"].size(), 2u) << listed.dump();

  // The new version's first start confirms the switch and keeps the backups;
  // its second start removes them and the record.
  Service first(f.root.root, InstallRoot::fastOptions("2.3"));
  // The handshake returns false on both starts, so the return value does not tell them apart; the
  // pending record and the backup files do.
  EXPECT_FALSE(first.BootHandshake("2.3"));
  ASSERT_TRUE(first.pending());
  EXPECT_TRUE(first.pending()->confirmed);
  EXPECT_TRUE(exists(f.root.path("quorvel.editor.old-2.2")));
  // A fresh Service over the same root stands for another process start: what it knows about the
  // switch has to come from the disk, not from the first object.
  Service second(f.root.root, InstallRoot::fastOptions("2.3"));
  EXPECT_FALSE(second.BootHandshake("2.3"));
  EXPECT_FALSE(exists(f.root.path("pending-root.json")));
  for (auto u : kPayloadUnits) EXPECT_FALSE(exists(f.root.path(std::string(u) + ".old-2.2"))) << u;
  EXPECT_TRUE(rootHolds(f.root.root, "2.3"));
}

TEST(InstallApi, ARestartThatDoesNotComeUpIsRolledBack) {
  Fixture f;
  f.download();
  int spawned = 0;
  // No process is started: the hook counts the call and returns a default Process, and aliveWithin
  // below decides whether that launch counts as up.
  handlers::installSteps().spawn = [&](Service&, const std::string& v) -> Result<platform::Process> {
    EXPECT_EQ(v, "2.3");
    ++spawned;
    return platform::Process{};
  };
  handlers::installSteps().aliveWithin = [](const platform::Process&, std::chrono::milliseconds) { return false; };
  // The exit is armed after the answer was flushed, so the client may read
  // the answer first.
  std::promise<void> exitArmed;
  auto exited = exitArmed.get_future();
  // A promise can be set once, and a second set_value would throw. The test therefore relies on
  // the failed apply not arming the exit and on the second apply arming it once.
  handlers::installSteps().exitSoon = [&] { exitArmed.set_value(); };
  auto r = f.call("POST", "/api/update/apply", R"({"version":"2.3","restart":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Не удалось запустить версию 2.3. Прежняя версия восстановлена; подробности в app.log.\n");
  EXPECT_EQ(spawned, 1);
  // A zero wait just looks at the current state: timeout means the exit has not been armed, so the
  // old process keeps running after the rollback.
  EXPECT_EQ(exited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(rootHolds(f.root.root, "2.2"));
  EXPECT_FALSE(exists(f.root.path("pending-root.json")));

  // A launch that stays up answers, then arms the exit.
  handlers::installSteps().aliveWithin = [](const platform::Process&, std::chrono::milliseconds) { return true; };
  // No new download is needed: the rollback restored the root but left 2.3 installed, so the same
  // apply can be repeated.
  r = f.call("POST", "/api/update/apply", R"({"version":"2.3","restart":true})");
  EXPECT_EQ(r.body, "{\"applied\":true,\"restarting\":true}\n");
  EXPECT_EQ(exited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(InstallApi, TheGuardRefusesWhatAnotherSiteCouldSend) {
  Fixture f;
  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  // Every refused row departs from an accepted request in one header, so a wrong status points at
  // the check responsible. The cancel route suits the table because it answers 200 even when no
  // download is running.
  const Case cases[] = {
      {"the page", kPage, 200},
      {"fetch from the address bar", {{"Content-Type", "Application/JSON"}, {"Sec-Fetch-Site", "none"}, {"X-Quorvel-Library-Epoch", "e"}}, 200},
      {"same-site", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-site"}, {"X-Quorvel-Library-Epoch", "e"}}, 403},
      {"cross-site", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}, {"X-Quorvel-Library-Epoch", "e"}}, 403},
      {"no fetch site", {{"Content-Type", "application/json"}, {"X-Quorvel-Library-Epoch", "e"}}, 403},
      {"plain text", {{"Content-Type", "text/plain"}, {"Sec-Fetch-Site", "same-origin"}, {"X-Quorvel-Library-Epoch", "e"}}, 403},
      {"no epoch", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}}, 403},
      {"foreign host", {{"Host", "evil.example"}, {"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}, {"X-Quorvel-Library-Epoch", "e"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = f.call("POST", "/api/update/download/cancel", "{}", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // Every mutating route is behind it, and nothing changes when refused.
  f.root.installVersion("2.1");
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/update/download"}, {"POST", "/api/update/apply"}, {"POST", "/api/app/versions/launch"},
           {"DELETE", "/api/app/versions/2.1"}, {"POST", "/api/app/versions/2.1/resave"},
           {"POST", "/api/app/versions/2.1/restore-config"}}) {
    // Only the content type is sent, so the fetch site and the epoch are both missing. The DELETE
    // among these targets names the installed 2.1, which is why its presence is checked after the
    // loop.
    auto r = f.call(method, target, R"({"version":"2.1"})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 403) << target;
  }
  EXPECT_TRUE(f.svc->Installed("2.1"));
}

TEST(InstallApi, RefusalsOfTheVersionRoutes) {
  Fixture f;
  f.root.installVersion("2.1");
  f.root.installVersion("2.2");
  // An empty code still is compared and means that no error code is expected. An empty text means
  // that the body is not checked.
  struct Case {
    const char* method;
    std::string target, body;
    int status;
    std::string code, text;
  };
  // Rows run in order against one fixture. The successful DELETE of 2.1 must stay last, because
  // the restore-config row before it is about an installed 2.1. Version 2.2 is both in the root
  // and under versions, so launching it gives "root" and deleting it gives "current". "../x" gets
  // 400 for its form, whereas the well-formed but absent 2.9 gets 404.
  const Case cases[] = {
      {"POST", "/api/app/versions/launch", R"({"version":"2.2"})", 409, "root", "Версия 2.2 уже лежит в корне программы.\n"},
      {"POST", "/api/app/versions/launch", R"({"version":"2.9"})", 404, "", "Версия 2.9 не установлена.\n"},
      {"POST", "/api/app/versions/launch", R"({"version":"2.1","extra":1})", 400, "", "Некорректное тело запроса.\n"},
      {"POST", "/api/app/versions/launch", R"({"version":"../x"})", 400, "", "Недопустимый номер версии.\n"},
      {"POST", "/api/update/download", R"({"version":"2.9"})", 400, "",
       "Версия 2.9 недоступна для скачивания: её нет в подписанном манифесте для этой системы.\n"},
      {"DELETE", "/api/app/versions/2.2", "{}", 409, "current", ""},
      {"DELETE", "/api/app/versions/2.9", "{}", 404, "", ""},
      {"POST", "/api/app/versions/2.1/restore-config", "{}", 400, "", ""},
      {"DELETE", "/api/app/versions/2.1", "{}", 200, "", "{\"removed\":true}\n"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.header("X-Install-Error-Code"), c.code) << c.target;
    if (!c.text.empty()) EXPECT_EQ(r.body, c.text) << c.target;
  }
  EXPECT_FALSE(f.svc->Installed("2.1"));
}

TEST(InstallApi, OneStateChangingRequestAtATime) {
  Fixture f;
  auto empty = f.json(f.call("GET", "/api/app/versions", "", {}));
  EXPECT_EQ(empty["versions"], Json::array()) << empty.dump();
  f.root.installVersion("2.1");
  // The download start holds the install operation lock while it looks the
  // archive up; here the lookup waits until the test lets it go on.
  std::promise<void> entered, release;
  // Shared, because the hook may be copied and a plain future cannot be.
  auto go = release.get_future().share();
  handlers::installSteps().lookupArchive = [&](const Context&, const std::string&) -> Result<update::FileRef> {
    // Can run once per promise, so the competing download below must be refused before it reaches
    // the lookup.
    entered.set_value();
    go.wait();
    return fail(Error("not announced"));
  };
  // Runs on its own thread because the request does not return until release is set. The failed
  // lookup then turns into status 400.
  std::thread start([&] { EXPECT_EQ(f.call("POST", "/api/update/download", R"({"version":"2.3"})").status, 400); });
  // Without this wait the requests below could arrive before the first one holds the lock, and the
  // 409 checks would depend on timing.
  entered.get_future().wait();
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/app/versions/2.1"}, {"POST", "/api/update/apply"}, {"POST", "/api/update/download"}}) {
    auto r = f.call(method, target, R"({"version":"2.1"})");
    EXPECT_EQ(r.status, 409) << target;
    EXPECT_EQ(r.header("X-Install-Error-Code"), "busy") << target;
    EXPECT_EQ(r.body, "Другое окно обновляет программу. Дождитесь его завершения и повторите.\n") << target;
  }
  // Must come before join, since the thread is blocked in the lookup until then.
  release.set_value();
  start.join();
  EXPECT_TRUE(f.svc->Installed("2.1"));
  // The same DELETE that was refused as busy now succeeds, so a download start that fails gives
  // the lock back.
  EXPECT_EQ(f.call("DELETE", "/api/app/versions/2.1").status, 200);
}

TEST(InstallApi, CancelEndsTheJobWithoutAnErrorOrAFile) {
  Fixture f;
  // Replaces the archive served at the same path with one whose body stalls, which keeps the job
  // running until it is cancelled.
  f.channel.archive("/2.3.tar.gz", archiveBytes("2.3"), FakeChannel::Mode::StallBody, 10);
  ASSERT_EQ(f.call("POST", "/api/update/download", R"({"version":"2.3"})").status, 202);
  // Waits until the channel has seen the archive request, so the apply and the cancel below meet a
  // transfer under way and not a job that has yet to begin.
  ASSERT_TRUE(f.channel.waitForCount("/2.3.tar.gz", 1));
  auto busy = f.call("POST", "/api/update/apply", R"({"version":"2.3"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.header("X-Install-Error-Code"), "busy");
  auto cancelled = f.call("POST", "/api/update/download/cancel");
  EXPECT_EQ(cancelled.body, "{\"phase\":\"idle\"}\n");
  // Checked right after the answer and without waitDownloadIdle, so cancel must have ended the job
  // before it replies.
  EXPECT_FALSE(handlers::activeDownload());
  EXPECT_EQ(f.json(f.call("GET", "/api/update/download?version=2.3", "", {}))["phase"], "idle");
  // Partial downloads are recognised by ".tmp-" in the name; none may remain after the cancel,
  // while other entries such as the lock file are allowed.
  for (auto& n : namesIn(f.root.path("versions"))) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

}  // namespace
}  // namespace quorvel::install::test
