// What a killed program or a damaged store file leaves behind, met at the
// next start through the versions routes: lock files of refs, a move journal
// whose two places are gone, a watch list that cannot be read. Each test
// plants the leftover in a library whose program has stopped, starts it once
// as the application does (open, then recovery) and asks the routes.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/versions/store/watch.h"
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
  put("Notes/n.txt", "n\n");
  save("A", "a");
  put("A/a.txt", "a 2\n");
  save("A", "a 2");
  put("A/a.txt", "a 3\n");
  save("A", "a 3");
  const std::string list = store("quorvel-watched.json");
  restart([&] {
    fs::remove(list);
    fs::create_directories(list + "/inside");
  });
  // The books and their versions are still shown, from the list's copy,
  // and the page is told why versions cannot be saved.
  EXPECT_EQ(watchedPaths(), (std::vector<std::string>{"A"}));
  auto all = parsed(call("GET", "/api/versions/all?path=A"));
  EXPECT_EQ(all["total"], 3) << all;
  EXPECT_EQ(parsed(call("GET", "/api/versions/notices")),
            json{"Список книг под версиями нельзя прочитать: в папке .git библиотеки вместо файла "
                 "quorvel-watched.json лежит папка. Книги и их версии показаны по копии списка, а сохранять "
                 "версии можно будет, когда вы переименуете или уберёте эту папку."});
  put("A/a.txt", "a, edited\n");
  const std::string cause =
      "Список книг под версиями нельзя прочитать: в папке .git библиотеки вместо файла "
      "quorvel-watched.json лежит папка. Переименуйте или уберите её, и версии снова будут сохраняться.";
  expectRecord(call("POST", "/api/versions", json{{"path", "A"}, {"title", "again"}}.dump()), 500, "watch_list",
               cause, "a version");
  // Renames and moves, of a book or of any other folder, say the same and
  // move nothing.
  struct Move {
    const char* what;
    std::string target, body, from, to;
  };
  const Move moves[] = {
      {"rename of the book", "/api/files/rename?path=A&newName=B", "", "A", "B"},
      {"rename of a folder", "/api/files/rename?path=Notes&newName=Ideas", "", "Notes", "Ideas"},
      {"move of a file", "/api/files/move", R"({"sourcePath":"Notes/n.txt","targetPath":"A/n.txt"})", "Notes/n.txt",
       "A/n.txt"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    auto r = call("POST", m.target, m.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, cause + "\n");
    EXPECT_TRUE(exists(lib_ / m.from));
    EXPECT_FALSE(exists(lib_ / m.to));
  }
  EXPECT_TRUE(fs::is_directory(list + "/inside")) << "nothing of the folder is touched";
}

// A journal of a move that decodes, but whose histories cannot be named as
// a move of ours names them: kept, it would refuse every move after every
// start. It is set aside whole and moves go on.
TEST_F(VersionsAfterAKill, MoveJournalThatCannotBeActedOnIsSetAside) {
  put("Book/a.txt", "a\n");
  put("Other/b.txt", "b\n");
  save("Book", "book");
  save("Other", "other");
  const std::string bookHead = parsed(call("GET", "/api/versions?path=Book"))[0]["hash"];
  const std::string journal =
      json{{"from", "Book"},
           {"to", "Novel"},
           {"refs",
            {{{"fromPath", "Book"},
              {"toPath", "Novel"},
              {"from", "refs/heads/quorvel/..bad"},
              {"to", "refs/heads/quorvel/x~^"},
              {"caseOnly", false},
              {"oldKind", "dir"}}}},
           {"applied", false}}
          .dump();
  // The folder had moved on disk when the program was killed.
  restart([&] {
    fs::rename(lib_ / "Book", lib_ / "Novel");
    writeText(store("quorvel-pending-move.json"), journal);
  });
  EXPECT_FALSE(exists(store("quorvel-pending-move.json")));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(lib_ / ".git"))
    if (e.path().filename().string().starts_with("quorvel-move-set-aside-") && readText(e.path().string()) == journal)
      ++kept;
  EXPECT_EQ(kept, 1);
  // Nothing it names was touched, and the next move is taken.
  EXPECT_TRUE(exists(lib_ / "Novel/a.txt"));
  EXPECT_EQ(parsed(call("GET", "/api/versions?path=Book"))[0]["hash"], bookHead);
  auto renamed = call("POST", "/api/files/rename?path=Other&newName=Essays");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(parsed(call("GET", "/api/versions?path=Essays")).size(), 1u);
  // A start after that finds nothing to recover.
  restart([] {});
  EXPECT_TRUE(exists(lib_ / "Novel/a.txt"));
}

// A damaged list is rebuilt from the copy of the last list written whole:
// a book without a version keeps its rules and a mark is kept. Without a
// copy the histories give what they can, and the page is told what may be
// lost.
TEST_F(VersionsAfterAKill, DamagedWatchListIsRebuiltFromItsCopyFirst) {
  put("A/a.txt", "a\n");
  put("New/n.txt", "n\n");
  put("New/drafts/d.txt", "draft\n");
  put("Loose/l.txt", "l\n");
  save("A", "a");
  ASSERT_EQ(call("POST", "/api/versions/watch", R"({"path":"New"})").status, 200);
  ASSERT_EQ(call("PUT", "/api/versions/exclusions", R"({"path":"New","exclude":["drafts"]})").status, 200);
  auto marked = call("POST", "/api/versions/marks", R"({"path":"Loose","on":true})");
  ASSERT_EQ(marked.status, 204) << marked.body;
  const std::string list = store("quorvel-watched.json");
  const std::string copy = store("quorvel-watched-copy.json");
  ASSERT_EQ(readText(copy), readText(list));
  auto marks = [&] {
    std::vector<std::string> out;
    for (const auto& m : parsed(call("GET", "/api/versions/marks"))) out.push_back(m["path"]);
    return out;
  };

  restart([&] { writeText(list, "{\"watched\":[{\"path\":"); });
  EXPECT_EQ(watchedPaths(), (std::vector<std::string>{"A", "New"}));
  EXPECT_EQ(parsed(call("GET", "/api/versions/exclusions?path=New"))["exclude"], json{"drafts"});
  EXPECT_EQ(marks(), std::vector<std::string>{"Loose"});
  EXPECT_EQ(parsed(call("GET", "/api/versions/notices")), json::array());
  // The first version of the book leaves its drafts out.
  std::string head = save("New", "first");
  ProcessSpec spec;
  spec.argv = {"/usr/bin/git", "--git-dir=" + lib_ / ".git", "ls-tree", "-r", "--name-only", head};
  EXPECT_EQ(runProcess(spec).out, "n.txt\n");

  // The copy damaged too: the histories give both books back, and the page
  // is told what they cannot give.
  ASSERT_EQ(call("POST", "/api/versions/watch", R"({"path":"Loose"})").status, 200);
  restart([&] {
    writeText(list, "not a list");
    writeText(copy, "");
  });
  EXPECT_EQ(watchedPaths(), (std::vector<std::string>{"A", "New"}));
  EXPECT_EQ(parsed(call("GET", "/api/versions/notices")), json{std::string(versions::kWatchListRebuiltNotice)});
  EXPECT_EQ(readText(copy), readText(list)) << "the rebuilt list has its copy again";
}

// A pack index cut short is passed over by git without a word, and every
// version only its pack holds reads as missing: the listings and the page
// say which file of the store is damaged.
TEST_F(VersionsAfterAKill, ADamagedPackIndexIsNamed) {
  put("A/a.txt", "a\n");
  save("A", "a");
  put("A/a.txt", "a 2\n");
  save("A", "a 2");
  std::string index;
  restart([&] {
    for (const char* args : {"repack -a -d -q", "prune-packed"}) {
      ProcessSpec spec;
      spec.argv = {"/bin/sh", "-c", "exec /usr/bin/git --git-dir=\"$0\" " + std::string(args), lib_ / ".git"};
      auto done = runProcess(spec);
      ASSERT_EQ(done.exitCode, 0) << done.err;
    }
    for (const auto& e : fs::directory_iterator(lib_ / ".git/objects/pack"))
      if (e.path().extension() == ".idx") index = e.path().filename().string();
    ASSERT_FALSE(index.empty());
    fs::resize_file(lib_ / (".git/objects/pack/" + index), 100);
  });
  const std::string text = "Хранилище версий повреждено: файл .git/objects/pack/" + index +
                           " не читается, и версии из этого архива сейчас недоступны. Не удаляйте папку .git: "
                           "восстановите её из резервной копии или обратитесь за помощью, подробности в app.log.";
  for (const char* route : {"/api/versions/all?path=A", "/api/versions?path=A", "/api/versions/status"})
    expectRecord(call("GET", route), 500, "store_damaged", text, route);
  EXPECT_EQ(parsed(call("GET", "/api/versions/notices")), json{text});
}

}  // namespace
}  // namespace quorvel::testing
