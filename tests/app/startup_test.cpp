// Start-up runs the real program as a child process in temporary install
// roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app.h"
#include "internal/install/listen.h"
#include "internal/versions/service.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Copies the program into `dir` and returns its path.
ProcessSpec programSpec(const std::string& exe, std::vector<std::string> env = {}) {
  ProcessSpec s;
  s.argv = {exe};
  s.env = {"QUORVEL_NO_WINDOW=1", "QUORVEL_NO_DIALOGS=1"};
  for (auto& e : env) s.env.push_back(std::move(e));
  // Start-up reads these from .env only when they are not set already.
  s.unset = {"PORT", "DOCUMENTS_DIR", "AUTO_SAVE", "USE_AI", "LOCALAPPDATA"};
  s.cwd = "/";
  return s;
}

// Starts the program and waits until it serves; the child dies with the test.
std::unique_ptr<Child> startServing(const std::string& exe, int port,
                                    std::vector<std::string> env = {}) {
  env.push_back("PORT=" + std::to_string(port));
  auto child = std::make_unique<Child>(programSpec(exe, env));
  EXPECT_TRUE(waitForPort(port, kStartLimit)) << "program did not start serving";
  return child;
}

TEST(Startup, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-version"}, 0, "quorvel.editor dev built ", ""},
      {{"--version"}, 0, "quorvel.editor dev built ", ""},
      {{"-version=T"}, 0, "quorvel.editor dev built ", ""},
      {{"-version=yes"}, 2, "", "invalid boolean value \"yes\" for -version: parse error"},
      {{"-h"}, 0, "", "Usage of quorvel.editor"},
      {{"-help"}, 0, "", "-browser string"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope"},
      {{"-browser"}, 2, "", "flag needs an argument"},
  };
  TempDir tmp;
  std::string exe = installProgramAt(tmp.path());
  for (const auto& c : cases) {
    ProcessSpec s = programSpec(exe);
    for (const auto& a : c.args) s.argv.push_back(a);
    auto r = runProcess(s, std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
  }
  // Flags end the process before anything is written into the install root.
  EXPECT_FALSE(exists(tmp / ".install-root"));
  EXPECT_FALSE(exists(tmp / ".env"));
}

TEST(Startup, InstallRootSearch) {
  TempDir tmp;
  // A marker five parents up is found; the executable's folder gets none.
  writeText(tmp / ".install-root", "x");
  std::string deep = tmp / "a/b/c/d/e";
  auto found = app::findInstallRoot(installProgramAt(deep), "/");
  EXPECT_EQ(found.root, tmp.path());
  EXPECT_TRUE(found.failures.empty());
  EXPECT_FALSE(exists(deep + "/.install-root"));

  // Six parents up is too far: the executable's folder becomes the root and
  // gets the marker with its fixed content.
  std::string deeper = tmp / "a/b/c/d/e/f";
  found = app::findInstallRoot(installProgramAt(deeper), "/");
  EXPECT_EQ(found.root, deeper);
  EXPECT_EQ(readText(deeper + "/.install-root"), "quorvel.editor install root\n");
  EXPECT_EQ(fs::status(deeper + "/.install-root").permissions() & fs::perms::all,
            fs::perms(0644));
}

TEST(Startup, FirstStartWritesItsFilesIntoTheInstallRoot) {
  TempDir tmp;
  // An installed version below a marked root works in that root.
  writeText(tmp / ".install-root", "marker");
  std::string exe = installProgramAt(tmp / "versions/2.1");
  writeText(tmp / "downloads/old.zip", "zip");
  writeText(tmp / "downloads/keep/inner.txt", "stays");
  int port = freePort();
  {
    auto child = startServing(exe, port);
    auto reply = request(port, "GET", "/api/config");
    EXPECT_EQ(reply.status, 200);
  }
  EXPECT_FALSE(exists(tmp / "versions/2.1/.install-root"));
  EXPECT_EQ(readText(tmp / ".env"), app::envTemplate());
  EXPECT_TRUE(fs::is_directory(tmp / "documents"));
  EXPECT_FALSE(exists(tmp / "downloads/old.zip"));
  EXPECT_EQ(readText(tmp / "downloads/keep/inner.txt"), "stays");
  std::string log = readText(tmp / "app.log");
  EXPECT_NE(log.find("quorvel.editor dev, build "), std::string::npos) << log;
  // Every line starts with "YYYY/MM/DD HH:MM:SS ".
  EXPECT_TRUE(log.size() > 20 && log[4] == '/' && log[7] == '/' && log[10] == ' ' &&
              log[13] == ':' && log[19] == ' ')
      << log;
}

TEST(Startup, EnvFileIsCopiedFromExampleAndNeverTouched) {
  TempDir tmp;
  std::string exe = installProgramAt(tmp.path());
  const std::string example = "# mine\nDOCUMENTS_DIR=./books\nUSE_AI=false\n";
  writeText(tmp / ".env-example", example);
  int port = freePort();
  {
    auto child = startServing(exe, port);
    auto reply = request(port, "GET", "/api/config");
    EXPECT_NE(reply.body.find("\"useAI\":false"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(readText(tmp / ".env"), example);
  EXPECT_TRUE(fs::is_directory(tmp / "books"));

  // An existing .env stays byte for byte; a variable already set wins.
  const std::string mine = "PORT=1\nUSE_AI=true\nDOCUMENTS_DIR=./lib\n";
  writeText(tmp / ".env", mine);
  port = freePort();
  {
    auto child = startServing(exe, port, {"USE_AI=false"});
    auto reply = request(port, "GET", "/api/config");
    EXPECT_NE(reply.body.find("\"useAI\":false"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(readText(tmp / ".env"), mine);
  EXPECT_TRUE(fs::is_directory(tmp / "lib"));
}

TEST(Startup, LibraryFolderFallbackAndFailure) {
  TempDir tmp;
  std::string exe = installProgramAt(tmp / "root");
  writeText(tmp / "blocker", "a file where a folder should be");
  // The wanted folder cannot be made: the fallback under the configuration
  // folder is used.
  // Folders are made with mode 0755 whatever the umask lets through.
  int port = freePort();
  {
    const mode_t saved = ::umask(0);
    auto child = startServing(exe, port,
                              {"DOCUMENTS_DIR=" + (tmp / "blocker/books"),
                               "XDG_CONFIG_HOME=" + (tmp / "config")});
    ::umask(saved);
  }
  EXPECT_TRUE(fs::is_directory(tmp / "config/quorvel.editor/documents"));
  for (const char* rel : {"config", "config/quorvel.editor", "config/quorvel.editor/documents"})
    EXPECT_EQ(fs::status(tmp / rel).permissions(), fs::perms(0755)) << rel;
  std::string log = readText(tmp / "root/app.log");
  EXPECT_NE(log.find("Внимание: папка для книг"), std::string::npos) << log;

  // Neither can be made: status 1, no server.
  ProcessSpec s = programSpec(exe, {"DOCUMENTS_DIR=" + (tmp / "blocker/books"),
                                    "XDG_CONFIG_HOME=" + (tmp / "blocker/config"),
                                    "PORT=" + std::to_string(freePort())});
  auto r = runProcess(s, std::chrono::seconds(10));
  EXPECT_EQ(r.exitCode, 1);
  log = readText(tmp / "root/app.log");
  EXPECT_NE(log.find("Не получилось создать папку для книг"), std::string::npos) << log;
}

TEST(Startup, BusyPortEndsAfterRetrying) {
  TempDir tmp;
  std::string exe = installProgramAt(tmp.path());
  auto held = install::ListenWithRetry("127.0.0.1:0", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // A port held by another program, and a PORT that is no port number: both
  // are tried for the whole wait and end in the busy-port message.
  for (const std::string& port : {std::to_string(install::boundPort(*held)), std::string("80x")}) {
    std::remove((tmp / "app.log").c_str());
    auto start = std::chrono::steady_clock::now();
    auto r = runProcess(programSpec(exe, {"PORT=" + port}), std::chrono::seconds(20));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0) << port;
    EXPECT_GE(took, std::chrono::milliseconds(4500)) << port;
    EXPECT_NE(r.err.find("Порт " + port + " занят — возможно, редактор уже запущен.\n\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(readText(tmp / "app.log").find("listen on :" + port + " failed: порт занят: "),
              std::string::npos)
        << port;
  }
  ::close(*held);
}

TEST(Startup, PortFreedWithinTheWaitIsTaken) {
  TempDir tmp;
  std::string exe = installProgramAt(tmp.path());
  auto held = install::ListenWithRetry("127.0.0.1:0", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  int port = install::boundPort(*held);
  Child child(programSpec(exe, {"PORT=" + std::to_string(port)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ::close(*held);
  ASSERT_TRUE(waitForPort(port, kStartLimit));
  EXPECT_EQ(request(port, "GET", "/api/app/version").status, 200);
}

// The stat cache of a large book takes long to read: the port opens, and the
// routes that do not need the cache answer, before it is read; the routes
// that need it wait for the one read. The cache file is a named pipe here,
// so reading it stops until the test writes it, and a second read would
// never end.
TEST(Startup, ServesBeforeTheStatCacheIsRead) {
  TempDir tmp;
  std::string exe = installProgramAt(tmp.path());
  const std::string lib = tmp / "documents";
  writeText(lib + "/Книга/глава.md", "Начало.\n");
  {
    auto svc = versions::Service::Open(lib);
    ASSERT_TRUE(svc) << svc.error().message();
    ASSERT_TRUE((*svc)->Watch("Книга"));
    auto [made, st] = (*svc)->CreateVersion("Книга", "Первая");
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*svc)->Close());
  }
  writeText(lib + "/Книга/глава.md", "Начало и продолжение.\n");  // a change the status lists
  const std::string cacheFile = lib + "/.git/quorvel-cache.json";
  const std::string cacheText = readText(cacheFile);
  ASSERT_NE(cacheText.find("глава.md"), std::string::npos) << cacheText;
  ASSERT_EQ(std::remove(cacheFile.c_str()), 0);
  ASSERT_EQ(::mkfifo(cacheFile.c_str(), 0600), 0);

  int port = freePort();
  auto child = startServing(exe, port);
  auto config = request(port, "GET", "/api/config");
  ASSERT_EQ(config.status, 200);
  const Headers epoch = {{"X-Quorvel-Library-Epoch", nlohmann::json::parse(config.body)["libraryEpoch"]}};
  // The library is open (swept, its store opened) while its cache is unread.
  auto tree = request(port, "GET", "/api/files/tree?path=" + std::string("%D0%9A%D0%BD%D0%B8%D0%B3%D0%B0"), epoch);
  EXPECT_EQ(tree.status, 200) << tree.body;
  EXPECT_NE(tree.body.find("глава.md"), std::string::npos) << tree.body;
  auto history = request(port, "GET", "/api/versions?path=%D0%9A%D0%BD%D0%B8%D0%B3%D0%B0", epoch);
  EXPECT_EQ(history.status, 200) << history.body;
  EXPECT_NE(history.body.find("Первая"), std::string::npos) << history.body;

  // Two status requests need the cache; both wait for its one read.
  auto status = [&] { return request(port, "GET", "/api/versions/status", epoch); };
  auto first = std::async(std::launch::async, status);
  auto second = std::async(std::launch::async, status);
  int fd = -1;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       fd < 0 && std::chrono::steady_clock::now() < until;) {
    fd = ::open(cacheFile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no reader yet
    else if (fd < 0) break;
  }
  ASSERT_GE(fd, 0) << "the program never read its stat cache";
  ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
  ASSERT_EQ(::write(fd, cacheText.data(), cacheText.size()), static_cast<ssize_t>(cacheText.size()));
  ::close(fd);
  for (auto* reply : {&first, &second}) {
    ASSERT_EQ(reply->wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a status request waits for a second read of the cache";
    auto got = reply->get();
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_NE(got.body.find("Книга"), std::string::npos) << got.body;
  }
}

}  // namespace
}  // namespace quorvel::testing
