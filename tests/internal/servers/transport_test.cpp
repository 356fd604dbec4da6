// The server test against real servers on 127.0.0.1: lighttpd with Basic
// auth, an HTTPS server with the test's own certificate authority, sshd
// with a key in an agent, and folders.
#include <git2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/sync/remote_conn.h"
#include "tests/internal/servers/live_servers_fixture.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::GitServers;
using quorvel::testing::ScopedEnv;
using quorvel::testing::SilentListener;
using testing::LiveServersFixture;
using testing::TempLibrary;

constexpr const char* kReachable = "";
// These texts are compared word for word with the message a test result carries, so a change of
// wording in the program has to be made here too.
constexpr const char* kWrongPassword = "Сервер не принял пароль. Проверьте логин и пароль в настройках сервера.";
constexpr const char* kUnreachable = "Сервер недоступен. Проверьте адрес и подключение к сети.";
constexpr const char* kNotFound = "Хранилище не найдено. Проверьте адрес.";
// The verdict for a server that was reached but could not be used for a reason other than the
// password or the path, such as an untrusted certificate or an unknown host key.
constexpr const char* kOther = "Не удалось связаться с сервером.";

// Keeps one seeded book.git for the whole suite, while each test registers the servers it needs in
// its own library. Branches pushed to book.git by one test are therefore still there for the tests
// after it.
class ServerTest : public LiveServersFixture {
 protected:
  static void SetUpTestSuite() {
    LiveServersFixture::SetUpTestSuite();
    // The servers may be missing after the base set-up; seeding them would then go through a null
    // pointer.
    if (!servers_) return;
    servers_->makeRepo("book.git");
    // The books' branches under the prefix, the catalogue and a branch
    // outside the prefix, pushed with the git command.
    TempLibrary work;
    std::string w = work.root();
    // One empty commit gets three names, and the push goes straight to the repository's folder, so
    // the seed does not depend on the transports under test. Two names lie under
    // refs/heads/quorvel/ and are listed; main lies outside and must not be.
    testing::runCommand("git -C " + w + " init -q && git -C " + w + " -c user.name=t -c user.email=t@t commit -q "
                        "--allow-empty -m one && git -C " + w + " push -q " + servers_->repos() + "/book.git " +
                        "HEAD:refs/heads/quorvel/book-1a2b3c4d HEAD:refs/heads/quorvel/index HEAD:refs/heads/main");
  }

  // Registers and tests a server; gives the result.
  TestResult test(const std::string& name, const std::string& url, const std::string& secret = "",
                  const std::string& user = "") {
    // Checks here are EXPECT because an ASSERT cannot return from a function that gives a value.
    // After a failure the caller gets a default TestResult and goes on. A name may be used again:
    // the failure cases all register as "probe", and each must replace the address before it.
    auto saved = save(false, name, url, secret, user);
    EXPECT_TRUE(saved) << name << ": " << (saved ? "" : saved.error().message());
    auto r = svc->TestRemote(Context::background(), name);
    EXPECT_TRUE(r) << name;
    return r ? *r : TestResult{};
  }
};

TEST_F(ServerTest, EachKindOfServerAnswersWithTheBooksUnderItsPrefix) {
  // Names come back without refs/heads/quorvel/ and in this order, since the vectors are compared
  // element by element. The catalogue's branch counts as a name like the book's.
  const std::vector<std::string> books = {"book-1a2b3c4d", "index"};
  struct Case {
    const char* name;
    std::string url;
    const char* secret;
    const char* user;
  } cases[] = {
      {"web", servers_->httpURL("book.git"), GitServers::kPassword, GitServers::kUser},
      {"secure", servers_->httpsURL("book.git"), GitServers::kPassword, GitServers::kUser},
      {"keys", servers_->sshURL("book.git"), "", ""},      // the account's own name
      {"root", servers_->sshURL("book.git"), "", "root"},  // the stored user name
  };
  for (const auto& c : cases) {
    auto r = test(c.name, c.url, c.secret, c.user);
    EXPECT_TRUE(r.reachable) << c.name << ": " << r.message;
    // An ASSERT, since the next line dereferences refs.
    ASSERT_TRUE(r.refs) << c.name;
    EXPECT_EQ(*r.refs, books) << c.name;
    // The whole text is compared, so this also fixes the order of the keys and that a success
    // carries no message.
    EXPECT_EQ(dumpJSON(testResultToJSON(r)), R"({"reachable":true,"refs":["book-1a2b3c4d","index"]})");
  }

  // An empty folder becomes a store with its marker and answers with
  // nothing in it; so does an empty network store.
  TempLibrary shelf;
  auto r = test("shelf", shelf.root());
  EXPECT_TRUE(r.reachable) << r.message;
  ASSERT_TRUE(r.refs);
  EXPECT_TRUE(r.refs->empty());
  EXPECT_EQ(shelf.read(".git/quorvel-server.json"), std::string(kServerMarkerContent));
  EXPECT_EQ(testing::git(shelf.git(), "symbolic-ref HEAD"), "refs/heads/main");
  servers_->makeRepo("empty.git");
  r = test("blank", servers_->sshURL("empty.git"));
  EXPECT_TRUE(r.reachable) << r.message;
  ASSERT_TRUE(r.refs);
  EXPECT_TRUE(r.refs->empty());
  // A store with nothing in it gives an empty list, not null: null is kept for a server whose
  // branches could not be read, as in the lost folder below.
  EXPECT_EQ(dumpJSON(testResultToJSON(r)), R"({"reachable":true,"refs":[]})");

  // A folder that lost its store is not found.
  std::filesystem::remove_all(shelf.git());
  // Asks through the registration that already exists; the test() helper would save the server
  // again first.
  r = *svc->TestRemote(Context::background(), "shelf");
  EXPECT_FALSE(r.reachable);
  EXPECT_EQ(r.message, kNotFound);
  EXPECT_EQ(dumpJSON(testResultToJSON(r)), std::string(R"({"reachable":false,"refs":null,"message":")") + kNotFound + "\"}");

  // A name that was never registered is an error of the call itself, not a result with reachable
  // set to false.
  auto unknown = svc->TestRemote(Context::background(), "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is(unknown.error(), kNoSuchServer));
}

// Pushes `ref` of the library's store to the server through the store's
// transports; gives the failure text or "".
std::string pushThroughTransports(Service& svc, const RemoteInfo& info, const std::string& spec) {
  installTransports();
  auto url = transportURL(info);
  if (!url) return url.error().message();
  // The borrowed handle, the scope and the credentials below are locals that live until the
  // function returns, so they outlast the push that uses them.
  auto handle = svc.Repository()->borrow();
  TransferScope scope(Context::background());
  git_remote* remote = nullptr;
  // An anonymous remote is not written to the store's configuration, so the push cannot pass by
  // way of a remote saved there.
  if (git_remote_create_anonymous(&remote, handle->get(), url->c_str()) != 0) return "remote";
  RemoteCredentials creds(svc.remoteAuth(info.name, info), info.username);
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  creds.fill(opts.callbacks);
  // libgit2 takes refspecs as an array of char*, here of length one. The pointer leads into
  // `spec`, which outlives the call, and the cast is needed only for the type.
  const char* s = spec.c_str();
  git_strarray arr{const_cast<char**>(&s), 1};
  // Zero means the exchange succeeded; a server can still decline a single ref and report it only
  // in that ref's status. Callers therefore also look up the branch on the server.
  int rc = git_remote_push(remote, &arr, &opts);
  // The failure is turned into text before the remote is freed, as later libgit2 calls may replace
  // the last error.
  std::string out = rc == 0 ? "" : transferError(rc).message();
  git_remote_free(remote);
  return out;
}

TEST_F(ServerTest, FetchAndPushCarryHistoriesOverEveryTransport) {
  TempLibrary shelf;
  ASSERT_TRUE(save(false, "shelf", shelf.root()));
  // The folder gets the same book as the network servers, so one `head` is the expected result for
  // all four cases.
  testing::runCommand("git --git-dir=" + servers_->repos() + "/book.git push -q " + shelf.git() +
                      " refs/heads/quorvel/book-1a2b3c4d");
  std::string head = testing::git(servers_->repos() + "/book.git", "rev-parse refs/heads/quorvel/book-1a2b3c4d");
  // This is the library's own main, not the one seeded in book.git: fetches are judged by `head`,
  // pushes by `main`.
  std::string main = testing::git(lib.git(), "rev-parse refs/heads/main");
  struct Case {
    const char* name;
    std::string url;
    const char* secret;
    const char* user;
    std::string bare;  // where a push lands
  } cases[] = {
      {"web", servers_->httpURL("book.git"), GitServers::kPassword, GitServers::kUser, servers_->repos() + "/book.git"},
      {"secure", servers_->httpsURL("book.git"), GitServers::kPassword, GitServers::kUser,
       servers_->repos() + "/book.git"},
      {"keys", servers_->sshURL("book.git"), "", "", servers_->repos() + "/book.git"},
      {"shelf", shelf.root(), "", "", shelf.git()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save(false, c.name, c.url, c.secret, c.user)) << c.name;
    auto info = svc->remoteInfo(c.name, *svc->Repository());
    ASSERT_TRUE(info);
    std::string tracking = std::string("refs/remotes/") + c.name + "/quorvel/book-1a2b3c4d";
    // The leading + lets the tracking branch move even when the new head does not descend from the
    // old one.
    auto st = svc->withRemoteFetch(Context::background(), c.name,
                                   {"+refs/heads/quorvel/book-1a2b3c4d:" + tracking}, *info);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(testing::git(lib.git(), "rev-parse " + tracking), head) << c.name;
    // Again, with nothing new: still a success.
    EXPECT_TRUE(svc->withRemoteFetch(Context::background(), c.name,
                                     {"+refs/heads/quorvel/book-1a2b3c4d:" + tracking}, *info));

    // Three of the cases push into the same book.git, so the server's name keeps their branches
    // apart: "web" gives refs/heads/quorvel/pushed-web. These stay under the listed prefix, so the
    // test that expects exactly two books has to run before this one.
    std::string pushed = std::string("refs/heads/quorvel/pushed-") + c.name;
    EXPECT_EQ(pushThroughTransports(*svc, *info, "refs/heads/main:" + pushed), "") << c.name;
    EXPECT_EQ(testing::git(c.bare, "rev-parse " + pushed), main) << c.name;
  }
  // "ok" is printed only when fsck exits with zero, and its error output is merged in, so a mere
  // warning also breaks the comparison. Dangling objects are left out of the report.
  EXPECT_EQ(testing::runCommand("git --git-dir=" + lib.git() + " fsck --no-dangling 2>&1 && echo ok"), "ok\n");
}

TEST_F(ServerTest, FailuresGiveTheirVerdictWithinTheDeadline) {
  // A server that answers must be heard however busy the machine, so those
  // cases get limits nothing reaches; the ones that never hear an answer get
  // short limits and must end by them, well before the bound checked.
  const TransferLimits answering{std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
  const TransferLimits silentOnes{std::chrono::seconds(3), std::chrono::seconds(2), std::chrono::seconds(2)};
  SilentListener silent;
  // Nothing listens on this port, so a connection is refused, while the silent listener accepts
  // one and never answers. Both must end in the same verdict.
  int closed = quorvel::testing::freePort();
  std::string port = std::to_string(silent.port());
  struct Case {
    const char* what;
    std::string url;
    const char* secret;
    const char* verdict;
  } cases[] = {
      {"wrong password over http", servers_->httpURL("book.git"), "wrong", kWrongPassword},
      {"wrong password over https", servers_->httpsURL("book.git"), "wrong", kWrongPassword},
      {"no password where one is asked", servers_->httpURL("book.git"), "", kWrongPassword},
      {"no such repository", servers_->httpsURL("missing.git"), GitServers::kPassword, kNotFound},
      {"closed port over http", "http://127.0.0.1:" + std::to_string(closed) + "/git/book.git", "", kUnreachable},
      {"closed port over ssh", "ssh://127.0.0.1:" + std::to_string(closed) + "/srv/book.git", "", kUnreachable},
      {"silent listener over http", "http://127.0.0.1:" + port + "/git/book.git", "", kUnreachable},
      {"silent listener over https", "https://localhost:" + port + "/book.git", "", kUnreachable},
      {"silent listener over ssh", "ssh://127.0.0.1:" + port + "/srv/book.git", "", kUnreachable},
  };
  for (const auto& c : cases) {
    // This compares pointers, not texts. It works because the table holds the constant itself; the
    // same words written as a new literal could count as an answering server. A closed port has
    // kUnreachable, so it runs under silentOnes and its time is checked.
    const bool answers = c.verdict != kUnreachable;
    setTransferLimits(answers ? answering : silentOnes);
    auto start = std::chrono::steady_clock::now();
    auto r = test("probe", c.url, c.secret, GitServers::kUser);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.reachable) << c.what;
    EXPECT_FALSE(r.refs) << c.what;
    EXPECT_EQ(r.message, c.verdict) << c.what;
    // The bound is well above the limits of 3, 2 and 2 seconds, which leaves room for a slow
    // machine, yet below the 60 seconds of the other set.
    if (!answers) EXPECT_LT(took, std::chrono::seconds(20)) << c.what;
  }
  // Set again so that the checks below do not depend on which case came last in the table.
  setTransferLimits(silentOnes);
  // A transfer ended at its deadline says so to its caller.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/git/book.git", "ssh://127.0.0.1:" + port + "/srv/b"}) {
    RemoteInfo info;
    info.name = "probe";
    info.url = url;
    // Calling the listing directly shows the error code, which a test result would have turned
    // into the "unreachable" text.
    auto heads = listRemoteRefs(Context::background(), info, std::nullopt);
    ASSERT_FALSE(heads) << url;
    EXPECT_TRUE(is(heads.error(), kTransferTimeout)) << heads.error().message();
  }
  // So does one whose context ends first.
  setTransferLimits(TransferLimits{});
  RemoteInfo info;
  info.url = "http://127.0.0.1:" + port + "/git/book.git";
  auto start = std::chrono::steady_clock::now();
  // The short limits were replaced first; with them still in force, a timeout here would not show
  // that the context's own two seconds were obeyed.
  auto heads = listRemoteRefs(Context::background().withTimeout(std::chrono::seconds(2)), info, std::nullopt);
  ASSERT_FALSE(heads);
  EXPECT_TRUE(is(heads.error(), kTransferTimeout)) << heads.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(ServerTest, CertificatesAndHostKeysAreChecked) {
  // Without the test's authority the HTTPS server's certificate is not
  // trusted, and nothing is sent to it.
  setTransportCAFile("");
  auto r = test("secure", servers_->httpsURL("book.git"), GitServers::kPassword, GitServers::kUser);
  EXPECT_FALSE(r.reachable);
  // A refused certificate is not blamed on the password, although one was given.
  EXPECT_EQ(r.message, kOther);
  // Without the host key in known_hosts ssh refuses to go on.
  ScopedEnv otherHome({{"HOME", lib.root()}});
  // `otherHome` must still be alive during this call, which is why it is a named object.
  r = test("keys", servers_->sshURL("book.git"));
  EXPECT_FALSE(r.reachable);
  EXPECT_EQ(r.message, kOther);
}

TEST_F(ServerTest, PasswordsStayOutOfTheConfigurationAndTheLog) {
  // The log lies beside the library's folder, not in it: for /tmp/x the path is /tmp/x/../x.log.
  // It is therefore removed separately at the end.
  std::string logPath = lib.root() + "/../" + std::filesystem::path(lib.root()).filename().string() + ".log";
  log::setOutput(std::fopen(logPath.c_str(), "a"));
  const std::string secret = GitServers::kPassword;
  // Gathers what could show the password: results, settings, error texts, the log and the store's
  // files. One search at the end covers them together.
  std::vector<std::string> texts;
  auto r = test("web", servers_->httpURL("book.git"), secret, GitServers::kUser);
  texts.push_back(dumpJSON(testResultToJSON(r)));
  texts.push_back(dumpJSON(remoteInfoToJSON(*svc->remoteInfo("web", *svc->Repository()))));
  setTransferLimits(TransferLimits{std::chrono::seconds(3), std::chrono::seconds(2), std::chrono::seconds(2)});
  // The wrong password is the real one with a letter added, so the search for the real one would
  // find a leak of either.
  r = test("bad", servers_->httpURL("book.git"), secret + "x", GitServers::kUser);
  texts.push_back(dumpJSON(testResultToJSON(r)));
  auto heads = listRemoteRefs(Context::background(), *svc->remoteInfo("bad", *svc->Repository()),
                              svc->remoteAuth("bad", *svc->remoteInfo("bad", *svc->Repository())));
  ASSERT_FALSE(heads);
  texts.push_back(heads.error().message());
  // Refused while saving: a password may not go over plain http to another host, though the local
  // http server above accepts one. The error must name the trouble without the password.
  auto refused = save(false, "plain", "http://example.org/b.git", secret);
  ASSERT_FALSE(refused);
  texts.push_back(refused.error().message());
  // Here the password is part of the address, so an error that quoted the address would give it
  // away.
  auto withUser = save(false, "inline", "https://alice:" + secret + "@localhost/b.git");
  ASSERT_FALSE(withUser);
  texts.push_back(withUser.error().message());
  // Deleted before the log and the store are read, so that what the removal writes is searched as
  // well.
  ASSERT_TRUE(svc->DeleteRemote("web"));
  log::setOutput(nullptr);

  texts.push_back(quorvel::testing::readText(logPath));
  // Walks the store's whole folder, not just its configuration, so a password written to any other
  // file there in plain text is found too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(lib.git()))
    if (e.is_regular_file()) texts.push_back(quorvel::testing::readText(e.path().string()));
  for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  std::filesystem::remove(logPath);
}

}  // namespace
}  // namespace quorvel::versions
