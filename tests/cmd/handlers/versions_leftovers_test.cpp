// What a killed program or a damaged store file leaves behind, met at the
// next start through the versions routes: lock files of refs, a move journal
// whose two places are gone, a watch list that cannot be read. Each test
// plants the leftover in a library whose program has stopped, starts it once
// as the application does (open, then recovery) and asks the routes.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cmd/handlers/versions_api_fixture.h"

namespace quorvel::testing {
namespace {

class VersionsAfterAKill : public VersionsAPI {
 protected:
  void SetUp() override {
    VersionsAPI::SetUp();
    versions::InstallRemoteSync(versions::newGitRemoteSync(svc_));
  }
  void TearDown() override {
    versions::InstallRemoteSync(nullptr);
    VersionsAPI::TearDown();
  }

  // Stops the library, runs `plant` on its folder and starts it again.
  void restart(const std::function<void()>& plant) {
    versions::InstallRemoteSync(nullptr);
    app::installMoveHooksFor(nullptr);
    handlers::SetCurrentVersionService(nullptr);
    ASSERT_TRUE(svc_->Close());
    svc_.reset();
    plant();
    auto svc = versions::Service::Open(lib_.path());
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    svc_->setSecrets(std::make_shared<MemorySecrets>());
    auto recovered = svc_->RecoverPending();
    EXPECT_TRUE(recovered) << recovered.error().message();
    handlers::SetCurrentVersionService(svc_);
    app::installMoveHooksFor(svc_);
    versions::InstallRemoteSync(versions::newGitRemoteSync(svc_));
  }

  std::string store(const std::string& rel) const { return lib_ / (".git/" + rel); }
  static std::string branch(const std::string& book) { return "refs/heads/quorvel/" + *versions::refName(book); }
  HttpReply transfer(const std::string& route, const std::string& remote, const std::string& book) {
    return call("POST", "/api/versions/" + route, json{{"remote", remote}, {"paths", {book}}}.dump());
  }
  std::vector<std::string> watchedPaths() {
    std::vector<std::string> out;
    for (const auto& e : parsed(call("GET", "/api/versions/watch"))) out.push_back(e["path"]);
    return out;
  }
};

TEST_F(VersionsAfterAKill, LockFilesOfAKilledWriterGoAtTheNextStart) {
  TempDir shelf;
  ASSERT_EQ(call("POST", "/api/remotes", json{{"name", "shelf"}, {"url", shelf.path()}}.dump()).status, 200);
  put("Book/ch1.txt", "one\n");
  save("Book", "first");
  auto pushed = transfer("push", "shelf", "Book");
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  ASSERT_EQ(transfer("fetch", "shelf", "Book").status, 200);

  // Every ref the store holds now (the book's branch, the server's records
  // of it) and the store files the repository library locks.
  std::vector<std::string> locks = {"packed-refs.lock", "config.lock", "index.lock"};
  for (const auto& e : fs::recursive_directory_iterator(store("refs")))
    if (e.is_regular_file()) locks.push_back(fs::relative(e.path(), lib_ / ".git").string() + ".lock");
  ASSERT_GT(locks.size(), 4u);
  ASSERT_NE(std::find(locks.begin(), locks.end(), branch("Book") + ".lock"), locks.end());

  int round = 0;
  for (const auto& lock : locks) {
    SCOPED_TRACE(lock);
    restart([&] { writeText(store(lock), "killed mid-write\n"); });
    EXPECT_FALSE(exists(store(lock)));
    put("Book/ch1.txt", "one, edited " + std::to_string(++round) + "\n");
    auto saved = call("POST", "/api/versions", json{{"path", "Book"}, {"title", "after a kill"}}.dump());
    EXPECT_EQ(saved.status, 200) << saved.body;
    auto again = transfer("push", "shelf", "Book");
    EXPECT_EQ(again.status, 200) << again.body;
    auto fetched = transfer("fetch", "shelf", "Book");
    EXPECT_EQ(fetched.status, 200) << fetched.body;
  }
}

TEST_F(VersionsAfterAKill, MoveJournalWhoseTwoPlacesAreGoneIsSettled) {
  put("Book/a.txt", "a\n");
  put("Other/b.txt", "b\n");
  put("Gone/c.txt", "c\n");
  save("Book", "book");
  save("Other", "other");
  save("Gone", "gone");
  const std::string goneHead = parsed(call("GET", "/api/versions?path=Gone"))[0]["hash"];
  // A move of "Gone" to "Moved" stopped before its history moved; both
  // folders were deleted by hand since.
  restart([&] {
    fs::remove_all(lib_ / "Gone");
    writeText(store("quorvel-pending-move.json"),
              json{{"from", "Gone"},
                   {"to", "Moved"},
                   {"refs",
                    {{{"fromPath", "Gone"},
                      {"toPath", "Moved"},
                      {"from", branch("Gone")},
                      {"to", branch("Moved")},
                      {"caseOnly", false},
                      {"oldKind", "dir"}}}},
                   {"applied", false}}
                  .dump());
  });
  EXPECT_FALSE(exists(store("quorvel-pending-move.json")));
  // The history stays where the journal's last step left it.
  auto gone = parsed(call("GET", "/api/versions?path=Gone"));
  ASSERT_EQ(gone.size(), 1u) << gone;
  EXPECT_EQ(gone[0]["hash"], goneHead);
  // And the next move is taken.
  auto renamed = call("POST", "/api/files/rename?path=Other&newName=Novel");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(watchedPaths(), (std::vector<std::string>{"Book", "Gone", "Novel"}));
}

// Book B excludes its drafts; a damaged watch list must neither lose B nor
// let the drafts into B's versions.
TEST_F(VersionsAfterAKill, DamagedWatchListIsRebuiltFromTheHistories) {
  put("A/a.txt", "a\n");
  put("B/b.txt", "b\n");
  put("B/черновики/d.txt", "draft\n");
  put("C/c.txt", "c\n");
  save("A", "a");
  ASSERT_EQ(call("POST", "/api/versions/watch", R"({"path":"B"})").status, 200);
  ASSERT_EQ(call("PUT", "/api/versions/exclusions", R"({"path":"B","exclude":["черновики"]})").status, 200);
  save("B", "b");
  save("C", "c");
  const std::string list = store("quorvel-watched.json");
  const std::string whole = readText(list);

  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"not JSON at all", std::string("\0\0\0\x7f garbage", 13)},
      {"empty", ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart([&] { writeText(list, c.bytes); });
    EXPECT_EQ(watchedPaths(), (std::vector<std::string>{"A", "B", "C"}));
    auto rules = parsed(call("GET", "/api/versions/exclusions?path=B"));
    EXPECT_EQ(rules["exclude"], json{"черновики"}) << rules;
    // The damaged bytes are kept beside the list.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(lib_ / ".git"))
      if (e.path().filename().string().starts_with("quorvel-watched.json.damaged-") &&
          readText(e.path().string()) == c.bytes)
        ++kept;
    EXPECT_EQ(kept, 1);

    // A's next version leaves B on the list, and B's keeps its drafts out.
    put("A/a.txt", "a " + std::to_string(++round) + "\n");
    save("A", "a again");
    put("B/b.txt", "b " + std::to_string(round) + "\n");
    std::string head = save("B", "b again");
    EXPECT_EQ(watchedPaths(), (std::vector<std::string>{"A", "B", "C"}));
    ProcessSpec spec;
    spec.argv = {"/usr/bin/git", "--git-dir=" + lib_ / ".git", "ls-tree", "-r", "--name-only", head};
    auto tree = runProcess(spec);
    EXPECT_EQ(tree.exitCode, 0);
    EXPECT_EQ(tree.out, "b.txt\n");
  }
}

TEST_F(VersionsAfterAKill, WatchListReplacedByAFolderSaysSo) {
  put("A/a.txt", "a\n");
  save("A", "a");
  const std::string list = store("quorvel-watched.json");
  restart([&] {
    fs::remove(list);
    fs::create_directories(list + "/inside");
  });
  put("A/a.txt", "a, edited\n");
  expectRecord(call("POST", "/api/versions", json{{"path", "A"}, {"title", "again"}}.dump()), 500, "watch_list",
               "Список книг под версиями нельзя прочитать: в папке .git библиотеки вместо файла "
               "quorvel-watched.json лежит папка. Переименуйте или уберите её, и версии снова будут сохраняться.",
               "a version");
  EXPECT_TRUE(fs::is_directory(list + "/inside")) << "nothing of the folder is touched";
}

}  // namespace
}  // namespace quorvel::testing
