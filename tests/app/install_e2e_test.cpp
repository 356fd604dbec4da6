// The whole update road with real processes: the test build of the program
// running as 2.2 in a temporary install root checks a fake signed channel,
// downloads 2.3 (the second link of the test build, stamped 2.3), applies it
// with a restart and ends; 2.3 comes up from its folder in the store on the
// same port. A second start of 2.3 finishes the switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "tests/internal/install/fixture.h"
#include "tests/internal/update/channel.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using update::testing::FakeChannel;

const Headers kPage = {{"Content-Type", "application/json"},
                       {"Sec-Fetch-Site", "same-origin"},
                       {"X-Quorvel-Library-Epoch", "e2e"}};

// The socket inodes listening on `port` (IPv4 and IPv6).
std::vector<std::string> listeningInodes(int port) {
  std::vector<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (st == "0A" && local.size() > 4 && local.substr(local.size() - 4) == want) out.push_back(inode);
    }
  }
  return out;
}

// The process holding the listening socket of `port`, or -1.
pid_t pidListeningOn(int port) {
  auto inodes = listeningInodes(port);
  if (inodes.empty()) return -1;
  std::error_code ec;
  for (auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdec;
    for (auto& fd : fs::directory_iterator(p.path() / "fd", fdec)) {
      std::error_code lec;
      auto target = fs::read_symlink(fd.path(), lec).string();
      for (auto& i : inodes)
        if (target == "socket:[" + i + "]") return std::stoi(name);
    }
  }
  return -1;
}

// Waits until `pred` holds, checking every 50 ms, at most `limit`.
template <class F>
// What must happen gets a bound no busy machine reaches (a download and an
// unpacking of a release took over 20 s beside 40 busy loops).
bool eventually(F pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The JSON object a route answered; anything else fails the test with what
// came instead (an empty object is given back, so no read goes past it).
Json objectOf(const HttpReply& reply) {
  auto parsed = parseJSON(reply.body);
  if (parsed && parsed->is_object()) return *parsed;
  ADD_FAILURE() << "not a JSON object: status " << reply.status << ", body \"" << reply.body << "\"";
  return Json::object();
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Ends a process that is not our child (the started 2.3 runs in its own
// session) and waits until it is gone.
void endByPid(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 || readText("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos; }));
}

// Ends the started version on every way out of the test.
struct EndAtExit {
  pid_t pid = -1;
  ~EndAtExit() { endByPid(pid); }
};

// A release whose two payload units hold `unit`.
std::string releaseArchive(const std::string& unit, const std::string& version) {
  TempDir tmp;
  std::vector<install::test::Entry> entries;
  for (auto u : install::kPayloadUnits) entries.push_back(install::test::file(std::string(u), unit, 0755));
  entries.push_back(install::test::file("VERSION", version + "\n"));
  entries.push_back(install::test::file(".env-example", "PORT=8080\n"));
  install::test::writeTarGz(tmp / "r.tar.gz", entries);
  return readText(tmp / "r.tar.gz");
}

// Announces `version` on the channel with `archive` for this platform.
void announce(FakeChannel& channel, const std::string& version, const std::string& archive) {
  channel.archive("/" + version + ".tar.gz", archive);
  channel.signedManifest("/latest.json", R"({"schema":1,"version":")" + version + R"(","page":"https://example.test/)" +
                                             version + R"(","files":{"linux_amd64":{"url":")" +
                                             channel.url("/" + version + ".tar.gz") + R"(","sha256":")" +
                                             update::testing::sha256Hex(archive) + R"(","size":)" +
                                             std::to_string(archive.size()) + "}}}");
}

// An install root holding the test build as 2.2.
void installTestBuild(const TempDir& root) {
  for (auto u : install::kPayloadUnits) {
    fs::copy_file(QUORVEL_TEST_RELEASE_BINARY, root / std::string(u));
    fs::permissions(root / std::string(u), fs::perms(0755));
  }
}

// The install root's program run as 2.2 on `port`, updating from `channel`.
ProcessSpec runAs22(const TempDir& root, int port, FakeChannel& channel) {
  ProcessSpec spec;
  spec.argv = {root / "quorvel.editor"};
  spec.env = {"QUORVEL_NO_WINDOW=1", "QUORVEL_NO_DIALOGS=1", "PORT=" + std::to_string(port),
              "QUORVEL_TEST_VERSION=2.2", "UPDATE_URL=" + channel.url("/latest.json"), "UPDATE_CHECK=false"};
  spec.unset = {"DOCUMENTS_DIR", "LOCALAPPDATA"};
  spec.cwd = "/";
  return spec;
}

// Has the running program check the channel and download `version`.
void download(int port, const std::string& version) {
  auto checked = request(port, "POST", "/api/update/check");
  ASSERT_NE(checked.body.find(R"("latest":")" + version + R"(")"), std::string::npos) << checked.body;
  auto dl = request(port, "POST", "/api/update/download", kPage, R"({"version":")" + version + R"("})");
  ASSERT_EQ(dl.status, 202) << dl.body;
  std::string phase;
  ASSERT_TRUE(eventually([&] {
    auto s = objectOf(request(port, "GET", "/api/update/download?version=" + version));
    phase = s.value("phase", "");
    return phase != "downloading" && phase != "extracting";
  })) << phase;
  ASSERT_EQ(phase, "ready");
}

TEST(UpdateRoad, ApplyWithRestartStartsTheNewVersionFromTheStore) {
  update::testing::trustTestKey();
  FakeChannel channel;
  announce(channel, "2.3", releaseArchive(readText(QUORVEL_TEST_RELEASE_2_3_BINARY), "2.3"));
  TempDir root;
  installTestBuild(root);
  const int port = freePort();
  ProcessSpec spec = runAs22(root, port, channel);
  EndAtExit started;
  {
    Child old(spec);
    ASSERT_TRUE(waitForPort(port, kStartLimit));
    auto listed = objectOf(request(port, "GET", "/api/app/versions"));
    EXPECT_EQ(listed["installable"], true) << listed.dump();
    ASSERT_NO_FATAL_FAILURE(download(port, "2.3"));

    auto applied = request(port, "POST", "/api/update/apply", kPage, R"({"version":"2.3","restart":true})");
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.body, "{\"applied\":true,\"restarting\":true}\n");
    EXPECT_EQ(old.wait(std::chrono::seconds(10)), 0);
  }
  // The started 2.3 takes the port over.
  ASSERT_TRUE(eventually([&] {
    started.pid = pidListeningOn(port);
    return started.pid > 0;
  }));
  EXPECT_EQ(exeOf(started.pid), fs::canonical(root / "versions/2.3/quorvel.editor.gui").string());
  auto version = objectOf(request(port, "GET", "/api/app/version"));
  EXPECT_EQ(version.value("version", ""), "2.3") << version.dump();
  EXPECT_TRUE(exists(root / "quorvel.editor.old-2.2"));
  EXPECT_TRUE(exists(root / "versions/2.2/quorvel.editor"));
  endByPid(std::exchange(started.pid, -1));

  // Started again from the root: the switch is finished.
  spec.env = {"QUORVEL_NO_WINDOW=1", "QUORVEL_NO_DIALOGS=1", "PORT=" + std::to_string(port), "UPDATE_CHECK=false"};
  {
    Child again(spec);
    ASSERT_TRUE(waitForPort(port, kStartLimit));
    auto v = objectOf(request(port, "GET", "/api/app/version"));
    EXPECT_EQ(v.value("version", ""), "2.3");
    EXPECT_FALSE(exists(root / "pending-root.json"));
    for (auto u : install::kPayloadUnits) EXPECT_FALSE(exists(root / (std::string(u) + ".old-2.2"))) << u;
  }
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

// A new version that runs past the first 2 seconds but never serves: the old
// one must not end. It ends the new one, puts its own units back and goes on
// serving on the port.
TEST(UpdateRoad, ARestartIntoAVersionThatNeverServesIsRolledBack) {
  update::testing::trustTestKey();
  struct Case {
    const char* name;
    const char* script;  // run from the install root; leaves its pid there
  };
  const Case cases[] = {
      {"exits after 3 s", "#!/bin/sh\necho $$ > started.pid\nexec sleep 3\n"},
      {"stays up without listening", "#!/bin/sh\necho $$ > started.pid\nexec sleep 600\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel channel;
    announce(channel, "2.5", releaseArchive(c.script, "2.5"));
    TempDir root;
    installTestBuild(root);
    const int port = freePort();
    ProcessSpec spec = runAs22(root, port, channel);
    spec.env.push_back("QUORVEL_TEST_SERVING_LIMIT_MS=4000");
    EndAtExit started;
    Child old(spec);
    ASSERT_TRUE(waitForPort(port, kStartLimit));
    ASSERT_NO_FATAL_FAILURE(download(port, "2.5"));

    auto applied = request(port, "POST", "/api/update/apply", kPage, R"({"version":"2.5","restart":true})");
    started.pid = std::atoi(readText(root / "started.pid").c_str());
    EXPECT_GT(started.pid, 0);
    EXPECT_EQ(applied.status, 500) << applied.body;
    EXPECT_EQ(applied.body, "Не удалось запустить версию 2.5. Прежняя версия восстановлена; подробности в app.log.\n");
    // The started version is gone and the old one serves on the port.
    if (eventually([&] { return ::kill(started.pid, 0) != 0; }, std::chrono::seconds(5)))
      started.pid = -1;
    else
      ADD_FAILURE() << "the started version still runs";
    auto version = objectOf(request(port, "GET", "/api/app/version"));
    EXPECT_EQ(version.value("version", ""), "2.2") << version.dump();
    EXPECT_EQ(pidListeningOn(port), old.pid());
    EXPECT_FALSE(exists(root / "pending-root.json"));
    for (auto u : install::kPayloadUnits)
      EXPECT_EQ(fs::file_size(root / std::string(u)), fs::file_size(QUORVEL_TEST_RELEASE_BINARY)) << u;
  }
}

}  // namespace
}  // namespace quorvel::testing
