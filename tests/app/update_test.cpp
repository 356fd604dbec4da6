// The update layer at start-up: the test build of the program against a
// fake signed channel, the switch of the background check and the loop that
// announces a found release in the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app_update.h"
#include "core/config.h"
#include "core/log.h"
#include "internal/update/checker.h"
#include "tests/internal/update/channel.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using update::testing::FakeChannel;

// Version 2.3 is above the 2.2 that the tests report as the running version, so this manifest
// counts as an available release.
const std::string kManifest = R"({"schema":1,"version":"2.3","page":"https://example.test/2.3","files":{}})";

// Runs `binary`, copied into a fresh install root, against the channel.
std::unique_ptr<Child> startProgram(const std::string& binary, const TempDir& root, int port,
                                    const std::string& channelURL) {
  // The program is run from its own temporary root because the tests read `app.log` beside the
  // copied executable; with `cwd` set to "/", that location does not come from the working
  // directory.
  std::string exe = root / "quorvel.editor";
  fs::copy_file(binary, exe, fs::copy_options::overwrite_existing);
  ProcessSpec s;
  s.argv = {exe};
  s.env = {"QUORVEL_NO_WINDOW=1", "QUORVEL_NO_DIALOGS=1", "PORT=" + std::to_string(port),
           "QUORVEL_TEST_VERSION=2.2", "UPDATE_URL=" + channelURL, "UPDATE_CHECK=FALSE"};
  // Removed so that values inherited from the developer's machine cannot reach the child.
  s.unset = {"DOCUMENTS_DIR", "LOCALAPPDATA"};
  s.cwd = "/";
  auto child = std::make_unique<Child>(s);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. The child is returned even after a timeout, and the caller's requests then fail.
  EXPECT_TRUE(waitForPort(port, kStartLimit)) << "program did not start serving";
  return child;
}

TEST(UpdateLayer, TestReleaseProgramSeesTheNewerRelease) {
  FakeChannel channel;
  channel.signedManifest("/latest.json", kManifest);
  TempDir root;
  int port = freePort();
  {
    // The inner block ends this child's lifetime before the channel's request count and the log
    // are examined.
    auto child = startProgram(QUORVEL_TEST_RELEASE_BINARY, root, port, channel.url("/latest.json"));
    // Reading the state must not fetch anything: `latest` is still empty here, and the count of 1
    // after the block leaves room only for the POST.
    auto before = request(port, "GET", "/api/update");
    EXPECT_EQ(before.status, 200);
    EXPECT_NE(before.body.find(R"("current":"2.2","latest":"","page":"","available":false,"unknown":false)"),
              std::string::npos)
        << before.body;
    auto checked = request(port, "POST", "/api/update/check");
    EXPECT_NE(checked.body.find(R"("current":"2.2","latest":"2.3","page":"https://example.test/2.3",)"
                                R"("available":true,"unknown":false)"),
              std::string::npos)
        << checked.body;
    EXPECT_NE(checked.body.find(R"("error":"")"), std::string::npos) << checked.body;
    EXPECT_EQ(channel.lastUserAgent(), "quorvel.editor/2.2");
  }
  // UPDATE_CHECK=FALSE: no background check, only the one asked for.
  EXPECT_EQ(channel.count("/latest.json"), 1);
  // The message has a fixed lower-case spelling, although the variable was passed as FALSE.
  EXPECT_NE(readText(root / "app.log")
                .find("Обновления: фоновая проверка отключена (UPDATE_CHECK=false); «Проверить обновление» в меню работает"),
            std::string::npos);

  // The shipping program trusts neither the test key nor the version hook.
  TempDir other;
  port = freePort();
  // Same channel and same environment as the first run, so the different answer comes from the
  // binary alone: it reports "dev" instead of 2.2, and the rejected manifest leaves `latest`
  // empty.
  auto child = startProgram(QUORVEL_BINARY, other, port, channel.url("/latest.json"));
  auto checked = request(port, "POST", "/api/update/check");
  EXPECT_NE(checked.body.find(R"("current":"dev","latest":"","page":"","available":false,"unknown":true)"),
            std::string::npos)
      << checked.body;
  EXPECT_NE(checked.body.find(R"("error":"update: signature verification failed")"), std::string::npos)
      << checked.body;
}

TEST(UpdateLayer, BackgroundCheckSwitch) {
  // Only the word "false", in any letter case, turns the check off. "no", "0", an empty value and
  // an unset variable all leave it on; nullopt keeps unset apart from empty.
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {{"false", false}, {"FALSE", false}, {"False", false}, {"no", true},
               {"0", true},      {"", true},        {std::nullopt, true}};
  // The setting is shared by the whole test process, so it is put back at the end, including the
  // case where it was not set at all.
  auto saved = config::lookup("UPDATE_CHECK");
  for (const auto& c : cases) {
    if (c.value)
      config::set("UPDATE_CHECK", *c.value);
    else
      config::unset("UPDATE_CHECK");
    EXPECT_EQ(app::updateCheckEnabled(), c.enabled) << c.value.value_or("<unset>");
  }
  if (saved)
    config::set("UPDATE_CHECK", *saved);
  else
    config::unset("UPDATE_CHECK");
}

TEST(UpdateLayer, EachNewReleaseIsAnnouncedOnce) {
  // Here the checker runs inside the test process, so the key that signs the fake channel's
  // manifests has to be trusted here before the first check.
  update::testing::trustTestKey();
  FakeChannel channel;
  channel.signedManifest("/latest.json", kManifest);
  TempDir dir;
  const std::string logPath = dir / "app.log";
  log::setOutput(std::fopen(logPath.c_str(), "a"));
  update::Config cfg;
  cfg.URL = channel.url("/latest.json");
  // Answers every name with an empty text, so the checker gets no settings from the machine's
  // environment through it.
  cfg.Getenv = [](const std::string&) { return std::string(); };
  cfg.Version = "2.2";
  auto checker = std::make_shared<update::Checker>(cfg);
  Context ctx = Context::background().withCancel();
  // The thread uses `ctx` and `checker` by reference, so it has to be cancelled and joined before
  // either goes out of scope.
  std::thread loop([&] { app::announceUpdateLoop(ctx, checker, std::chrono::milliseconds(10)); });

  auto linesOf = [&](const std::string& text) {
    std::string log = readText(logPath);
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Waits for the line, then for the loop to have run several more ticks.
  auto waitAnnounced = [&](const std::string& text) {
    // On timeout this returns without failing; the counts after the join then show 0 instead of
    // the test hanging.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (linesOf(text) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  checker->CheckNow(Context::background());
  waitAnnounced("update: available 2.3, download: https://example.test/2.3");
  checker->CheckNow(Context::background());  // the same release again
  // Replaces the manifest at the same path. It leaves out `schema` and `files` and must still be
  // accepted.
  channel.signedManifest("/latest.json", R"({"version":"2.4","page":"https://example.test/2.4"})");
  checker->CheckNow(Context::background());
  waitAnnounced("update: available 2.4, download: https://example.test/2.4");
  ctx.cancel();
  loop.join();
  log::setOutput(nullptr);
  // Counted after the join, when the loop can add no more lines. The comma ends the version, so
  // "2.3," would not match a 2.30.
  EXPECT_EQ(linesOf("update: available 2.3,"), 1);
  EXPECT_EQ(linesOf("update: available 2.4,"), 1);
}

}  // namespace
}  // namespace quorvel::testing
