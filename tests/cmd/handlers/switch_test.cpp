// A change of the library folder through the settings endpoint: the switch is
// prepared before .env is written and committed after it. The stand-in
// switcher bumps the process-wide library epoch, so this file sorts after the
// shell tests, which expect the first epoch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/handlers/appenv.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/library_epoch.h"
#include "core/config.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

// Sends PUT requests over HTTP to the settings handler, with a recording switcher in place of a
// real library. Prepare logs the requested path and hands out a Switch, which logs commit or abort
// back to its owner and, at commit, copies the settings file as it then stands. The tests compare
// that log and copy with the file and the reply, which shows both the order (prepare, write,
// commit) and what a failure at a given step leaves behind. The documents folder is process-wide,
// so the fixture saves and restores it; the epoch that a commit bumps stays bumped.
struct FakeSwitcher : handlers::LibrarySwitcher {
  std::vector<std::string> calls;
  std::optional<Error> prepareError;
  bool commitFails = false;
  std::string envPath;
  std::string envAtCommit;

  struct Switch : handlers::LibrarySwitch {
    // Not owned: the switch writes its log into the switcher, so the switcher has to outlive it.
    FakeSwitcher* owner;
    std::string root;
    // Set by a successful commit or by the first abort. A failed commit leaves it false, so the
    // abort that follows still reaches the log.
    bool finished = false;
    Switch(FakeSwitcher* o, std::string r) : owner(o), root(std::move(r)) {}
    Status Commit() override {
      owner->calls.push_back("commit");
      // Read before the failure check, so the copy shows what was on disk even when the commit is
      // told to fail.
      owner->envAtCommit = exists(owner->envPath) ? readText(owner->envPath) : "";
      if (owner->commitFails) return fail(Error("library switch panicked: boom"));
      handlers::SetDocumentsDir(root);
      handlers::BumpLibraryEpoch();
      finished = true;
      return {};
    }
    void Abort() override {
      // An abort after a successful commit does nothing and leaves no log entry, so an expected
      // log ending in "commit" does not rule out such a call.
      if (finished) return;
      finished = true;
      owner->calls.push_back("abort");
    }
  };

  Result<std::unique_ptr<handlers::LibrarySwitch>> Prepare(const std::string& path) override {
    calls.push_back("prepare " + path);
    // The call is logged first, and no Switch exists after a refusal, so neither commit nor abort
    // can follow it in the log.
    if (prepareError) return fail(*prepareError);
    return std::make_unique<Switch>(this, path);
  }
};

class LibrarySwitchThroughEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = handlers::DocumentsDir();
    handlers::SetDocumentsDir(dir_ / "current");
    std::filesystem::create_directories(dir_ / "current");
    fake_.envPath = dir_ / ".env";
    h_.dir = dir_.path();
    // A pointer into the fixture, which one test sets to null to act as a program without a
    // switcher.
    h_.switcher = &fake_;
    router_.handle("/api/appenv", [this](http::Request& r, http::Response& w) { h_.Serve(r, w); });
    server_ = std::make_unique<TestServer>(router_);
    writeText(dir_ / ".env", "# library\nDOCUMENTS_DIR=current\n");
  }
  void TearDown() override { handlers::SetDocumentsDir(saved_); }
  HttpReply put(const std::string& body) {
    return request(server_->port(), "PUT", "/api/appenv", {{"Content-Type", "application/json"}}, body);
  }
  std::string env() { return readText(dir_ / ".env"); }

  TempDir dir_;
  std::string saved_;
  FakeSwitcher fake_;
  handlers::AppEnvHandlers h_;
  http::Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(LibrarySwitchThroughEnv, SameFolderIsWrittenWithoutSwitching) {
  // The current folder however it is spelt: absolute, relative to the
  // working folder, with a trailing slash or through a symbolic link.
  std::filesystem::create_directory_symlink(dir_ / "current", dir_ / "link");
  for (const std::string& same : {dir_ / "current", std::string("current"), std::string("./current/"),
                                  dir_ / "link"}) {
    auto r = put(nlohmann::json{{"DOCUMENTS_DIR", same}}.dump());
    ASSERT_EQ(r.status, 200) << same << ": " << r.body;
    EXPECT_EQ(r.header("X-Quorvel-Library-Switched"), "") << same;
    // The value is stored in the spelling that was sent, and the comment line above it survives
    // the rewrite.
    EXPECT_EQ(env(), "# library\nDOCUMENTS_DIR=" + same + "\n");
  }
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(LibrarySwitchThroughEnv, NewFolderIsCommittedAfterTheWrite) {
  const std::string before = handlers::LibraryEpoch();
  const std::string target = dir_ / "new library";
  auto r = put(nlohmann::json{{"DOCUMENTS_DIR", target}, {"USE_AI", "false"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"prepare " + target, "commit"}));
  // DOCUMENTS_DIR is replaced where it stood, while USE_AI, absent from the file until now, is
  // appended at the end.
  const std::string written = "# library\nDOCUMENTS_DIR=" + target + "\nUSE_AI=false\n";
  EXPECT_EQ(fake_.envAtCommit, written);
  EXPECT_EQ(env(), written);
  EXPECT_EQ(config::get("DOCUMENTS_DIR"), target);
  EXPECT_EQ(r.header("X-Quorvel-Library-Switched"), "true");
  EXPECT_NE(r.header("X-Quorvel-Library-Epoch"), before);
  EXPECT_EQ(r.header("X-Quorvel-Library-Epoch"), handlers::LibraryEpoch());
  EXPECT_EQ(nlohmann::json::parse(r.body)["DOCUMENTS_DIR"], target);

  // An empty value means ./documents, a folder of its own.
  fake_.calls.clear();
  r = put(R"({"DOCUMENTS_DIR":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"prepare ./documents", "commit"}));
}

TEST_F(LibrarySwitchThroughEnv, RefusedPreparationWritesNothing) {
  const std::string old = env();
  struct Case {
    Error err;
    int status;
    std::string text;
  };
  // The in-use error must be recognised beneath its "open /x" wrapping. A message starting with
  // "ПАПКУ" reaches the user whole; the corrupt-object one is replaced by a general text.
  const std::vector<Case> cases = {
      {Error(handlers::kLibraryBusy), 409, "Идёт обслуживание хранилища, попробуйте позже."},
      {wrap(Error(handlers::kLibraryInUse), "open /x"), 409, "Эта папка уже открыта в другом окне редактора."},
      {Error("ПАПКУ нельзя создать: mkdir /x: permission denied"), 400,
       "ПАПКУ нельзя создать: mkdir /x: permission denied"},
      {Error("open store: corrupt object"), 400, "Не удалось открыть папку библиотеки."},
  };
  for (const auto& c : cases) {
    fake_.calls.clear();
    fake_.prepareError = c.err;
    auto r = put(R"({"DOCUMENTS_DIR":"elsewhere","USE_AI":"true"})");
    EXPECT_EQ(r.status, c.status) << c.err.message();
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"prepare elsewhere"}));
    // USE_AI came in the same request and is not written either: a refused folder drops the whole
    // update.
    EXPECT_EQ(env(), old);
  }
}

TEST_F(LibrarySwitchThroughEnv, FailedCommitKeepsTheFileAndAborts) {
  fake_.commitFails = true;
  auto r = put(R"({"DOCUMENTS_DIR":"elsewhere"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Настройки сохранены, но библиотеку не удалось переключить; перезапустите приложение.\n");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"prepare elsewhere", "commit", "abort"}));
  // The write came before the failed commit, so the file names the new folder while the running
  // program keeps the old one; hence the reply asks for a restart.
  EXPECT_EQ(env(), "# library\nDOCUMENTS_DIR=elsewhere\n");
  EXPECT_EQ(r.header("X-Quorvel-Library-Switched"), "");
}

TEST_F(LibrarySwitchThroughEnv, FailedWriteAbortsThePreparedSwitch) {
  // A folder in place of .env: the read fails, the switch is undone.
  std::filesystem::remove(dir_ / ".env");
  std::filesystem::create_directory(dir_ / ".env");
  auto r = put(R"({"DOCUMENTS_DIR":"elsewhere"})");
  EXPECT_EQ(r.status, 500);
  // Only the start is compared, since the rest of the text depends on the system's error message.
  EXPECT_EQ(r.body.rfind("Ошибка файла .env: ", 0), 0u) << r.body;
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"prepare elsewhere", "abort"}));
}

TEST_F(LibrarySwitchThroughEnv, NoSwitcherRefusesANewFolder) {
  h_.switcher = nullptr;
  // Read before the request, to show that without a switcher neither of the two settings is
  // written.
  const std::string old = env();
  auto r = put(R"({"DOCUMENTS_DIR":"elsewhere","USE_AI":"true"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Не удалось переключить библиотеку: переключатель не подключён\n");
  EXPECT_EQ(env(), old);
  EXPECT_EQ(put(R"({"DOCUMENTS_DIR":"current"})").status, 200);  // no switch needed
}

}  // namespace
}  // namespace quorvel::testing
