// The fixture of the versions, servers and attach route tests: the
// program's real route table over a library in a temporary folder with a
// real store, passwords kept in memory, and the list of every route.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app_library.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/versions_api.h"
#include "cmd/handlers/versions_current.h"
#include "core/log.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/service.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/servers/servers_fixture.h"
#include "tests/support/git_servers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {

// The fixture and what it holds are one type in every test file that
// includes this (not file-local): test files that share the suite name
// VersionsAPI may be compiled together or apart.

// Passwords kept in memory: the tests have no system credential store.
class MemorySecrets : public versions::SecretStore {
 public:
  // An unknown server gives the kSecretNotFound error, not an empty string, so a caller can tell a
  // missing password from one stored as "".
  Result<std::string> get(const std::string& server) override {
    std::lock_guard lk(mu_);
    auto it = m_.find(server);
    if (it == m_.end()) return fail(Error(versions::kSecretNotFound));
    return it->second;
  }
  // Tells whether an entry exists, whatever it holds: after set("nas", "") this is true.
  bool has(const std::string& server) override {
    std::lock_guard lk(mu_);
    return m_.count(server) > 0;
  }
  // erase returns the number of entries removed, 0 or 1, so removing the same server twice
  // succeeds first and then fails with kNoSuchServer, a different error from the one get gives.
  Status remove(const std::string& server) override {
    std::lock_guard lk(mu_);
    if (!m_.erase(server)) return fail(Error(versions::kNoSuchServer));
    return {};
  }
  // Setting a server again replaces its password; there is one entry for each name.
  Status set(const std::string& server, const std::string& password) override {
    std::lock_guard lk(mu_);
    m_[server] = password;
    return {};
  }

 private:
  // Guards m_; every method holds it for its whole body, so calls from different threads do not
  // overlap.
  std::mutex mu_;
  std::map<std::string, std::string> m_;
};

// GoogleTest builds a new object for each test, so the library folder, store and passwords start
// fresh. The documents folder, current service and move hooks are set outside the object, so
// TearDown has to put them back.
class VersionsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before the next line replaces it, as TearDown restores this value.
    saved_ = handlers::DocumentsDir();
    handlers::SetDocumentsDir(lib_.path());
    auto svc = versions::Service::Open(lib_.path());
    // On failure this leaves SetUp at once with svc_ still null; GoogleTest then skips the test
    // body but still runs TearDown.
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    // Done before the service is handed to the handlers, so no request reaches it with another
    // secret store.
    svc_->setSecrets(std::make_shared<MemorySecrets>());
    handlers::SetCurrentVersionService(svc_);
    app::installMoveHooksFor(svc_);
  }
  // Undoes SetUp in reverse: the hooks and handlers let go of the service before it is closed, so
  // neither is left with a closed one. lib_ is a member and is destroyed only after this, so the
  // folder object outlives the store.
  void TearDown() override {
    app::installMoveHooksFor(nullptr);
    handlers::SetCurrentVersionService(nullptr);
    // svc_ is null when Open failed in SetUp.
    if (svc_) (void)svc_->Close();
    handlers::SetDocumentsDir(saved_);
  }

  // A request as the page sends it: the current epoch, and a JSON body.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                 Headers extra = {}) {
    // Read anew for each call, so a request made after the epoch changes carries the new value.
    Headers h = {{"X-Quorvel-Library-Epoch", handlers::LibraryEpoch()}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    // Appended, not merged: an extra header with the name of one above is sent as a second entry
    // and does not replace it.
    for (auto& e : extra) h.push_back(std::move(e));
    return request(appServer().port(), method, target, h, body);
  }
  // Parses without exceptions: a body that is not JSON gives a discarded value, which a test can
  // check with is_discarded().
  static nlohmann::json parsed(const HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  // Writes a file in the library, making missing parent folders first: "a/b/c.md" creates a/b.
  // Folders that already exist are left as they are.
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(lib_ / rel).parent_path());
    writeText(lib_ / rel, text);
  }
  // Saves a version of path through the route and returns the hash of the first entry in the
  // reply's "versions" list, or an empty string when the list is empty or absent. A status other
  // than 200 is recorded as a failure but does not stop the test.
  std::string save(const std::string& path, const std::string& title) {
    auto r = call("POST", "/api/versions", nlohmann::json{{"path", path}, {"title", title}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = parsed(r);
    return j["versions"].empty() ? std::string() : j["versions"][0]["hash"].get<std::string>();
  }

  TempDir lib_;
  std::string saved_;
  std::shared_ptr<versions::Service> svc_;
};

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks an error reply in full. The body must equal the two-field object, so an additional field
// fails while key order does not matter, and the content type must match exactly, with no charset
// suffix. A body that is not JSON fails the comparison instead of throwing; what names the case in
// each failure.
void expectRecord(const HttpReply& r, int status, const std::string& code, const std::string& message,
                  const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
  auto j = json::parse(r.body, nullptr, false);
  EXPECT_EQ(j, (json{{"code", code}, {"message", message}})) << what << ": " << r.body;
}

// The log, sent to a file for the length of one test.
class CapturedLog {
 public:
  CapturedLog() { log::setOutput(std::fopen(file_.c_str(), "w")); }
  // Runs before the members are destroyed, so the log no longer writes to the file when dir_ goes.
  ~CapturedLog() { log::setOutput(nullptr); }
  std::string text() const { return readText(file_); }

 private:
  // Must stay declared before file_, whose initialiser uses it: members are built in declaration
  // order.
  TempDir dir_;
  std::string file_ = dir_ / "log";
};

// nlohmann::json holds strings as UTF-8, so these equal a parsed message only while this source
// keeps that encoding.
const char* kNotWatched = "Этот путь не находится под версиями.";
const char* kNoRepositoryText = "Версии ещё не включены для этой библиотеки.";

// Every pattern of the route table with a method it accepts.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/api/versions/status/tree"},
    {"GET", "/api/versions/status"},
    {"GET", "/api/versions/tracking"},
    {"POST", "/api/versions/marks"},
    {"POST", "/api/versions/watch"},
    {"GET", "/api/versions/all"},
    {"GET", "/api/versions/pending"},
    {"POST", "/api/versions/pin"},
    {"POST", "/api/versions/delete"},
    {"POST", "/api/versions/upload-status"},
    {"POST", "/api/versions/autosave"},
    {"GET", "/api/versions/autosave/notes"},
    {"GET", "/api/versions/notices"},
    {"GET", "/api/versions/diff"},
    {"POST", "/api/versions/restore"},
    {"POST", "/api/versions/discard"},
    {"POST", "/api/versions/prune/preview"},
    {"POST", "/api/versions/prune"},
    {"GET", "/api/versions/backups"},
    {"POST", "/api/versions/backup/restore"},
    {"GET", "/api/versions/backup"},
    {"POST", "/api/versions/reclaim"},
    {"GET", "/api/versions/estimate"},
    {"PUT", "/api/versions/exclusions"},
    {"GET", "/api/versions/sources"},
    {"GET", "/api/versions/file/diff"},
    {"POST", "/api/versions/file/restore"},
    {"GET", "/api/versions/file"},
    {"DELETE", "/api/remotes/nas"},
    {"POST", "/api/remotes"},
    {"GET", "/api/versions/sync"},
    {"POST", "/api/versions/fetch"},
    {"POST", "/api/versions/push"},
    {"POST", "/api/versions/divergence/preview"},
    {"POST", "/api/versions/divergence"},
    {"POST", "/api/versions/take/preview"},
    {"GET", "/api/versions/remote-index"},
    {"GET", "/api/versions/remote-preview/history"},
    {"GET", "/api/versions/remote-preview/diff"},
    {"POST", "/api/versions/remote-preview"},
    {"POST", "/api/versions/folder-wipe"},
    {"POST", "/api/versions/materialise"},
    {"GET", "/api/versions/attach/preview"},
    {"POST", "/api/versions/attach"},
    {"GET", "/api/versions"},
};

}  // namespace
}  // namespace quorvel::testing
