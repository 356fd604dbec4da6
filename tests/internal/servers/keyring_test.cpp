// The system credential store: the Secret Service through libsecret, in a
// session bus of the test's own (dbus-run-session) with gnome-keyring-daemon
// unlocked in a fresh home folder; and the unavailable store without a bus.
//
// The parent test runs this same executable again under dbus-run-session,
// with KeyringChild.* selected; those tests skip themselves anywhere else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/versions/sync/secrets.h"
#include "tests/internal/servers/servers_fixture.h"
#include "tests/support/git_servers.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::Child;
using quorvel::testing::ProcessSpec;
using quorvel::testing::ScopedEnv;
using testing::TempLibrary;

constexpr const char* kChildFlag = "QUORVEL_KEYRING_CHILD";

// The mere presence of the variable counts, not its value.
bool inChild() { return std::getenv(kChildFlag) != nullptr; }

std::string secretTool(const std::string& account) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/secret-tool", "lookup", "service", kSecretService, "account", account};
  auto r = quorvel::testing::runProcess(spec, std::chrono::seconds(30));
  return r.exitCode == 0 ? r.out : "<none>";
}

TEST(Keyring, LibsecretInASessionOfItsOwn) {
  if (inChild()) GTEST_SKIP() << "the child runs KeyringChild.*";
  for (const char* p : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
    if (!quorvel::testing::haveProgram(p)) GTEST_SKIP() << p << " is not installed (scripts/setup.sh installs it)";
  quorvel::testing::TempDir home;
  std::filesystem::create_directories(home.path() + "/.local/share/keyrings");
  ProcessSpec spec;
  // The link is resolved here, in the parent, because /proc/self/exe read by dbus-run-session
  // would name that program instead of this test.
  spec.argv = {"/usr/bin/dbus-run-session", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=KeyringChild.*"};
  // The flag lets the KeyringChild tests run, and the fresh home keeps the user's own keyrings out
  // of reach.
  spec.env = {std::string(kChildFlag) + "=1", "HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.path()};
  // Without this the child could inherit the address of the bus or keyring of the surrounding
  // desktop session.
  spec.unset = {"DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"};
  auto r = quorvel::testing::runProcess(spec, std::chrono::seconds(120));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The number must match the count of KeyringChild tests in this file; adding or removing one
  // means changing it. The exit code alone is not enough, since googletest also exits with 0 when
  // tests were skipped or the filter matched none.
  EXPECT_NE(r.out.find("[  PASSED  ] 3 tests"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

// Inside the session: a keyring daemon, unlocked, ended by its pid.
class KeyringChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the tests below need no check of
    // their own.
    if (!inChild()) GTEST_SKIP() << "runs only under the Keyring test's session bus";
    std::string pw = std::string(std::getenv("HOME")) + "/keyring-password";
    quorvel::testing::writeText(pw, "unlock-me");
    // The daemon reads the unlocking password from its standard input. Because of exec it replaces
    // the shell and keeps its pid, so the kill in TearDown() reaches the daemon itself and not a
    // shell around it.
    daemon_ = std::make_unique<Child>(ProcessSpec{
        {"/bin/sh", "-c", "exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets < " + pw}});
    // Waits for the daemon to own its bus name; asking earlier could start
    // a second one through bus activation.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!secretServiceAnswers() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(secretServiceAnswers());
    // Null does not leave the process without a store: systemCredentialStore() still returns one
    // afterwards, a working one here and an UnavailableCredentialStore in the test without a bus.
    setSystemCredentialStore(nullptr);
  }
  void TearDown() override {
    // TearDown() runs after a skipped SetUp() too, and then no daemon was started.
    if (daemon_) {
      daemon_->kill(SIGTERM);
      daemon_->wait(std::chrono::seconds(10));
    }
  }
  std::unique_ptr<Child> daemon_;
};

TEST_F(KeyringChild, StoreLooksUpAndErasesByServiceAndAccount) {
  auto store = newLibsecretStore();
  auto missing = store->lookup(kSecretService, "origin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kSecretNotFound)) << missing.error().message();
  EXPECT_FALSE(*store->has(kSecretService, "origin"));

  ASSERT_TRUE(store->store(kSecretService, "origin", "quorvel-editor-versions:origin", "first"));
  // Storing again under the same service and account replaces the password, so the lookup gives
  // "second" rather than a second entry or an error.
  ASSERT_TRUE(store->store(kSecretService, "origin", "quorvel-editor-versions:origin", "second"));
  ASSERT_TRUE(store->store(kSecretService, "other", "quorvel-editor-versions:other", "third"));
  EXPECT_EQ(*store->lookup(kSecretService, "origin"), "second");
  EXPECT_TRUE(*store->has(kSecretService, "origin"));
  EXPECT_FALSE(*store->has("another-service", "origin"));
  EXPECT_EQ(secretTool("origin"), "second");  // the attributes other tools look for

  ASSERT_TRUE(store->erase(kSecretService, "origin"));
  // Erasing what is already gone reports kSecretNotFound, and the entry of the other account is
  // untouched by either call.
  auto gone = store->erase(kSecretService, "origin");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), kSecretNotFound));
  EXPECT_EQ(*store->lookup(kSecretService, "other"), "third");
}

TEST_F(KeyringChild, TheRegistryKeepsPasswordsInTheSystemStore) {
  auto system = systemCredentialStore();
  // A null cast result means that the real store was chosen; otherwise the checks below would be
  // testing the fallback.
  EXPECT_EQ(dynamic_cast<UnavailableCredentialStore*>(system.get()), nullptr);
  TempLibrary lib;
  auto svc = Service::Open(lib.root());
  ASSERT_TRUE(svc);
  RemoteSpec spec{"books", "https://example.org/books.git", "alice", "pa55-word", "", false};
  auto saved = (*svc)->saveRemote(false, spec);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->hasSecret);
  EXPECT_EQ(secretTool("books"), "pa55-word");
  EXPECT_EQ(*keyringGet(kSecretService, "books"), "pa55-word");
  // The password must not reach the repository's config file, where the server's other settings
  // could carry it along in plain text.
  EXPECT_EQ(lib.read(".git/config").find("pa55-word"), std::string::npos);
  ASSERT_TRUE((*svc)->DeleteRemote("books"));
  EXPECT_EQ(secretTool("books"), "<none>");
  (void)(*svc)->Close();
}

TEST_F(KeyringChild, ARenamedFolderServerTakesItsPassword) {
  TempLibrary lib;
  quorvel::testing::TempDir folder;
  auto svc = Service::Open(lib.root());
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->saveRemote(false, RemoteSpec{"shelf", folder.path(), "", "", "", false}));
  // A folder server takes no password through the registry; one stored by
  // hand (or by an older version) still moves with the name.
  ASSERT_TRUE((*svc)->passwordStore().set("shelf", "pa55-word"));
  auto renamed = (*svc)->RenameRemote("shelf", "books");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_TRUE(renamed->hasSecret);
  EXPECT_EQ(secretTool("books"), "pa55-word");
  EXPECT_EQ(secretTool("shelf"), "<none>");
  (void)(*svc)->Close();
}

TEST(Keyring, WithoutABusNothingIsStored) {
  if (inChild()) GTEST_SKIP() << "the child has a bus";
  // The second argument lists variables to remove while the object lives; without the bus address
  // libsecret has no session to talk to.
  ScopedEnv noBus({}, {"DBUS_SESSION_BUS_ADDRESS"});
  setSystemCredentialStore(nullptr);
  auto system = systemCredentialStore();
  ASSERT_NE(dynamic_cast<UnavailableCredentialStore*>(system.get()), nullptr);
  // Reading without a keyring reports that no password exists, while saving one below fails with
  // kKeyringUnavailable. A server that needs no password can therefore still be used.
  auto missing = keyringGet(kSecretService, "books");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kSecretNotFound));

  TempLibrary lib;
  auto svc = Service::Open(lib.root());
  ASSERT_TRUE(svc);
  RemoteSpec spec{"books", "https://example.org/books.git", "", "pa55-word", "", false};
  auto refused = (*svc)->saveRemote(false, spec);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kNoSecurePlace));
  // The same error answers to two kinds: the general one, that there is no secure place, and the
  // cause, that the keyring is unavailable. Callers may test for either.
  EXPECT_TRUE(is(refused.error(), kKeyringUnavailable));
  EXPECT_NE(refused.error().message().find("Системное хранилище паролей недоступно"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("pa55-word"), std::string::npos);
  // Searches each regular file below the library, so a refused password may not survive in a
  // config, a log or a leftover temporary file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(lib.root()))
    if (e.is_regular_file())
      EXPECT_EQ(quorvel::testing::readText(e.path().string()).find("pa55-word"), std::string::npos) << e.path();

  // With an empty password the same server can be saved, which shows that the refusal was about
  // the password and not about the address.
  spec.secret.clear();
  auto plain = (*svc)->saveRemote(false, spec);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->hasSecret);
  (void)(*svc)->Close();
  // Drops the store chosen without a bus, so that it does not carry over into a later test of this
  // process.
  setSystemCredentialStore(nullptr);
}

}  // namespace
}  // namespace quorvel::versions
