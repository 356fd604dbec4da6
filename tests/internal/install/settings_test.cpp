/*
 * Covers going back to the settings saved with a version: first the pure text merge of a snapshot
 * with the current .env, then RestoreConfig, which applies it to the install root. The merge takes
 * the snapshot's lines but leaves PORT and DOCUMENTS_DIR to the current file. RestoreConfig backs
 * up the current file before replacing it, and refuses when it has no snapshot or cannot tell what
 * is there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "tests/internal/install/fixture.h"

namespace quorvel::install::test {
namespace {

TEST(EnvMerge, SnapshotLinesWithTheCurrentPortAndLibraryFolder) {
  struct Case {
    std::string label, snapshot, current, want;
  };
  // In the first case PORT=1 is dropped from the snapshot, B=2 gets the line feed it lacked, and
  // the two protected lines of the current file follow unchanged, down to the "\r\n" of PORT=2.
  const std::vector<Case> cases = {
      {"line ends kept, a missing one added", "A=1\nPORT=1\nB=2", "PORT=2\r\nDOCUMENTS_DIR=D\n",
       "A=1\nB=2\nPORT=2\r\nDOCUMENTS_DIR=D\n"},
      {"first PORT wins, nothing else of the current file", "A=1\n", "# c\nPORT=2\nX=9\nPORT=3\n",
       "A=1\nPORT=2\n"},
      {"a key the current file lacks is dropped", "DOCUMENTS_DIR=/old\nPORT=1\n", "PORT=5",
       "PORT=5\n"},
      {"export and blanks", "  export\t PORT = 9000\nexportPORT=1\nPORT\n=1\n# PORT=8080\n",
       "\texport  PORT=7\n", "exportPORT=1\nPORT\n=1\n# PORT=8080\n\texport  PORT=7\n"},
      {"lower case is another key", "port=1\n", "port=2\n", "port=1\n"},
      {"empty files", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeProtectedEnv(c.snapshot, c.current), c.want) << c.label;

  struct KeyCase {
    std::string line, key;
  };
  // A leading "export" is skipped only when a blank follows, so "export=1" has the key "export",
  // while "export =1" has nothing left before the equals sign and gives no key. A comment yields
  // "# PORT", which can never equal a protected key.
  for (const auto& k : std::vector<KeyCase>{{"PORT=1", "PORT"},
                                             {" \t export \tPORT = 9000", "PORT"},
                                             {"exportPORT=1", "exportPORT"},
                                             {"export=1", "export"},
                                             {"# PORT=8080", "# PORT"},
                                             {"PORT", ""},
                                             {"=1", ""},
                                             {"export =1", ""}})
    EXPECT_EQ(envKeyName(k.line), k.key) << k.line;
}

// Gives each test a root whose version 2.1 carries a settings snapshot. The root is declared
// before the service because the service is made from it.
class Restore : public ::testing::Test {
 protected:
  InstallRoot root;
  std::unique_ptr<Service> svc = root.service();
  void SetUp() override {
    root.installVersion("2.1", {{".env.snapshot", "PORT=1\nTOKEN=old\n"}});
  }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (auto& n : namesIn(root.root))
      if (n.starts_with(".env.bak-")) out.push_back(n);
    return out;
  }
};

TEST_F(Restore, KeepsABackupAndTheProtectedKeys) {
  writeText(root.path(".env"), "PORT=8090\nDOCUMENTS_DIR=/books\nTOKEN=new\n");
  ::chmod(root.path(".env").c_str(), 0644);
  // The snapshot's PORT=1 gives way to the current 8090, and TOKEN goes back to "old"; the value
  // "new" survives only in the backup. The file was made 0644 beforehand, so 0600 must come from
  // the restore.
  ASSERT_TRUE(svc->RestoreConfig("2.1"));
  EXPECT_EQ(readText(root.path(".env")), "TOKEN=old\nPORT=8090\nDOCUMENTS_DIR=/books\n");
  // The file holds service tokens: it and its backup are for the owner only.
  EXPECT_EQ(modeOf(root.path(".env")), 0600u);
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(readText(root.path(b[0])), "PORT=8090\nDOCUMENTS_DIR=/books\nTOKEN=new\n");
  EXPECT_EQ(modeOf(root.path(b[0])), 0600u);

  // A second restore in the same second gets the "-2" name.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Starts each attempt without backups. If the second turns between the two restores, both
    // names carry plain stamps and the pair is tried again.
    for (auto& n : backups()) std::filesystem::remove(root.path(n));
    ASSERT_TRUE(svc->RestoreConfig("2.1"));
    ASSERT_TRUE(svc->RestoreConfig("2.1"));
    b = backups();
    ASSERT_EQ(b.size(), 2u);
    if (b[1] == b[0] + "-2") break;
  }
  EXPECT_EQ(b[1], b[0] + "-2");
}

TEST_F(Restore, WithoutEnvTheSnapshotAloneWithoutBackup) {
  ASSERT_TRUE(svc->RestoreConfig("2.1"));
  // PORT=1 from the snapshot is left out even though no current file supplies another value.
  EXPECT_EQ(readText(root.path(".env")), "TOKEN=old\n");
  EXPECT_EQ(modeOf(root.path(".env")), 0600u);
  EXPECT_TRUE(backups().empty());
}

TEST_F(Restore, AnEnvThatCannotBeLookedAtIsNeverOverwritten) {
  ::symlink(".env", root.path(".env").c_str());  // a loop: stat fails, not with "absent"
  auto st = svc->RestoreConfig("2.1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("бэкап настроек: ")) << st.error().message();
  // The link's target ".env" has four characters, so a result of 4 shows that the link itself is
  // still in place and was not replaced by a file.
  EXPECT_EQ(::readlink(root.path(".env").c_str(), std::array<char, 16>{}.data(), 16), 4);
  EXPECT_TRUE(backups().empty());
}

TEST_F(Restore, VersionsWithoutSnapshot) {
  root.installVersion("2.3");
  // 2.3 is installed without a snapshot and 2.9 is not installed at all; both give the same error,
  // and no .env is created.
  for (std::string v : {"2.3", "2.9"}) {
    auto st = svc->RestoreConfig(v);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kNoSnapshot));
    EXPECT_EQ(st.error().message(), "у этой версии нет сохранённого снимка настроек: " + v);
  }
  EXPECT_FALSE(exists(root.path(".env")));
}

}  // namespace
}  // namespace quorvel::install::test
