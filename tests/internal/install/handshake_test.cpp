/*
 * Drives BootHandshake, the check run when a version starts, against install roots left in
 * different states by Apply, by hand-written files or by a killed process. The state that passes
 * from step to step lies on disk: the pending record, the switch anchor, the backups and the store
 * lock. Most steps ask for a fresh service, as a new start would, and then look at the return
 * value, the notice and the files. A true result means that the version in the root should run
 * instead of the caller; false means that the caller goes on.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/platform/filelock.h"
#include "tests/internal/install/fixture.h"

namespace quorvel::install::test {
namespace {

// Sets the modification time back by the given span, measured on the filesystem's own clock, so
// that age limits and the choice of the newest backup can be tested without waiting.
void age(const std::string& path, std::chrono::hours by) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
}

// Matches anywhere in the name, so ".old-" finds a backup of either unit under whatever tag it
// carries.
bool anyNamed(const std::string& dir, std::string_view part) {
  for (auto& n : namesIn(dir))
    if (n.find(part) != std::string::npos) return true;
  return false;
}

TEST(BootHandshake, TwoStartsOfTheNewVersionFinishTheSwitch) {
  InstallRoot root;
  root.installVersion("2.3");
  ASSERT_TRUE(root.service()->Apply("2.3"));
  writeText(root.path("quorvel.editor.new"), "left by a crash");
  ASSERT_TRUE(root.service()->writeSwitchAnchor("2.3"));  // a leftover anchor
  std::filesystem::create_directories(root.path("versions/.staging-old"));
  std::filesystem::create_directories(root.path("versions/.staging-young"));
  writeText(root.path(".pending-root.json.tmp-1"), "");
  // The ages lie on both sides of the sweep limit: at 25 hours scratch is removed on the second
  // start, at 23 hours it is still kept, since it could belong to an install in progress.
  age(root.path("versions/.staging-old"), std::chrono::hours(25));
  age(root.path(".pending-root.json.tmp-1"), std::chrono::hours(25));
  age(root.path("versions/.staging-young"), std::chrono::hours(23));

  // Another version started meanwhile (from its folder in the store) leaves
  // the switch alone and says the root's version should run.
  auto svc = root.service(InstallRoot::fastOptions("2.2"));
  EXPECT_TRUE(svc->BootHandshake("2.2"));
  EXPECT_FALSE(svc->pending()->confirmed);

  // First start of 2.3: confirmed, backups kept.
  ASSERT_TRUE(root.service()->writeSwitchAnchor("2.3"));
  // The anchor was written anew just before this, so its removal below is the work of this start,
  // whatever the 2.2 start did with the earlier one.
  svc = root.service(InstallRoot::fastOptions("2.3"));
  EXPECT_FALSE(svc->BootHandshake("2.3"));
  EXPECT_TRUE(svc->pending()->confirmed);
  EXPECT_FALSE(exists(root.path("switch-in-progress.json")));
  EXPECT_TRUE(exists(root.path("quorvel.editor.old-2.2")));
  EXPECT_EQ(svc->HandshakeNotice(), "");

  // Second start: record, backups and incoming copies gone, old scratch swept.
  svc = root.service(InstallRoot::fastOptions("2.3"));
  // Backups go only now, one start after the confirmation: until 2.3 has come up twice, the files
  // of 2.2 are still there to go back to.
  EXPECT_FALSE(svc->BootHandshake("2.3"));
  EXPECT_FALSE(exists(root.path("pending-root.json")));
  EXPECT_FALSE(anyNamed(root.root, ".old-"));
  EXPECT_FALSE(exists(root.path("quorvel.editor.new")));
  EXPECT_FALSE(exists(root.path("versions/.staging-old")));
  EXPECT_FALSE(exists(root.path(".pending-root.json.tmp-1")));
  EXPECT_TRUE(exists(root.path("versions/.staging-young")));
  EXPECT_TRUE(rootHolds(root.root, "2.3"));
  EXPECT_EQ(svc->RootVersion("2.3"), "2.3");
}

TEST(BootHandshake, AnInterruptedSwitchIsRolledBackFromTheNewestBackups) {
  // One interrupted switch: whether backups exist, which units the anchor names, and the notice
  // the user should get.
  struct Case {
    std::string label;
    bool backups;
    std::string anchorUnits;  // JSON list
    std::string notice;
  };
  const std::string restored =
      "Установка обновления была прервана; прежняя версия восстановлена из резервной копии.";
  const std::string notFound =
      "Установка обновления была прервана, и прежняя версия не найдена. Запустите редактор заново; "
      "если он не открывается, переустановите программу.";
  // The unit list does not narrow the repair. With "[]" or only foreign names both payload units
  // still come back from their backups, as the check for 2.2 below shows.
  const std::vector<Case> cases = {
      {"both units listed", true, R"(["quorvel.editor","quorvel.editor.gui"])", restored},
      {"no units listed", true, "[]", restored},
      // Names other than our units are never touched, whatever the anchor says.
      {"foreign names", true, R"(["documents",".env","../x","quorvel.editor.gui.old-2.2"])", restored},
      {"no backups", false, "[]", notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    InstallRoot root("2.3");
    // Two generations of backups, with 2.1 made two hours older. The newest by modification time
    // must win, so the root ends with 2.2 while the 2.1 backup stays on disk.
    if (c.backups)
      for (auto u : kPayloadUnits) {
        writeText(root.path(std::string(u) + ".old-2.1"), unitContent(u, "2.1"));
        age(root.path(std::string(u) + ".old-2.1"), std::chrono::hours(2));
        writeText(root.path(std::string(u) + ".old-2.2"), unitContent(u, "2.2"));
      }
    std::filesystem::create_directories(root.path("documents"));
    writeText(root.path(".env"), "PORT=1\n");
    writeText(root.path("switch-in-progress.json"), R"({"to":"2.3","units":)" + c.anchorUnits + "}");
    // The doubled dot makes the version invalid, so the start sees an anchor without a usable
    // pending record and has to rely on the backups alone.
    writeText(root.path("pending-root.json"), R"({"version":"2..3"})");  // counts as absent
    auto svc = root.service();
    EXPECT_FALSE(svc->BootHandshake("2.2"));
    EXPECT_EQ(svc->HandshakeNotice(), c.notice);
    // Without backups there is nothing to put back: the files of 2.3 stay where they are, yet the
    // anchor is cleared, so the next start does not meet the same interruption again.
    EXPECT_TRUE(rootHolds(root.root, c.backups ? "2.2" : "2.3"));
    EXPECT_FALSE(exists(root.path("switch-in-progress.json")));
    EXPECT_TRUE(exists(root.path("documents")));
    EXPECT_TRUE(exists(root.path(".env")));
    EXPECT_EQ(exists(root.path("quorvel.editor.old-2.1")), c.backups);
  }
}

TEST(BootHandshake, ADamagedRootIsRepairedAndABusyStoreLeftAlone) {
  InstallRoot root;
  auto svc = root.service();
  // An empty unit counts as damaged even though no anchor tells of a switch. The repair takes the
  // newest backup, here "newer" over "older".
  writeText(root.path("quorvel.editor"), "");
  writeText(root.path("quorvel.editor.old-2.0"), "older");
  age(root.path("quorvel.editor.old-2.0"), std::chrono::hours(1));
  writeText(root.path("quorvel.editor.old-2.1"), "newer");
  {
    // While another holder has the store lock, the handshake neither waits nor repairs. It still
    // answers from the pending record: true with 2.3 waiting, false once the record is cleared,
    // and the empty unit stays empty both times.
    auto other = platform::FileLock::tryLock(root.path("versions/.lock"));
    ASSERT_TRUE(other);
    ASSERT_TRUE(svc->writePending("2.3"));
    EXPECT_TRUE(svc->BootHandshake("2.2"));  // from the record read before the lock
    svc->clearPending();
    EXPECT_FALSE(svc->BootHandshake("2.2"));
    EXPECT_EQ(readText(root.path("quorvel.editor")), "");
  }
  // With the lock released the same call repairs the unit. No anchor was found, so there is no
  // interrupted update to report and the notice stays empty.
  EXPECT_FALSE(svc->BootHandshake("2.2"));
  EXPECT_EQ(readText(root.path("quorvel.editor")), "newer");
  EXPECT_TRUE(exists(root.path("quorvel.editor.old-2.0")));
  EXPECT_EQ(svc->HandshakeNotice(), "");
}

// A process killed inside Apply, at each step of the switch, leaves an
// install root that the next start puts back to the old version.
TEST(BootHandshake, RepairsASwitchWhoseProcessWasKilled) {
  struct Case {
    std::string step, unit;  // the process dies when it reaches this step
    // Whether the first unit's backup existed at the moment of death. The hook runs before its
    // step, so dying at "backup" of the first unit still means no backup, while dying at "copy" of
    // the second means the first was already backed up.
    bool backupsMade;
  };
  const std::vector<Case> cases = {
      {"copy", "quorvel.editor", false},   {"backup", "quorvel.editor", false},
      {"place", "quorvel.editor", true},   {"copy", "quorvel.editor.gui", true},
      {"place", "quorvel.editor.gui", true}, {".env-example", "", true},
      {"pending-root.json", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " " + c.unit);
    InstallRoot root;
    root.installVersion("2.3", {{".env-example", "NEW=1\n"}});
    // The pipe tells the parent that the child has reached the step, so the kill cannot come too
    // early.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      // The child must not return into the test framework, so it either pauses inside the hook
      // until it is killed or leaves through _exit.
      Options o = InstallRoot::fastOptions();
      o.beforeStep = [&](std::string_view step, const std::string& path) -> Status {
        if (step == c.step && unitOfFile(path) == c.unit) {
          (void)::write(pipefd[1], "k", 1);
          for (;;) ::pause();  // killed here
        }
        return {};
      };
      Service svc(root.root, o);
      (void)svc.Apply("2.3");
      ::_exit(3);  // never reached the step
    }
    ::close(pipefd[1]);
    // The parent's own write end has to be closed before this read. Then a child that exits
    // without reaching the step gives end of file, reached is 0, and the test fails instead of
    // hanging.
    char b = 0;
    const ssize_t reached = ::read(pipefd[0], &b, 1);
    ::close(pipefd[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the child before the assertions that may end the test, so no zombie is left behind;
    // only a death by signal proves that it was stopped in the middle of the switch.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(reached, 1) << "the switch never reached the step";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(exists(root.path("switch-in-progress.json")));

    auto svc = root.service();
    EXPECT_FALSE(svc->BootHandshake("2.2"));
    EXPECT_TRUE(rootHolds(root.root, "2.2"));
    EXPECT_FALSE(exists(root.path("switch-in-progress.json")));
    EXPECT_FALSE(svc->pending());
    EXPECT_FALSE(anyNamed(root.root, ".old-"));
    // If the process died before a backup was made, the root was still whole, so the notice must
    // not claim that a version was restored.
    EXPECT_EQ(svc->HandshakeNotice().find("прежняя версия восстановлена") != std::string::npos, c.backupsMade)
        << svc->HandshakeNotice();
  }
}

}  // namespace
}  // namespace quorvel::install::test
