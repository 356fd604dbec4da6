/*
 * Starts real shell scripts as versions and checks how SpawnVersion sets up the new process and
 * how AliveWithin judges it afterwards. The scripts stand in for a version's entry point and
 * report through app.log, which receives both output streams of the started program. The last test
 * covers the refusals that come before a start: no install root marker, no installed version, or
 * an entry point that is not a file.
 */
#include "internal/install/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/internal/install/fixture.h"

namespace quorvel::install::test {
namespace {

// Polls `path` until it holds `marker` (the started program wrote its last
// line), for at most ten seconds.
std::string waitForLog(const std::string& path, const std::string& marker) {
  // On a timeout the text read so far is returned rather than an error, so the caller's comparison
  // shows how far the program got.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = readText(path);
    if (text.find(marker) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

class Launch : public ::testing::Test {
 protected:
  InstallRoot root;
  std::unique_ptr<Service> svc = root.service();

  // Replaces the entry point of version v in the store with a shell script; it has to be
  // executable to be started directly.
  void entryPointScript(const std::string& v, const std::string& body) {
    const std::string path = root.path("versions/" + v + "/quorvel.editor.gui");
    writeText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
};

TEST_F(Launch, ASleepingVersionIsAliveAndDetached) {
  // What the started program reports about itself: working folder, session,
  // standard input, a descriptor of ours without close-on-exec, and a
  // variable set after this process started.
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, which the child has in any case, so a leak could only
  // be seen on a higher one.
  ASSERT_GE(leaked, 3);
  ::setenv("QV_SET_LATER", "1", 1);
  // The sixth field of /proc/PID/stat is the session id; it equals the process id only for a
  // session leader. The final exec keeps the process id, so the kill and waitpid below reach the
  // sleeping program itself.
  entryPointScript("2.3", "echo \"cwd=$(pwd)\"\n"
                          "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                          "[ \"$sid\" = \"$$\" ] && echo own-session\n"
                          "if read -r line; then echo stdin-has-data; else echo stdin-empty; fi\n"
                          "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo fd-leaked\n"
                          "echo \"late=${QV_SET_LATER:-unset} args=$#\"\n"
                          "echo ready >&2\n"
                          "exec sleep 30\n");
  // Text already in the log shows that the start appends to it instead of truncating it.
  writeText(root.path("app.log"), "earlier line\n");
  auto p = svc->SpawnVersion("2.3");
  ::close(leaked);
  ::unsetenv("QV_SET_LATER");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(AliveWithin(*p, std::chrono::milliseconds(300)));
  const std::string log = waitForLog(root.path("app.log"), "ready");
  ::kill(p->pid, SIGKILL);
  ASSERT_EQ(::waitpid(p->pid, nullptr, 0), p->pid);

  // The folder is the install root, not the version's own. "late=unset" shows that the child does
  // not get a variable set after this process started, and the missing "fd-leaked" line that our
  // descriptor was closed for it.
  EXPECT_EQ(log,
            "earlier line\n"
            "cwd=" + root.root + "\n"
            "own-session\n"
            "stdin-empty\n"
            "late=unset args=0\n"
            "ready\n");
}

TEST_F(Launch, AVersionThatEndsAtOnceIsNotAliveAndIsReaped) {
  entryPointScript("2.3", "exit 0\n");
  auto p = svc->SpawnVersion("2.3");
  ASSERT_TRUE(p) << p.error().message();
  // Not waited for by anyone: it ends as a zombie, which must count as ended.
  EXPECT_FALSE(AliveWithin(*p, std::chrono::seconds(5)));
  // ECHILD means that no such child is left to wait for, so AliveWithin has collected the exit
  // status itself. A second waitpid by its caller would fail in the same way.
  EXPECT_EQ(::waitpid(p->pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  // A default process, which was never started, counts as not alive.
  EXPECT_FALSE(AliveWithin(platform::Process{}, std::chrono::milliseconds(1)));
}

TEST_F(Launch, RefusedWithoutMarkerOrEntryPoint) {
  root.installVersion("2.3");
  std::filesystem::remove(root.path(".install-root"));
  // A folder under the marker's name does not count as the marker, so the start is refused just as
  // if it were absent.
  std::filesystem::create_directories(root.path(".install-root"));
  auto p = svc->SpawnVersion("2.3");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kNoMarker));
  EXPECT_EQ(p.error().message(),
            std::string(kNoMarker.text) + ": " + root.root);
  auto empty = CheckInstallRoot("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), std::string(kNoMarker.text) + ": папка установки не определена");

  auto missing = entryPoint(root.root, "2.4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("версия 2.4 не установлена: "));
  // A missing entry point is reported as a missing path, not as kNotInstalled, although the text
  // says that the version is not installed; callers that test the error kind must know the
  // difference.
  EXPECT_FALSE(missing.error().is(kNotInstalled));
  EXPECT_TRUE(missing.error().is(kNotExist));

  // The name now exists but is a folder, which gives an error of its own instead of the one for a
  // missing path.
  std::filesystem::remove(root.path("versions/2.3/quorvel.editor.gui"));
  std::filesystem::create_directories(root.path("versions/2.3/quorvel.editor.gui"));
  auto folder = entryPoint(root.root, "2.3");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "точка входа версии 2.3 не является файлом: quorvel.editor.gui");
  EXPECT_TRUE(entryPoint(root.root, "x").error().is(kInvalidVersion));
}

}  // namespace
}  // namespace quorvel::install::test
