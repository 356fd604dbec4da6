/*
 * Covers changing the version in the install root and going back. Apply saves the running version
 * in the store as a rollback point, then copies, backs up and places the units one by one, and
 * last writes .env-example and the pending record. The tests fail each of these steps in turn and
 * check that the root is as before; others cover saved copies that differ, backup tags,
 * RollbackPending and Remove. They share the fixture's root on disk, so the order of calls within
 * a test matters.
 */
#include <sys/stat.h>

#include "tests/internal/install/fixture.h"

namespace quorvel::install::test {
namespace {

// An install root holding 2.2 (running) with its settings, and 2.3 installed
// from a release that brings its .env-example.
class Switch : public ::testing::Test {
 protected:
  InstallRoot root;
  void SetUp() override {
    writeText(root.path(".env"), "PORT=8081\nTOKEN=secret\n");
    ::chmod(root.path(".env").c_str(), 0600);
    writeText(root.path(".env-example"), "OLD=1\n");
    root.installVersion("2.3", {{".env-example", "NEW=1\n"}});
  }

  // Gathers what an undone switch must not leave behind: incoming copies, backups, the anchor and
  // temporary files. After a successful switch only the two backups remain, since they are needed
  // for a rollback.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& n : namesIn(root.root))
      if (n.ends_with(".new") || n.find(".old-") != std::string::npos || n == "switch-in-progress.json" ||
          n.find(".tmp-") != std::string::npos)
        out.push_back(n);
    return out;
  }
};

TEST_F(Switch, ApplySavesTheRollbackPointAndSwitches) {
  auto svc = root.service();
  auto applied = svc->Apply("2.3");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->version, "2.3");
  // The files are in place but the old program is still running, so the caller has to restart it;
  // the pending record stays unconfirmed until then.
  EXPECT_TRUE(applied->restart);

  EXPECT_TRUE(rootHolds(root.root, "2.3"));
  for (auto u : kPayloadUnits)
    EXPECT_EQ(readText(root.path(std::string(u) + ".old-2.2")), unitContent(u, "2.2"));
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"quorvel.editor.gui.old-2.2", "quorvel.editor.old-2.2"}));
  auto rec = svc->pending();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->version, "2.3");
  EXPECT_FALSE(rec->confirmed);
  EXPECT_EQ(readText(root.path(".env-example")), "NEW=1\n");

  // The rollback point: the units, version.json and the settings, nothing else.
  const std::string saved = root.path("versions/2.2");
  EXPECT_TRUE(rootHolds(saved, "2.2"));
  for (auto u : kPayloadUnits) EXPECT_EQ(modeOf(saved + "/" + std::string(u)), 0755u);
  EXPECT_EQ(readText(saved + "/.env.snapshot"), "PORT=8081\nTOKEN=secret\n");
  // The snapshot holds the same tokens as .env, so it keeps the owner-only mode while the units
  // are 0755.
  EXPECT_EQ(modeOf(saved + "/.env.snapshot"), 0600u);
  auto meta = readVersionJSON(saved);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->sourceURL, "");
  EXPECT_EQ(meta->archiveSHA256, "");
  EXPECT_EQ(namesIn(saved), (std::vector<std::string>{".env.snapshot", "quorvel.editor",
                                                      "quorvel.editor.gui", "version.json"}));
  for (auto& n : namesIn(root.path("versions"))) EXPECT_FALSE(n.starts_with(".staging-")) << n;

  // Applying the root version again touches nothing, even without its folder.
  std::filesystem::remove_all(root.path("versions/2.3"));
  // The pending record already names 2.3, so Apply has nothing to copy and does not need the store
  // folder. It still asks for a restart, because 2.2 is the version running.
  applied = svc->Apply("2.3");
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->restart);
  EXPECT_TRUE(rootHolds(root.root, "2.3"));
}

TEST_F(Switch, AnInjectedFailureAtEachStepIsUndone) {
  struct Case {
    std::string step;
    std::string unit;  // the unit whose step fails; "" for the records
    std::string message;
  };
  // One entry for each step in the order Apply reaches them. The texts differ by stage: a failed
  // copy passes the message on as it is, while backup and place name the unit being switched.
  const std::vector<Case> cases = {
      {"copy", "quorvel.editor", "injected"},
      {"backup", "quorvel.editor", "переключение quorvel.editor: injected"},
      {"place", "quorvel.editor", "переключение quorvel.editor: injected"},
      {"copy", "quorvel.editor.gui", "injected"},
      {"backup", "quorvel.editor.gui", "переключение quorvel.editor.gui: injected"},
      {"place", "quorvel.editor.gui", "переключение quorvel.editor.gui: injected"},
      {".env-example", "", ".env-example: injected"},
      {"pending-root.json", "", "pending-root.json: injected"},
  };
  // All cases run on the same root, so each one also depends on the one before having been fully
  // undone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " " + c.unit);
    int attempts = 0;
    bool unitMissing = false;
    Options o = InstallRoot::fastOptions();
    o.beforeStep = [&](std::string_view step, const std::string& path) -> Status {
      // Whatever step runs, both units are in place: the running program is
      // never missing from the install root.
      for (auto u : kPayloadUnits)
        if (!exists(root.path(std::string(u)))) unitMissing = true;
      // The hook lets other steps through and fails only the chosen one, counting how often it was
      // tried.
      if (step != c.step || unitOfFile(path) != c.unit) return {};
      ++attempts;
      return fail(Error("injected"));
    };
    auto svc = root.service(o);
    auto applied = svc->Apply("2.3");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.message);
    // Only the moves into place are repeated, three times in all; a failed copy, backup or record
    // write ends the switch at the first error.
    EXPECT_EQ(attempts, c.step == "place" ? 3 : 1);  // moves into place are retried
    EXPECT_FALSE(unitMissing);
    EXPECT_TRUE(rootHolds(root.root, "2.2"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(svc->pending());
    // The rollback point is made before the first unit is copied, so it exists even when that copy
    // fails, and undoing the switch does not remove it.
    EXPECT_TRUE(rootHolds(root.path("versions/2.2"), "2.2"));  // the rollback point stays
  }
}

TEST_F(Switch, ARollbackPointThatDiffersBlocksTheSwitch) {
  auto svc = root.service();
  root.installVersion("2.2");
  // One extra character makes the saved 2.2 differ from the root. Apply must stop there, because a
  // rollback to that folder would not bring back the files that were running.
  writeText(root.path("versions/2.2/quorvel.editor"), unitContent("quorvel.editor", "2.2") + "!");
  auto applied = svc->Apply("2.3");
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().is(kSavedMismatch));
  EXPECT_EQ(applied.error().message(),
            "сохранённая версия не совпадает с корнем: сохранённая версия 2.2 расходится с корнем, "
            "пересоздайте её (resave)");
  // A missing unit gives the same error kind with another text. Both refusals come before the root
  // is touched, so 2.2 is still whole and nothing is left over.
  std::filesystem::remove(root.path("versions/2.2/quorvel.editor"));
  applied = svc->Apply("2.3");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "сохранённая версия не совпадает с корнем: сохранённая версия 2.2 неполна, пересоздайте её "
            "(resave)");
  EXPECT_TRUE(rootHolds(root.root, "2.2"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Re-saving sets the old folder aside and makes a fresh one; then the
  // switch goes through.
  ASSERT_TRUE(svc->Resave("2.2"));
  EXPECT_TRUE(rootHolds(root.path("versions/2.2"), "2.2"));
  int conflicts = 0;
  // The comparison gives 0 or 1, so this counts the folders set aside: the old copy is kept under
  // a conflict name, not deleted.
  for (auto& n : namesIn(root.path("versions"))) conflicts += n.starts_with("2.2.conflict-");
  EXPECT_EQ(conflicts, 1);
  EXPECT_TRUE(svc->Apply("2.3"));

  // After the switch the root holds 2.3, so a fresh copy of 2.2 can no longer be made from it.
  auto other = svc->Resave("2.2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(kRootOther));
  EXPECT_EQ(other.error().message(),
            "в корне сейчас другая версия: 2.3; пересоздание сохранённой копии возможно только для "
            "версии, которая лежит в корне");
}

TEST_F(Switch, BackupTagsAndWhenNoRollbackPointIsMade) {
  // One start of Apply: the running version, a switch possibly waiting already, the tag expected
  // on the backups, and whether a rollback point is saved.
  struct Case {
    std::string running;
    std::string pendingVersion;  // a switch already waiting in the root
    std::string tag;
    bool saves;
  };
  // A version that is not a plain number gives no folder to save into; "2.2-beta" is tagged
  // "unknown". With 2.4 waiting, the tag still comes from the running 2.2, but nothing is saved,
  // since the root counts as 2.4.
  const std::vector<Case> cases = {
      {"dev", "", "dev", false},
      {"2.2-beta", "", "unknown", false},
      {"2.2", "2.4", "2.2", false},  // the root does not hold the running version's files
      {"2.2", "", "2.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running + " " + c.pendingVersion);
    InstallRoot fresh;
    fresh.installVersion("2.3");
    auto svc = fresh.service(InstallRoot::fastOptions(c.running));
    if (!c.pendingVersion.empty()) {
      ASSERT_TRUE(svc->writePending(c.pendingVersion));
    }
    // An earlier backup of the same tag is replaced.
    writeText(fresh.path("quorvel.editor.old-" + c.tag), "stale");
    ASSERT_TRUE(svc->Apply("2.3"));
    // The files in a fresh root are those of 2.2 in all cases, so the backup holds them whatever
    // its tag says, and the stale text is gone.
    EXPECT_EQ(readText(fresh.path("quorvel.editor.old-" + c.tag)), unitContent("quorvel.editor", "2.2"));
    EXPECT_EQ(exists(fresh.path("versions/2.2")), c.saves);
    EXPECT_EQ(svc->pending()->version, "2.3");
  }
}

TEST_F(Switch, RollbackPendingPutsTheBackupsBack) {
  auto svc = root.service();
  ASSERT_TRUE(svc->Apply("2.3"));
  // A version other than the waiting one is no error: the result is false and the root stays on
  // 2.3.
  auto other = svc->RollbackPending("2.4");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_TRUE(rootHolds(root.root, "2.3"));

  // An older backup of another tag stays; the newest one goes back.
  writeText(root.path("quorvel.editor.old-2.1"), "older");
  auto old = std::filesystem::last_write_time(root.path("quorvel.editor.old-2.2"));
  // The 2.1 backup was written later, so its time is set an hour before that of 2.2; the choice
  // goes by modification time, and equal or reversed times would pick the wrong one.
  std::filesystem::last_write_time(root.path("quorvel.editor.old-2.1"), old - std::chrono::hours(1));
  auto back = svc->RollbackPending("2.3");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back);
  EXPECT_TRUE(rootHolds(root.root, "2.2"));
  EXPECT_FALSE(svc->pending());
  EXPECT_TRUE(exists(root.path("quorvel.editor.old-2.1")));
  // The backup that was used is gone after the rollback and so is the record, which is why a
  // repeated call finds nothing to do and returns false.
  EXPECT_FALSE(exists(root.path("quorvel.editor.old-2.2")));
  back = svc->RollbackPending("2.3");
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
}

TEST_F(Switch, RemoveRefusesTheRunningAndTheWaitingVersion) {
  auto svc = root.service();
  root.installVersion("2.2");
  // The root now counts as holding 2.3 while 2.2 is running, so both are protected, each for a
  // different reason.
  ASSERT_TRUE(svc->writePending("2.3"));
  writeText(root.path("versions/2.5"), "a file");

  auto running = svc->Remove("2.2", "2.2");
  ASSERT_FALSE(running);
  // The error matches both the general kind and the particular reason, so a caller can test for
  // either one.
  EXPECT_TRUE(running.error().is(kRootRemove));
  EXPECT_TRUE(running.error().is(kRemoveRunning));
  EXPECT_EQ(running.error().message(), "нельзя удалить версию, которая сейчас в корне: это запущенная версия: 2.2");

  auto waiting = svc->Remove("2.3", "2.2");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().is(kRemovePendingRoot));
  EXPECT_FALSE(waiting.error().is(kRemoveRunning));
  EXPECT_EQ(waiting.error().message(),
            "нельзя удалить версию, которая сейчас в корне: версия в корне ждёт перезапуска: 2.3");

  auto file = svc->Remove("2.5", "2.2");
  ASSERT_FALSE(file);
  // A plain file under a valid version name is not an installed version. The conflict name on the
  // next line is refused as well, so Remove takes only proper version names.
  EXPECT_TRUE(file.error().is(kNotInstalled));
  EXPECT_FALSE(svc->Remove("2.2.conflict-20260101-000000", "2.2"));

  svc->clearPending();
  // Once the record is cleared, 2.3 is neither running nor waiting and can be removed.
  ASSERT_TRUE(svc->Remove("2.3", "2.2"));
  EXPECT_FALSE(exists(root.path("versions/2.3")));
}

TEST(VerifiedCopy, KeepsOrGivesPermissionBits) {
  TempDir dir;
  writeText(dir / "src", "content");
  ::chmod((dir / "src").c_str(), 0);
  ASSERT_TRUE(copyFileVerified(dir / "src", dir / "dst"));
  // A source without any permission bits gives a copy with 0644, so the result can be read; the
  // copy does not take over the empty mode.
  EXPECT_EQ(modeOf(dir / "dst"), 0644u);
  EXPECT_EQ(readText(dir / "dst"), "content");
  std::filesystem::create_directories(dir / "folder");
  auto st = copyFileVerified(dir / "folder", dir / "dst2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), (dir / "folder") + " не является обычным файлом");
}

}  // namespace
}  // namespace quorvel::install::test
