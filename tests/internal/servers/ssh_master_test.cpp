// The SSH control master of a connection scope ends with the program that
// started it, even when that program is killed, and the folder of its
// socket is removed at a later start unless its owner still runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/transport.h"
#include "tests/internal/servers/live_servers_fixture.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::Child;
using quorvel::testing::ProcessSpec;
using quorvel::testing::TempDir;

constexpr const char* kMasterURLVar = "QUORVEL_SSH_MASTER_URL";
constexpr const char* kMasterReadyVar = "QUORVEL_SSH_MASTER_READY";

// The child: lists an SSH server inside a connection scope that it never
// leaves, says so in the file it was given, and waits to be killed. Does
// nothing in an ordinary run.
TEST(SshMasterChild, ListsAndHoldsItsConnection) {
  const char* url = std::getenv(kMasterURLVar);
  const char* ready = std::getenv(kMasterReadyVar);
  if (!url || !ready) GTEST_SKIP() << "run by SshMaster tests only";
  SshConnectionScope scope;
  RemoteInfo info;
  info.name = "keys";
  info.url = url;
  auto listed = listRemoteRefs(Context::background(), info, std::nullopt);
  std::ofstream(std::string(ready) + ".part") << (listed ? "listed" : "failed: " + listed.error().message());
  fs::rename(std::string(ready) + ".part", ready);
  for (;;) ::pause();
}

std::string procField(pid_t pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  // Field 3 is the state, the first after the name.
  for (int i = 3; i <= field && rest >> f; ++i) {
  }
  return f;
}

// The `ssh` processes whose parent is `parent`.
std::vector<pid_t> sshChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::ifstream comm("/proc/" + name + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c == "ssh" && procField(pid, 4) == std::to_string(parent)) out.push_back(pid);
  }
  return out;
}

// Gone, or a zombie waiting for its parent (this process, which adopts
// what its children leave, reaps it).
bool ended(pid_t pid) {
  ::waitpid(pid, nullptr, WNOHANG);
  std::string state = procField(pid, 3);
  return state.empty() || state == "Z";
}

std::vector<std::string> controlFoldersOf(pid_t pid) {
  std::vector<std::string> out;
  const std::string prefix = "qv-ssh-" + std::to_string(pid) + "-";
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

using SshMaster = testing::WithGitServers<testing::ServersFixture>;

TEST_F(SshMaster, EndsWithAKilledProgramAndItsFolderGoesAtTheNextStart) {
  servers_->makeRepo("master.git");
  TempDir dir;
  const std::string ready = dir / "ready";
  Child program(ProcessSpec{{fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=SshMasterChild.ListsAndHoldsItsConnection"},
                            {std::string(kMasterURLVar) + "=" + servers_->sshURL("master.git"),
                             std::string(kMasterReadyVar) + "=" + ready},
                            {},
                            ""});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(ready) && program.wait(std::chrono::milliseconds(0)) == -1 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(ready)) << "the child never listed the server";
  std::ifstream said(ready);
  std::string word;
  std::getline(said, word);
  ASSERT_EQ(word, "listed");

  auto masters = sshChildrenOf(program.pid());
  ASSERT_EQ(masters.size(), 1u) << "the scope's master, and nothing else, runs";
  const pid_t master = masters[0];
  auto folders = controlFoldersOf(program.pid());
  EXPECT_EQ(folders.size(), 1u) << "the master's folder names its program";

  program.kill(SIGKILL);
  program.wait(std::chrono::seconds(10));
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended(master) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool masterEnded = ended(master);
  if (!masterEnded) {
    ::kill(master, SIGKILL);
    ::waitpid(master, nullptr, 0);
  }
  EXPECT_TRUE(masterEnded) << "the master outlived its program";

  // A start later: the killed program's folder goes; a folder of a program
  // that still runs (this one) stays, and so does a young folder of the
  // form without a pid, while an old one goes.
  const std::string live = "/tmp/qv-ssh-" + std::to_string(::getpid()) + "-live01";
  const std::string unnamedOld = "/tmp/qv-ssh-Zq0ld1", unnamedYoung = "/tmp/qv-ssh-Zy0ng1";
  for (const auto& d : {live, unnamedOld, unnamedYoung}) {
    fs::create_directory(d);
    std::ofstream(d + "/err") << "";
  }
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 2 * 3600;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, unnamedOld.c_str(), old, 0), 0);

  sweepStaleSshControlFolders();
  for (const auto& f : folders) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(unnamedYoung));
  EXPECT_FALSE(fs::exists(unnamedOld));
  std::error_code ec;
  for (const auto& d : {live, unnamedOld, unnamedYoung}) fs::remove_all(d, ec);
  for (const auto& f : folders) fs::remove_all(f, ec);
}

}  // namespace
}  // namespace quorvel::versions
