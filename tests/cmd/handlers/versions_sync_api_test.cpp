// The servers, sync and attach routes over HTTP: the server registry and
// passwords, renaming a folder server, divergence and server-history
// previews, refusals, and roads through the sync routes against real git
// servers on this machine.
#include "tests/cmd/handlers/versions_api_fixture.h"

namespace quorvel::testing {
namespace {

// One server, nas, goes through its whole life here: created with a password, listed, changed,
// tested and deleted. The refusals run while it exists, and the empty list at the very end shows
// that none of the refused additions was saved under another name.
TEST_F(VersionsAPI, ServerRegistry) {
  put("Book/a.txt", "a");
  save("Book", "first");
  auto created = call("POST", "/api/remotes",
                      json{{"name", "nas"}, {"url", "http://127.0.0.1:9/lib.git"}, {"username", "ann"},
                           {"secret", "s3cret-word"}}
                          .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  // The answer may tell that a password exists, through hasSecret, but must not carry it. The
  // search is for the beginning of the word, so a shortened password would be caught too.
  EXPECT_EQ(created.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(parsed(created)["hasSecret"], true);
  auto listed = call("GET", "/api/remotes");
  EXPECT_EQ(parsed(listed).size(), 1u);
  EXPECT_EQ(listed.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(parsed(call("GET", "/api/remotes/nas"))["username"], "ann");

  const std::string noServer = "Такого сервера нет.";
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string code;
  };
  // An empty code marks a row whose body is not read as a record, which is the 405 answer. The
  // PATCH row gets 404 and not 405, so a name with a slash is judged before the method is.
  const std::vector<Case> cases = {
      {"nothing after the prefix", "GET", "/api/remotes/", "", 404, "not_found"},
      {"a name with a slash", "GET", "/api/remotes/a/b", "", 404, "not_found"},
      {"a slash name, other method", "PATCH", "/api/remotes/a/b", "", 404, "not_found"},
      {"an unknown name", "GET", "/api/remotes/zzz", "", 404, "not_found"},
      {"a test is POST only", "GET", "/api/remotes/nas/test", "", 405, ""},
      {"change of a missing server", "PUT", "/api/remotes/zzz", R"({"url":"http://127.0.0.1:9/z.git"})", 404,
       "not_found"},
      {"a password in the address", "POST", "/api/remotes", R"({"name":"x","url":"http://a:b@127.0.0.1/x.git"})",
       400, "conflict"},
      {"a file address", "POST", "/api/remotes", R"({"name":"x","url":"file:///tmp/x"})", 400, "conflict"},
      {"a bad name", "POST", "/api/remotes", R"({"name":"Bad Name!","url":"http://127.0.0.1/x.git"})", 400,
       "conflict"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(parsed(r)["code"], c.code) << c.what << ": " << r.body;
    }
    if (c.code == "not_found") {
      EXPECT_EQ(parsed(r)["message"], noServer) << c.what;
    }
    // Checked on each row, although one row alone sends these credentials: the refusal of an
    // address with a password in it must not quote that address back.
    EXPECT_EQ(r.body.find("a:b@"), std::string::npos) << c.what;
  }
  // An SSH server is reached with keys or the agent: a password for it is
  // refused as a mistake in the form, and nothing is saved.
  for (const std::string url : {"ssh://127.0.0.1/srv/x.git", "127.0.0.1:x.git"}) {
    expectRecord(call("POST", "/api/remotes", json{{"name", "keys"}, {"url", url}, {"secret", "pw"}}.dump()), 400,
                 "conflict",
                 "Для сервера SSH пароль не нужен: вход идёт по ключу SSH или через агент SSH. Уберите пароль из "
                 "формы.",
                 url);
  }
  // Both refused forms used the name keys, so this one lookup covers the two of them.
  EXPECT_EQ(call("GET", "/api/remotes/keys").status, 404);
  // The path names the server a change applies to.
  auto changed = call("PUT", "/api/remotes/nas", R"({"name":"other","url":"http://127.0.0.1:9/moved.git"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(parsed(changed)["name"], "nas");
  EXPECT_EQ(parsed(call("GET", "/api/remotes/nas"))["url"], "http://127.0.0.1:9/moved.git");
  // The body asked for the name other while the path said nas. The address was changed under nas,
  // and no second server may appear under the name from the body.
  EXPECT_EQ(call("GET", "/api/remotes/other").status, 404);

  // Nothing listens on port 9: the test answers, the server is unreachable.
  auto tested = call("POST", "/api/remotes/nas/test");
  // A failed connection is a normal result of a test, so the status stays 200 and the outcome is
  // in reachable. A 404 is kept for a server that is not registered, as the next check shows.
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(parsed(tested)["reachable"], false);
  expectRecord(call("POST", "/api/remotes/zzz/test"), 404, "not_found", noServer, "test of a missing server");

  EXPECT_EQ(call("DELETE", "/api/remotes/nas").status, 204);
  EXPECT_EQ(call("GET", "/api/remotes").body, "[]\n");
}

// A system without a running credential store: every password is refused.
class NoKeyring : public MemorySecrets {
 public:
  // Storing is the one operation replaced; the rest comes from MemorySecrets. The failure text is
  // in English, and the test below expects the page to get a different, Russian explanation in its
  // place.
  Status set(const std::string&, const std::string&) override {
    return fail(Error("the password store is disabled on this system"));
  }
};

// Without a place for the password the page is told what can be done: start
// the store, or use an address that needs no password. No other way exists
// (a password is never written to a file), so none is offered.
TEST_F(VersionsAPI, PasswordWithoutAKeyring) {
  // The store is swapped on the service that is already open, so the next request that has to keep
  // a password meets the refusal.
  svc_->setSecrets(std::make_shared<NoKeyring>());
  auto r = call("POST", "/api/remotes",
                json{{"name", "nas"}, {"url", "http://127.0.0.1:9/lib.git"}, {"secret", "s3cret-word"}}.dump());
  // The answer is 409 and not 500: the form itself was correct, and the writer can act on the
  // message by starting the password store or choosing another address.
  expectRecord(r, 409, "conflict",
               "Негде безопасно сохранить пароль: не запущено системное хранилище паролей (Secret Service). "
               "Запустите его и сохраните снова или укажите адрес, которому пароль не нужен: вход по SSH-ключу или "
               "папку.",
               "a password with no keyring");
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  // Without a password the same server is added.
  EXPECT_EQ(call("POST", "/api/remotes", json{{"name", "nas"}, {"url", "http://127.0.0.1:9/lib.git"}}.dump()).status,
            200);
}

// Three servers are needed to reach each refusal: shelf is the folder being renamed, other is a
// folder whose name is already taken, and nas is a git server, which this route does not rename.
TEST_F(VersionsAPI, RenameOfAFolderServer) {
  TempDir shelf, other;
  for (const auto& [name, url] : {std::pair{"shelf", shelf.path()}, {"other", other.path()},
                                  {"nas", std::string("http://127.0.0.1:9/lib.git")}})
    ASSERT_EQ(call("POST", "/api/remotes", json{{"name", name}, {"url", url}}.dump()).status, 200) << name;
  struct Case {
    std::string what, target, body;
    int status;
    std::string code, message;
  };
  // The refusals come before the successful rename, because after it the name shelf no longer
  // exists and three of these rows would be answered as an unknown server.
  const std::vector<Case> cases = {
      {"an unknown server", "/api/remotes/zzz/rename", R"({"to":"books"})", 404, "remote_not_found",
       "Такого сервера нет."},
      {"a bad new name", "/api/remotes/shelf/rename", R"({"to":"Мои книги"})", 400, "git_path",
       "Имя не подходит: латиница, цифры, дефис и подчёркивание."},
      {"a git server", "/api/remotes/nas/rename", R"({"to":"books"})", 409, "conflict",
       "Переименовать можно только подключённую папку."},
      {"another folder's name", "/api/remotes/shelf/rename", R"({"to":"other"})", 409, "conflict",
       "Сервер с таким именем уже есть. Выберите другое имя."},
  };
  for (const auto& c : cases) expectRecord(call("POST", c.target, c.body), c.status, c.code, c.message, c.what);
  EXPECT_EQ(call("GET", "/api/remotes/shelf/rename").status, 405);

  auto renamed = call("POST", "/api/remotes/shelf/rename", R"({"to":"books"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(parsed(renamed)["name"], "books");
  EXPECT_EQ(parsed(renamed)["local"], true);
  // The new name must lead to the same folder, and the old name must lead nowhere: a rename that
  // left a copy behind would pass the first check and fail the second.
  EXPECT_EQ(parsed(call("GET", "/api/remotes/books"))["url"], shelf.path());
  EXPECT_EQ(call("GET", "/api/remotes/shelf").status, 404);
}

// No server and no book is saved in this test, so each answer comes from the checks a route makes
// before any transfer. The name nas in some rows is just an unknown name here. Fetch, push and the
// catalogue report a missing server as not_found, while the preview and wipe routes call it
// remote_not_found; the page sees both codes with the same text.
TEST_F(VersionsAPI, LayerChecksOfSyncAndAttachRoutes) {
  const std::string noServer = "Такого сервера нет.";
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string code, message;
  };
  // Some rows also fix the order of the checks. The preview without a path names the unknown
  // server nas and still gets remote_path, so the path is looked at first. The diff without a side
  // sends the token t, which was never issued, and gets preview_version, so the sides are looked
  // at before the token is searched for.
  const std::vector<Case> cases = {
      {"fetch without a server", "POST", "/api/versions/fetch", R"({"remote":"","paths":[]})", 404, "not_found",
       noServer},
      {"push without a server", "POST", "/api/versions/push", R"({"remote":""})", 404, "not_found", noServer},
      {"catalogue without a server", "GET", "/api/versions/remote-index", "", 404, "not_found", noServer},
      {"preview without a server", "POST", "/api/versions/remote-preview", R"({"remote":"","path":"B"})", 404,
       "remote_not_found", noServer},
      {"preview without a path", "POST", "/api/versions/remote-preview", R"({"remote":"nas"})", 404, "remote_path",
       "Этой книги нет на сервере."},
      {"close without a token", "DELETE", "/api/versions/remote-preview", "", 400, "preview_gone",
       "Предпросмотр устарел — откройте окно заново."},
      {"history without a token", "GET", "/api/versions/remote-preview/history?page=2", "", 400, "preview_gone",
       "Предпросмотр устарел — откройте окно заново."},
      {"diff without a token", "GET", "/api/versions/remote-preview/diff?from=a&to=b", "", 400, "preview_gone",
       "Предпросмотр устарел — откройте окно заново."},
      {"diff without a side", "GET", "/api/versions/remote-preview/diff?token=t&from=disk", "", 400,
       "preview_version", "Эту версию нельзя сравнить."},
      {"wipe answer without a server", "POST", "/api/versions/folder-wipe", R"({"remote":"","keep":true})", 404,
       "remote_not_found", noServer},
      {"wipe answer for an unknown server", "POST", "/api/versions/folder-wipe", R"({"remote":"nas","keep":false})",
       404, "remote_not_found", noServer},
      {"attach preview without a folder", "GET", "/api/versions/attach/preview", "", 404, "not_found",
       "В этой папке нет копии библиотеки версий."},
      {"attach without a folder", "POST", "/api/versions/attach", R"({"folder":""})", 404, "not_found",
       "В этой папке нет копии библиотеки версий."},
  };
  // A missing token gives 400, while a token that is sent but unknown gives 404 in the test of the
  // preview routes. Both carry the code preview_gone, so a page that reads the code alone treats
  // them alike.
  for (const auto& c : cases) expectRecord(call(c.method, c.target, c.body), c.status, c.code, c.message, c.what);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/versions/sync"}, {"GET", "/api/versions/push"}, {"PUT", "/api/versions/remote-preview"},
           {"POST", "/api/versions/attach/preview"}, {"GET", "/api/versions/attach"}})
    EXPECT_EQ(call(method, target).status, 405) << method << " " << target;
}

TEST_F(VersionsAPI, DivergencePreviewAndResolutionOverHTTP) {
  // No server layer: keep mine stops after its backups.
  versions::InstallRemoteSync(nullptr);
  TempDir shelf;
  put("Book/a.txt", "a");
  std::string head = save("Book", "first");
  auto created = call("POST", "/api/remotes", json{{"name", "shelf"}, {"url", shelf.path()}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  // The push goes straight to the service and not through the route, because the server layer the
  // routes use was removed above. It leaves the library and the folder at the same version, which
  // is the starting point for the checks that follow.
  auto [pushed, st] = svc_->pushPaths(Context::background(), "shelf", {"Book"}, false);
  ASSERT_TRUE(st) << st.error().message();

  auto preview = call("POST", "/api/versions/divergence/preview", R"({"remote":"shelf","path":"Book"})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The whole body is compared as text, so the order of the keys and the final line feed count as
  // well. The token is the local head, a colon and the remote head; with both sides at the same
  // version it is that hash written twice.
  EXPECT_EQ(preview.body, R"({"path":"Book","remote":"shelf","state":"up_to_date","localHead":")" + head +
                              R"(","remoteHead":")" + head + R"(","token":")" + head + ":" + head + "\"}\n");

  const std::string serverLayer = "Работа с серверами недоступна в этой сборке.";
  struct Case {
    std::string what, target, body;
    int status;
    std::string code, message;
  };
  // The token old:old matches neither head and is refused as stale. The keep-mine row sends no
  // token and gets as far as the message about the server layer, so a missing token is not treated
  // as a stale one. An unknown choice ends in the general 500 answer.
  const std::vector<Case> cases = {
      {"preview of an unknown server", "/api/versions/divergence/preview", R"({"remote":"","path":"Book"})", 404,
       "not_found", "Такого сервера нет."},
      {"preview of a book the server lacks", "/api/versions/divergence/preview", R"({"remote":"shelf","path":"B2"})",
       404, "not_found", "На этом сервере нет версий этого пути."},
      {"take preview of an unknown server", "/api/versions/take/preview", R"({"remote":"","path":"Book"})", 404,
       "not_found", "Такого сервера нет."},
      {"take preview of a book the server lacks", "/api/versions/take/preview", R"({"remote":"shelf","path":"B2"})",
       404, "not_found", "На этом сервере нет версий этого пути."},
      {"a stale token", "/api/versions/divergence",
       R"({"remote":"shelf","path":"Book","choice":"keep-mine","token":"old:old","sibling":""})", 409, "conflict",
       "Другое устройство сохранило другую версию. Выберите, что делать."},
      {"an unknown choice", "/api/versions/divergence", R"({"remote":"shelf","path":"Book","choice":"both"})", 500,
       "internal", "Не удалось связаться с сервером. Проверьте адрес и подключение."},
      {"keep mine without the server layer", "/api/versions/divergence",
       R"({"remote":"shelf","path":"Book","choice":"keep-mine"})", 409, "conflict", serverLayer},
  };
  for (const auto& c : cases) expectRecord(call("POST", c.target, c.body), c.status, c.code, c.message, c.what);
  // Bodies are read as every versions route reads them: an unknown key is refused.
  expectRecord(call("POST", "/api/versions/divergence", R"({"remote":"shelf","path":"Book","force":true})"), 404,
               "not_watched", kNotWatched, "an unknown key");

  // Taking the server's copy: the preview names the local file that goes
  // aside, and the take with its token reports the same move.
  put("Book/b.txt", "mine only");
  // Both sides have the same head, so nothing is replaced or added. The only difference is b.txt,
  // which was put into the folder after the save and is in no version; taking the server's copy
  // must move it aside and not delete it.
  auto take = call("POST", "/api/versions/take/preview", R"({"remote":"shelf","path":"Book"})");
  ASSERT_EQ(take.status, 200) << take.body;
  auto shown = json::parse(take.body, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << take.body;
  EXPECT_EQ(shown["token"], head + ":" + head);
  EXPECT_EQ(shown["replaced"], json::array());
  EXPECT_EQ(shown["added"], json::array());
  ASSERT_EQ(shown["setAside"].size(), 1u) << take.body;
  EXPECT_EQ(shown["setAside"][0]["from"], "Book/b.txt");
  // The token from the preview ties the take to the heads the writer was shown. Had either side
  // moved in between, the token would no longer match.
  auto taken = call("POST", "/api/versions/divergence",
                    json{{"remote", "shelf"}, {"path", "Book"}, {"choice", "take-server"}, {"token", shown["token"]}}.dump());
  ASSERT_EQ(taken.status, 200) << taken.body;
  // The preview is a promise: the list shown before the writer agreed and the list of what was
  // moved must be equal, not just similar.
  EXPECT_EQ(json::parse(taken.body)["setAside"], shown["setAside"]);
}

// The book has two versions and both are pushed, so the server's history and the local one are the
// same. That makes each version local in the answer and gives the paging and the diff below
// exactly two versions to work with.
TEST_F(VersionsAPI, ServerHistoryPreviewRoutes) {
  put("Book/one.md", "first\n");
  const std::string v1 = save("Book", "one");
  put("Book/one.md", "first\nsecond\n");
  const std::string v2 = save("Book", "two");
  TempDir shelf;
  // The server is saved and the book is pushed through the service, which keeps the HTTP part of
  // this test to the preview routes.
  ASSERT_TRUE(svc_->saveRemote(false, versions::RemoteSpec{"shelf", shelf.path(), "", "", "", false}));
  auto [pushed, st] = svc_->pushPaths(Context::background(), "shelf", {"Book"}, false);
  ASSERT_TRUE(st) << st.error().message();

  auto opened = call("POST", "/api/versions/remote-preview", R"({"remote":"shelf","path":"Book","kind":"dir"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto page = parsed(opened);
  const std::string token = page["token"];
  std::vector<std::string> keys;
  // The default json type sorts its keys by name and would hide the order in which the body was
  // written. The ordered type keeps that order, so the body is parsed a second time just for this
  // check.
  const auto ordered = nlohmann::ordered_json::parse(opened.body);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "remote", "path", "kind", "versions", "hasMore", "localHead",
                                            "hasLocalFiles"}));
  EXPECT_EQ(page["remote"], "shelf");
  EXPECT_EQ(page["kind"], "dir");
  EXPECT_EQ(page["localHead"], v2);
  EXPECT_EQ(page["hasLocalFiles"], true);
  EXPECT_EQ(page["versions"].size(), 2u);
  // The time cannot be known in advance, so it is copied from the answer itself and is in effect
  // not checked. The rest of the object is compared whole: an additional key or a missing one
  // fails the test. The newest version comes first.
  EXPECT_EQ(page["versions"][0], (json{{"hash", v2},
                                       {"title", "two"},
                                       {"kind", "dir"},
                                       {"time", page["versions"][0]["time"]},
                                       {"local", true},
                                       {"diffable", true}}));

  // A page of -2 and a page size of 0 are not refused. They are replaced by usable values, and the
  // answer still holds both versions.
  auto history = call("GET", "/api/versions/remote-preview/history?token=" + token + "&page=-2&perPage=0");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(parsed(history)["versions"].size(), 2u);
  // With one version a page, page 1 holds v2 and page 2 holds v1. Nothing follows v1, so hasMore
  // is false; a count off by one would announce an empty third page.
  history = call("GET", "/api/versions/remote-preview/history?token=" + token + "&page=2&perPage=1");
  EXPECT_EQ(parsed(history)["versions"][0]["hash"], v1);
  EXPECT_EQ(parsed(history)["hasMore"], false);

  auto diff = call("GET", "/api/versions/remote-preview/diff?token=" + token + "&from=" + v1 + "&to=" + v2);
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(parsed(diff)["kind"], "dir");
  // The path is given relative to the book, one.md and not Book/one.md. For a book that is a
  // folder the answer has diff with a list of files, and fileDiff is absent.
  EXPECT_EQ(parsed(diff)["diff"]["files"][0]["path"], "one.md");
  EXPECT_FALSE(parsed(diff).contains("fileDiff"));

  const std::string gone = "Предпросмотр устарел — откройте окно заново.";
  // A token that is not empty but was never issued. It gets past the check for a missing token and
  // fails in the search.
  const std::string other(32, 'f');
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string code, message;
  };
  // These rows run before the preview is closed, because two of them need the live token: with a
  // token that is gone they would be answered with preview_gone and not with preview_version. The
  // rows for the unknown token send proper sides for the same reason, so that the token is the
  // only thing wrong.
  const std::vector<Case> cases = {
      {"history of a token never issued", "GET", "/api/versions/remote-preview/history?token=" + other, "", 404,
       "preview_gone", gone},
      {"diff of a token never issued", "GET",
       "/api/versions/remote-preview/diff?token=" + other + "&from=disk&to=" + v1, "", 404, "preview_gone", gone},
      {"diff of a version with itself", "GET",
       "/api/versions/remote-preview/diff?token=" + token + "&from=" + v1 + "&to=" + v1, "", 400, "preview_version",
       "Эту версию нельзя сравнить."},
      {"diff of no version", "GET", "/api/versions/remote-preview/diff?token=" + token + "&from=disk&to=x", "", 400,
       "preview_version", "Эту версию нельзя сравнить."},
      {"preview of an unknown server", "POST", "/api/versions/remote-preview", R"({"remote":"nas","path":"Book"})",
       404, "remote_not_found", "Такого сервера нет."},
      {"preview of a book the server lacks", "POST", "/api/versions/remote-preview",
       R"({"remote":"shelf","path":"Other"})", 404, "remote_path", "Этой книги нет на сервере."},
  };
  for (const auto& c : cases) expectRecord(call(c.method, c.target, c.body), c.status, c.code, c.message, c.what);

  // Closing a preview that does not exist is answered like closing a real one, so the page can
  // close twice, or after the preview has run out, without handling an error.
  EXPECT_EQ(call("DELETE", "/api/versions/remote-preview?token=" + other).status, 204);
  EXPECT_EQ(call("DELETE", "/api/versions/remote-preview?token=" + token).status, 204);
  expectRecord(call("GET", "/api/versions/remote-preview/history?token=" + token), 404, "preview_gone", gone,
               "history after the close");
}

// The general text that goes with code internal on these routes. It is also what a mode the attach
// route does not know gets, so the text by itself does not prove that a connection was tried.
const char* kSyncFailed = "Не удалось связаться с сервером. Проверьте адрес и подключение.";

// The server nas is registered but nothing listens at its address. That separates the two kinds of
// refusal: a 400 or 404 was decided without the server, and a 500 with the connection text means
// the request got as far as trying to reach it.
TEST_F(VersionsAPI, SyncRoutesRefuseWhatTheirTablesSay) {
  put("Book/a.txt", "a");
  save("Book", "first");
  // This has to come before nas is added: with no servers there is nothing to ask, and the answer
  // is an empty list and not an error.
  EXPECT_EQ(call("POST", "/api/versions/upload-status", R"({"paths":["Book"]})").body, "[]\n") << "no servers";
  ASSERT_EQ(call("POST", "/api/remotes", R"({"name":"nas","url":"http://127.0.0.1:9/lib.git"})").status, 200);
  // A folder that exists and holds a file but has no version store, so the attach rows fail for
  // what is in the folder and not because the folder is missing.
  TempDir stray;
  writeText(stray / "note.txt", "not a store");
  const std::string noServer = "Такого сервера нет.";
  const std::string gitPath = "Папка версий не может быть под версиями.";
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string code, message;
  };
  // The store and the library root share the code git_path, while a path that leads outside the
  // library has its own, bad_path. The attach under a bad name points at a folder without a store
  // and is still refused for the name, so the name is checked first. Status 0 marks the one row
  // that is accepted.
  const std::vector<Case> cases = {
      {"fetch from an unknown server", "POST", "/api/versions/fetch", R"({"remote":"zzz","paths":["Book"]})", 404,
       "not_found", noServer},
      {"push to an unknown server", "POST", "/api/versions/push", R"({"remote":"zzz","paths":["Book"]})", 404,
       "not_found", noServer},
      {"catalogue of an unknown server", "GET", "/api/versions/remote-index?remote=zzz", "", 404, "not_found",
       noServer},
      {"fetch of the store", "POST", "/api/versions/fetch", R"({"remote":"nas","paths":[".git"]})", 400, "git_path",
       gitPath},
      {"push of the library root", "POST", "/api/versions/push", R"({"remote":"nas","paths":["."]})", 400,
       "git_path", gitPath},
      {"fetch from outside the library", "POST", "/api/versions/fetch", R"({"remote":"nas","paths":["../x"]})", 400,
       "bad_path", "Этот путь не подходит: он ведёт за пределы библиотеки или содержит недопустимое имя."},
      {"fetch from a server that is not there", "POST", "/api/versions/fetch", R"({"remote":"nas","paths":["Book"]})",
       500, "internal", kSyncFailed},
      {"push to a server that is not there", "POST", "/api/versions/push", R"({"remote":"nas","paths":["Book"]})",
       500, "internal", kSyncFailed},
      {"catalogue of a server that is not there", "GET", "/api/versions/remote-index?remote=nas", "", 500,
       "internal", kSyncFailed},
      {"attach preview of the library", "GET", "/api/versions/attach/preview?folder=" + escapePath(lib_.path()), "",
       409, "conflict",
       "Эту папку нельзя подключить: она совпадает с библиотекой или лежит рядом с её хранилищем так, что "
       "подключение их перепутает."},
      {"attach preview of a folder without a store", "GET",
       "/api/versions/attach/preview?folder=" + escapePath(stray.path()), "", 404, "not_found",
       "В этой папке нет копии библиотеки версий."},
      {"attach under a bad name", "POST", "/api/versions/attach",
       json{{"folder", stray.path()}, {"name", "Bad Name"}}.dump(), 400, "git_path",
       "Имя сервера: только строчные латинские буквы, цифры, дефис и подчёркивание."},
      {"wipe answer for a server that is not a folder", "POST", "/api/versions/folder-wipe",
       R"({"remote":"nas","keep":true})", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    // A wipe answer for a server that is registered but is not a folder has nothing to act on and
    // is accepted with 204, unlike the answer for an unknown server, which gets 404.
    if (c.status)
      expectRecord(r, c.status, c.code, c.message, c.what);
    else
      EXPECT_EQ(r.status, 204) << c.what << ": " << r.body;
  }
  // The transfers that failed above must not leave a record of the book for nas, so the list of
  // states is still empty.
  EXPECT_EQ(call("GET", "/api/versions/sync").body, "[]\n");
  EXPECT_EQ(call("GET", "/api/versions/folder-wipe").body, "[]\n") << "nas is not a folder";
  // One unreachable server does not fail the whole refresh. It gets its own row with ok false and
  // a reason, so rows for other servers could still be shown beside it.
  auto refresh = parsed(call("POST", "/api/versions/upload-status", R"({"paths":["Book"]})"));
  ASSERT_EQ(refresh.size(), 1u) << refresh;
  EXPECT_EQ(refresh[0]["remote"], "nas");
  EXPECT_EQ(refresh[0]["ok"], false);
  EXPECT_FALSE(refresh[0]["reason"].get<std::string>().empty());
  EXPECT_TRUE(exists(stray / "note.txt"));
  EXPECT_EQ(parsed(call("GET", "/api/remotes")).size(), 1u) << "a refused attach saves no server";
}

// A folder server whose book ref another writer holds locked right now: the
// push says the server is busy, not that it could not be reached.
TEST_F(VersionsAPI, APushToALockedFolderServerSaysItIsBusy) {
  TempDir shelf;
  put("Book/a.txt", "a");
  save("Book", "first");
  ASSERT_EQ(call("POST", "/api/remotes", json{{"name", "shelf"}, {"url", shelf.path()}}.dump()).status, 200);
  // The first push creates the book's branch in the folder's store, and with it the directory in
  // which the lock file is planted below.
  auto first = call("POST", "/api/versions/push", R"({"remote":"shelf","paths":["Book"]})");
  ASSERT_EQ(first.status, 200) << first.body;
  put("Book/a.txt", "b");
  // The second version gives the next push something to send. Without it the server's branch would
  // already be right and there would be no reason to write to the locked ref.
  save("Book", "second");
  // Git locks a ref by creating a file with the name of the ref and .lock after it, and gives up
  // if that file already exists. Any content will do, because the existence of the file is the
  // lock.
  const std::string lock = shelf.path() + "/.git/refs/heads/quorvel/" + *versions::refName("Book") + ".lock";
  writeText(lock, "another writer\n");
  expectRecord(call("POST", "/api/versions/push", R"({"remote":"shelf","paths":["Book"]})"), 503, "server_busy",
               "Папка сервера занята: в неё сейчас записывает другая отправка или она осталась заблокированной "
               "после сбоя. Повторите попытку через несколько минут.",
               "a locked ref");
  // The lock belongs to somebody else, so the refused push must leave it in place. Removing it
  // could let two writers change the same ref at once.
  EXPECT_TRUE(exists(lock));
}

// Runs the real git on a store or a bare repository; gives its output
// without the final line feed.
std::string gitIn(const std::string& gitDir, std::vector<std::string> args, int* code = nullptr) {
  // The arguments go to the program as a list without a shell, so spaces and characters such as ^
  // or { in them need no quoting. Naming the store with --git-dir works both for the .git folder
  // of a library and for a bare repository.
  ProcessSpec spec;
  spec.argv = {"/usr/bin/git", "--git-dir=" + gitDir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = runProcess(spec);
  // The exit code is handed over only to a caller that asks for it. The others judge by the
  // output, which is why several of them compare it with an expected hash or check that it is 40
  // characters long.
  if (code) *code = r.exitCode;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// What a folder holds is outside input. A version whose tree names a path
// that leaves the book, and a folder that records a book outside the
// library, are refused as what they are, not as a failed connection.
TEST_F(VersionsAPI, RefusedFolderContentSaysWhatWasRefused) {
  // Two folders are prepared by hand. The first is a registered server with a book whose tree
  // contains an entry named with two dots; the second is a bare repository that records a book at
  // ../x. Both are valid enough for git to store them, so the refusal has to come from the
  // program's own reading.
  TempDir shelf, outside, work;
  // The folder is added as a server first, because the objects below are written straight into its
  // store and no push comes before them to create it.
  ASSERT_EQ(call("POST", "/api/remotes", json{{"name", "shelf"}, {"url", shelf.path()}}.dump()).status, 200);
  // Objects written with git itself, without any of its checks.
  auto object = [&](const std::string& store, const std::string& type, const std::string& bytes) {
    // The bytes are passed through a file because a tree object contains zero bytes, which a
    // command line argument cannot carry.
    writeText(work / "obj", bytes);
    // With --literally git stores the bytes without checking that they form a proper object, and
    // -w writes them to the store. The output is the hash of the object, which the callers use to
    // build the next one.
    return gitIn(store, {"hash-object", "--literally", "-w", "-t", type, work / "obj"});
  };
  auto raw = [](const std::string& hex) {
    std::string out;
    // Two hexadecimal digits make one byte, so a hash of 40 digits becomes 20 bytes. For example,
    // 0aff gives the bytes 10 and 255.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  auto commit = [&](const std::string& store, const std::string& tree, const std::string& message) {
    writeText(work / "msg", message);
    // The author is set on the command line, so the test does not depend on the git settings of
    // the machine. The message comes from a file and keeps its line breaks, which the trailers at
    // its end need.
    return gitIn(store, {"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", tree, "-F", work / "msg"});
  };
  // The planted version carries the same trailers as one saved by the program and names the right
  // book. Without them it could be refused for not being a version at all, and the test would not
  // reach the check of the tree.
  versions::Metadata meta;
  meta.Version = versions::kTrailerFormat;
  meta.Kind = std::string(versions::kKindManual);
  meta.Path = "Book";
  meta.PathKind = "dir";
  const std::string store = shelf / ".git";
  const std::string blob = object(store, "blob", "planted");
  // A tree entry is the mode, a space, the name, a zero byte and the raw 20 bytes of the hash. The
  // zero bytes are added as single characters because a plain string literal would end at the
  // first one. The entries are in git's order, as a dot sorts before the letter a.
  const std::string tree = object(store, "tree", std::string("100644 ..") + '\0' + raw(blob) + "100644 a.md" + '\0' + raw(blob));
  gitIn(store, {"update-ref", "refs/heads/quorvel/" + *versions::refName("Book"), commit(store, tree, *meta.encode("from a hostile server"))});
  // The fetch itself succeeds: it brings objects into the store and writes no files of the book.
  // The tree is refused later, when the book is brought in and its names would become paths on
  // disk.
  ASSERT_EQ(call("POST", "/api/versions/fetch", R"({"remote":"shelf","paths":["Book"]})").status, 200);

  gitIn(outside.path(), {"init", "-q", "--bare"});
  const std::string empty = object(outside.path(), "tree", "");
  // Here the ref name and the tree are harmless, and the empty tree holds no files. The path in
  // the trailer is the only thing wrong, which shows that the recorded path is checked too.
  gitIn(outside.path(), {"update-ref", "refs/heads/quorvel/x", commit(outside.path(), empty, "t\n\nQuorvel-Path: ../x\n")});

  const std::string badTree =
      "Версия на сервере называет файл за пределами своей книги или в служебной папке. Такую версию принять нельзя.";
  const std::string badFolder =
      "В этой папке есть книга, путь которой ведёт за пределы библиотеки. Такую папку подключить нельзя.";
  struct Case {
    std::string what, method, target, body, message;
  };
  const std::vector<Case> cases = {
      {"bring a book whose tree leaves it", "POST", "/api/versions/materialise", R"({"remote":"shelf","path":"Book"})",
       badTree},
      {"attach preview of a folder with a book outside the library", "GET",
       "/api/versions/attach/preview?folder=" + escapePath(outside.path()), "", badFolder},
      {"attach of that folder", "POST", "/api/versions/attach", json{{"folder", outside.path()}}.dump(), badFolder},
  };
  // All three rows share the status 422 and the code unsafe_path; the message alone tells whether
  // a version or a whole folder was refused.
  for (const auto& c : cases) expectRecord(call(c.method, c.target, c.body), 422, "unsafe_path", c.message, c.what);
  // The refusal must come before the first write: a.md from the same tree is a proper file, and
  // still not even the folder of the book may appear.
  EXPECT_FALSE(exists(lib_ / "Book"));
  EXPECT_EQ(parsed(call("GET", "/api/remotes")).size(), 1u) << "a refused attach saves no server";
}

// The sync, catalogue, folder-copy and attach routes against the test git
// servers, with a second library beside the test's own.
class VersionsSyncAPI : public versions::testing::WithGitServers<VersionsAPI> {
 protected:
  void TearDown() override {
    // The base class leaves svc_ empty when it skips the test, and then there is nothing to undo.
    if (!svc_) return;  // skipped before anything was set up
    // The routes go back to the first library before the second one is closed, so they are never
    // left with a closed service. The base class then finds its own library in use when it takes
    // it down.
    use(svc_, lib_.path());
    versions::InstallRemoteSync(nullptr);
    if (other_) (void)other_->Close();
    WithGitServers::TearDown();
  }

  // The page's library becomes `root` with its store `svc`.
  void use(const std::shared_ptr<versions::Service>& svc, const std::string& root) {
    // The folder, the current service, the move hooks and the server layer are four separate
    // process-wide settings and have to change together. If one of them stayed behind, a request
    // would read the files of one library and the history of the other.
    handlers::SetDocumentsDir(root);
    handlers::SetCurrentVersionService(svc);
    app::installMoveHooksFor(svc);
    versions::InstallRemoteSync(svc ? versions::newGitRemoteSync(svc) : nullptr);
  }
  void useOther() {
    // The second library is opened at the first call and kept, so a test can go back and forth
    // between the two and find the store as it left it.
    if (!other_) {
      auto svc = versions::Service::Open(otherLib_.path());
      ASSERT_TRUE(svc) << svc.error().message();
      other_ = *svc;
      // A password store of its own makes it a second computer in effect: a server and its
      // password have to be added here again, even if the first library knows them.
      other_->setSecrets(std::make_shared<MemorySecrets>());
    }
    use(other_, otherLib_.path());
  }
  void useFirst() { use(svc_, lib_.path()); }
  void SetUp() override {
    WithGitServers::SetUp();
    // When the base class skips, no library was set up, so there is nothing to put in use.
    if (!IsSkipped()) useFirst();
  }

  static std::string branchOf(const std::string& book) { return "refs/heads/quorvel/" + *versions::refName(book); }
  // This reads the first library's store whichever library is in use at the moment. For the second
  // library the tests ask git with the path of otherLib_.
  std::string localHead(const std::string& book) { return gitIn(lib_ / ".git", {"rev-parse", branchOf(book)}); }
  HttpReply transfer(const std::string& route, const std::string& remote, const std::vector<std::string>& paths) {
    return call("POST", "/api/versions/" + route, json{{"remote", remote}, {"paths", paths}}.dump());
  }
  HttpReply addServer(const std::string& name, const std::string& url, const std::string& user = "",
                      const std::string& secret = "") {
    // The user name and the password are left out when empty, not sent as empty strings, so a
    // folder server is added with a name and an address alone.
    json spec = {{"name", name}, {"url", url}};
    if (!user.empty()) spec["username"] = user;
    if (!secret.empty()) spec["secret"] = secret;
    return call("POST", "/api/remotes", spec.dump());
  }

  // The folder is declared before the service, so it is destroyed after it: members go in reverse
  // order, and the folder is still there when the service lets go of it.
  TempDir otherLib_;
  std::shared_ptr<versions::Service> other_;
};

// The book makes a full round: an empty server, the first push, a newer version from elsewhere, a
// refused push, and a second library that fetches the result. Git reads the server's repository
// directly at several points, so the answers of the routes are compared with what is really there.
TEST_F(VersionsSyncAPI, RoadThroughTheSyncRoutes) {
  servers_->makeRepo("road.git");
  const std::string bare = servers_->repos() + "/road.git";
  const std::string url = servers_->httpURL("road.git");
  put("Book/ch1.txt", "one\n");
  save("Book", "first");
  auto reg = addServer("nas", url, GitServers::kUser, GitServers::kPassword);
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto tested = call("POST", "/api/remotes/nas/test");
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(parsed(tested)["reachable"], true) << tested.body;

  // An empty server: nothing to fetch, no catalogue yet.
  auto empty = transfer("fetch", "nas", {"Book"});
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A book the server does not have is no error: it is named under missing, and fetched is an
  // empty list.
  EXPECT_EQ(parsed(empty), (json{{"fetched", json::array()}, {"missing", {"Book"}}}));
  auto noIndex = call("GET", "/api/versions/remote-index?remote=nas");
  ASSERT_EQ(noIndex.status, 200) << noIndex.body;
  // The year 1 is the zero time and stands for a catalogue that has not been written yet. After
  // the first push the test checks that this value is gone.
  EXPECT_EQ(parsed(noIndex), (json{{"format", 1}, {"updated", "0001-01-01T00:00:00Z"}, {"paths", json::array()}}));

  // A push the page did not send changes nothing on the server.
  for (const Headers& h : std::vector<Headers>{
           {{"Content-Type", "application/json"}},
           {{"Content-Type", "application/json"}, {"X-Quorvel-Library-Epoch", handlers::LibraryEpoch()},
            {"Sec-Fetch-Site", "cross-site"}}}) {
    // The request is sent directly so that its headers can be chosen. The first attempt lacks the
    // library epoch; the second has the right epoch but says that it comes from another site. Each
    // of the two must be enough for a refusal.
    auto r = request(appServer().port(), "POST", "/api/versions/push", h,
                     json{{"remote", "nas"}, {"paths", {"Book"}}}.dump());
    EXPECT_GE(r.status, 400) << r.body;
  }
  // No push has been accepted so far, so one single ref on the server would mean that one of the
  // two requests got through.
  EXPECT_EQ(gitIn(bare, {"for-each-ref"}), "");

  // The push lands on the server (as git itself sees it) and is recorded.
  auto pushed = transfer("push", "nas", {"Book"});
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(parsed(pushed), (json{{"fetched", nullptr}, {"pushed", {"Book"}}}));
  const std::string head = localHead("Book");
  // When rev-parse cannot find a name it may print the name back, so the length is checked first.
  // A hash of this kind has 40 digits.
  ASSERT_EQ(head.size(), 40u);
  EXPECT_EQ(gitIn(bare, {"rev-parse", branchOf("Book")}), head);
  auto states = parsed(call("GET", "/api/versions/sync"));
  ASSERT_EQ(states.size(), 1u) << states;
  EXPECT_EQ(states[0]["path"], "Book");
  EXPECT_EQ(states[0]["remote"], "nas");
  EXPECT_EQ(states[0]["state"], "up_to_date");
  EXPECT_EQ(states[0]["head"], head);
  EXPECT_EQ(parsed(call("GET", "/api/versions/sync?remote=nas")), states);
  // Here na is the beginning of nas and must find nothing.
  EXPECT_EQ(call("GET", "/api/versions/sync?remote=na").body, "[]\n") << "the name matches exactly";
  auto index = parsed(call("GET", "/api/versions/remote-index?remote=nas"));
  ASSERT_EQ(index["paths"].size(), 1u) << index;
  EXPECT_EQ(index["paths"][0]["path"], "Book");
  EXPECT_EQ(index["paths"][0]["head"], head);
  EXPECT_NE(index["updated"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(parsed(call("POST", "/api/versions/upload-status", R"({"paths":["Book"]})")),
            (json::array({{{"remote", "nas"}, {"ok", true}}})));

  // Another computer adds a version on the server: the refresh names the
  // book, its state is behind, and a push is refused as a conflict.
  const std::string tree = gitIn(bare, {"rev-parse", head + "^{tree}"});
  // The new commit reuses the tree of the pushed version and has it as its parent, so the server
  // is exactly one version ahead and nothing has parted. This is what makes the state behind and
  // not diverged.
  const std::string ahead = gitIn(bare, {"-c", "user.name=Other", "-c", "user.email=other@example.invalid",
                                         "commit-tree", tree, "-p", head, "-m", "elsewhere"});
  ASSERT_EQ(ahead.size(), 40u) << ahead;
  gitIn(bare, {"update-ref", branchOf("Book"), ahead});
  // The body names no paths, and the book is still reported as newer. The key newer was absent
  // from the earlier answer, when there was nothing new.
  EXPECT_EQ(parsed(call("POST", "/api/versions/upload-status", "{}")),
            (json::array({{{"remote", "nas"}, {"ok", true}, {"newer", {"Book"}}}})));
  EXPECT_EQ(parsed(call("GET", "/api/versions/sync?remote=nas"))[0]["state"], "behind");
  expectRecord(transfer("push", "nas", {"Book"}), 409, "conflict",
               "Другое устройство сохранило другую версию. Выберите, что делать.", "push behind the server");
  EXPECT_EQ(gitIn(bare, {"rev-parse", branchOf("Book")}), ahead) << "the refused push sent nothing";

  // A second library sees the book in the catalogue and fetches it.
  useOther();
  // The second library has its own list of servers and its own passwords, so nas is added again
  // although the address is the same.
  ASSERT_EQ(addServer("nas", url, GitServers::kUser, GitServers::kPassword).status, 200);
  auto seen = parsed(call("GET", "/api/versions/remote-index?remote=nas"));
  ASSERT_EQ(seen["paths"].size(), 1u) << seen;
  EXPECT_EQ(seen["paths"][0]["path"], "Book");
  auto got = transfer("fetch", "nas", {"Book"});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(parsed(got), (json{{"fetched", {"Book"}}}));
  auto there = parsed(call("GET", "/api/versions/sync"));
  ASSERT_EQ(there.size(), 1u) << there;
  // The book has been fetched but not brought in: its history from the server is in the store,
  // while the library has no version of its own. Its head is already the version added elsewhere.
  EXPECT_EQ(there[0]["state"], "remote_only");
  EXPECT_EQ(there[0]["head"], ahead);
}

// A folder server keeps two things: the version store in .git and readable copies of the books
// beside it. The test follows what happens when the two stop agreeing, and then lets a second
// library attach the same folder.
TEST_F(VersionsSyncAPI, FolderServerCopiesTheWipeQuestionAndAttaching) {
  TempDir shelf;
  auto reg = addServer("shelf", shelf.path());
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(parsed(reg)["local"], true);
  put("Book/ch1.txt", "one\n");
  save("Book", "first");
  auto pushed = transfer("push", "shelf", {"Book"});
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(parsed(pushed)["pushed"], json{"Book"});
  EXPECT_EQ(readText(shelf / "Book/ch1.txt"), "one\n") << "the readable copy";
  // A folder server has a row even when nothing is being asked. This differs from a git server,
  // for which the list is empty.
  const json noQuestion = json::array({{{"remote", "shelf"}, {"pending", false}, {"paths", json::array()}}});
  EXPECT_EQ(parsed(call("GET", "/api/versions/folder-wipe")), noQuestion);

  // The book vanishes from the folder's store and another one is pushed:
  // its copy stays until the question is answered.
  int code = -1;
  // The branch is deleted with git itself, so the program learns of it only at its next push. The
  // readable copy stays on disk with no history behind it. The exit code is checked because a
  // deletion that failed would make the rest of the test meaningless.
  gitIn(shelf / ".git", {"update-ref", "-d", branchOf("Book")}, &code);
  ASSERT_EQ(code, 0);
  put("Third/t.txt", "t\n");
  save("Third", "first");
  auto asked = transfer("push", "shelf", {"Third"});
  ASSERT_EQ(asked.status, 200) << asked.body;
  // The push of Third succeeds and brings the question along: it names Book, the copy whose
  // history is gone, and not the book being pushed.
  EXPECT_EQ(parsed(asked)["wipeAsk"], (json{{"pending", true}, {"paths", {"Book"}}})) << asked.body;
  EXPECT_TRUE(exists(shelf / "Book/ch1.txt"));
  EXPECT_EQ(parsed(call("GET", "/api/versions/folder-wipe")),
            json::array({{{"remote", "shelf"}, {"pending", true}, {"paths", {"Book"}}}}));
  auto answered = call("POST", "/api/versions/folder-wipe", R"({"remote":"shelf","keep":false})");
  EXPECT_EQ(answered.status, 204) << answered.body;
  EXPECT_EQ(answered.body, "");
  // With keep set to false the copy of Book is removed, and the copy of Third stays because its
  // history is still in the store.
  EXPECT_FALSE(exists(shelf / "Book/ch1.txt"));
  EXPECT_EQ(readText(shelf / "Third/t.txt"), "t\n");
  EXPECT_EQ(parsed(call("GET", "/api/versions/folder-wipe")), noQuestion);

  // A second library attaches the folder: the preview proposes a name and
  // shows the book as missing here; attaching with no name or mode verifies
  // under that name.
  useOther();
  auto preview = call("GET", "/api/versions/attach/preview?folder=" + escapePath(shelf.path()));
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto found = parsed(preview);
  EXPECT_EQ(found["folder"], shelf.path());
  // The proposed name is read from the answer and not written into the test. What matters is that
  // the attach without a name later uses the same one.
  const std::string name = found["name"];
  EXPECT_FALSE(name.empty());
  // Third is the only book left, because the list comes from the histories in the store and Book's
  // branch was deleted above.
  ASSERT_EQ(found["paths"].size(), 1u) << found;
  EXPECT_EQ(found["paths"][0]["path"], "Third");
  EXPECT_EQ(found["paths"][0]["local"], "missing");
  EXPECT_EQ(found["paths"][0]["versions"], 1);
  EXPECT_EQ(parsed(call("GET", "/api/remotes")), json::array()) << "the preview saves nothing";

  auto attached = call("POST", "/api/versions/attach", json{{"folder", shelf.path()}, {"name", ""}}.dump());
  ASSERT_EQ(attached.status, 200) << attached.body;
  auto result = parsed(attached);
  EXPECT_EQ(result["remote"]["name"], name);
  EXPECT_EQ(result["remote"]["local"], true);
  EXPECT_EQ(result["paths"], found["paths"]);
  EXPECT_FALSE(result.contains("filled")) << "verify brings nothing in";
  EXPECT_FALSE(exists(otherLib_ / "Third"));
  auto servers = parsed(call("GET", "/api/remotes"));
  ASSERT_EQ(servers.size(), 1u) << servers;
  EXPECT_EQ(servers[0]["name"], name);

  // An unknown mode is refused after the server is saved (as the store
  // attaches).
  expectRecord(call("POST", "/api/versions/attach",
                    json{{"folder", shelf.path()}, {"name", name}, {"mode", "sideways"}}.dump()),
               500, "internal", kSyncFailed, "an unknown mode");
  // This folder is empty and has no store, yet the answer is about the name and not about a
  // missing copy of a library. So a name that belongs to another folder is refused before the
  // content of the folder is looked at.
  TempDir elsewhere;
  expectRecord(call("POST", "/api/versions/attach", json{{"folder", elsewhere.path()}, {"name", name}}.dump()), 409,
               "conflict", "Сервер с таким именем уже указывает на другую папку. Выберите другое имя.",
               "a name taken by another folder");
}

TEST_F(VersionsSyncAPI, TransferFailuresNeverShowThePassword) {
  // The wrong password differs from the right one, so a leak of either can be recognised: this one
  // through the server wrong, the right one through the address in the configuration.
  const std::string wrong = "Wr0ng-pa55";
  servers_->makeRepo("locked.git");
  const std::string url = servers_->httpURL("locked.git");
  put("Book/ch1.txt", "one\n");
  save("Book", "first");
  ASSERT_EQ(addServer("wrong", url, GitServers::kUser, wrong).status, 200);
  // An address with the user part written into the configuration by hand.
  const std::string withPassword =
      "http://" + std::string(GitServers::kUser) + ":" + GitServers::kPassword + "@" + url.substr(7);
  int code = -1;
  // The registry refuses an address with a password in it, so the only way to get one is to write
  // the configuration directly, as a person with an editor would.
  gitIn(lib_ / ".git", {"config", "remote.byhand.url", withPassword}, &code);
  ASSERT_EQ(code, 0);
  auto listed = call("GET", "/api/remotes");
  ASSERT_EQ(parsed(listed).size(), 2u) << listed.body;

  // The capture starts before the first transfer, so the log of every failure that follows is in
  // it when the text is searched at the end.
  CapturedLog captured;
  // Both passwords are searched for in each answer, whichever server was asked, since an answer
  // about one server could also mention another.
  auto clean = [&](const HttpReply& r, const std::string& what) {
    EXPECT_EQ(r.body.find(wrong), std::string::npos) << what << ": " << r.body;
    EXPECT_EQ(r.body.find(GitServers::kPassword), std::string::npos) << what << ": " << r.body;
  };
  clean(listed, "the list");
  // The server answered 401 to the wrong password: the writer is told that
  // the password was not taken, not that the server could not be reached.
  // An address carrying a password is not used at all.
  const std::string refused = "Сервер не принял пароль. Проверьте логин и пароль в настройках сервера.";
  for (const std::string remote : {"wrong", "byhand"}) {
    auto expect = [&](const HttpReply& r, const std::string& what) {
      // The server wrong was reached and said no, which is a 502 with a code of its own. The
      // server byhand ends with the general text, which tells nothing about the address.
      if (remote == "wrong") return expectRecord(r, 502, "password_refused", refused, what);
      expectRecord(r, 500, "internal", kSyncFailed, what);
    };
    for (const std::string route : {"fetch", "push"}) {
      auto r = transfer(route, remote, {"Book"});
      expect(r, route + " " + remote);
      clean(r, route + " " + remote);
    }
    auto index = call("GET", "/api/versions/remote-index?remote=" + remote);
    expect(index, "catalogue " + remote);
    clean(index, "catalogue " + remote);
    auto tested = call("POST", "/api/remotes/" + remote + "/test");
    EXPECT_EQ(parsed(tested)["reachable"], false) << tested.body;
    clean(tested, "test " + remote);
  }
  auto refresh = call("POST", "/api/versions/upload-status", R"({"paths":["Book"]})");
  clean(refresh, "upload status");
  auto rows = parsed(refresh);
  ASSERT_EQ(rows.size(), 2u) << refresh.body;
  // Both servers have a row and both rows fail: neither a refused password nor an unusable address
  // stops the refresh for the other.
  for (const auto& row : rows) EXPECT_EQ(row["ok"], false) << row;
  EXPECT_EQ(gitIn(servers_->repos() + "/locked.git", {"for-each-ref"}), "") << "nothing reached the server";
  const std::string text = captured.text();
  // This line has to be found for the two checks after it to mean anything: an empty log would
  // contain no password either.
  EXPECT_NE(text.find("sync api: "), std::string::npos) << text;
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  EXPECT_EQ(text.find(GitServers::kPassword), std::string::npos) << text;
}

// The two libraries start from one shared version and each saves one of its own. The first library
// then tries keep-both and keep-mine with the same token, and the second ends the split with
// take-server. The order matters, because each choice starts from the heads the one before it
// left.
TEST_F(VersionsSyncAPI, TwoLibrariesPartAndEachChoiceBringsThemTogether) {
  servers_->makeRepo("shared.git");
  const std::string bare = servers_->repos() + "/shared.git";
  const std::string url = servers_->httpURL("shared.git");
  // This asks git anew at each call, so the test can compare the server's head before and after a
  // choice; the same holds for the second library below.
  auto serverHead = [&] { return gitIn(bare, {"rev-parse", branchOf("Book")}); };
  auto otherHead = [&] { return gitIn(otherLib_ / ".git", {"rev-parse", branchOf("Book")}); };
  auto resolve = [&](const std::string& choice, const std::string& token) {
    return call("POST", "/api/versions/divergence",
                json{{"remote", "nas"}, {"path", "Book"}, {"choice", choice}, {"token", token}}.dump());
  };
  put("Book/ch1.txt", "one\n");
  save("Book", "first");
  ASSERT_EQ(addServer("nas", url, GitServers::kUser, GitServers::kPassword).status, 200);
  ASSERT_EQ(transfer("push", "nas", {"Book"}).status, 200);

  // The second library fetches the book, brings it in, changes it and
  // pushes.
  useOther();
  ASSERT_EQ(addServer("nas", url, GitServers::kUser, GitServers::kPassword).status, 200);
  ASSERT_EQ(transfer("fetch", "nas", {"Book"}).status, 200);
  auto brought = call("POST", "/api/versions/materialise", R"({"remote":"nas","path":"Book"})");
  ASSERT_EQ(brought.status, 200) << brought.body;
  // The head is compared with the first library's, although the second one is in use: it was the
  // first that pushed this version, and both must now stand at the same one.
  EXPECT_EQ(parsed(brought), (json{{"path", "Book"}, {"head", localHead("Book")}}));
  EXPECT_EQ(readText(otherLib_ / "Book/ch1.txt"), "one\n");
  writeText(otherLib_ / "Book/ch1.txt", "two there\n");
  save("Book", "there");
  ASSERT_EQ(transfer("push", "nas", {"Book"}).status, 200);
  const std::string there = serverHead();
  // The starting point has to be certain: the server and the second library share the head called
  // there. The later checks would prove little if the push had not arrived.
  ASSERT_EQ(there, otherHead());

  // The first library saved a version of its own meanwhile: the push is
  // refused and the preview shows how the books parted.
  useFirst();
  put("Book/ch1.txt", "two here\n");
  save("Book", "here");
  const std::string here = localHead("Book");
  expectRecord(transfer("push", "nas", {"Book"}), 409, "conflict",
               "Другое устройство сохранило другую версию. Выберите, что делать.", "push of a parted book");
  auto preview = call("POST", "/api/versions/divergence/preview", R"({"remote":"nas","path":"Book"})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto parted = parsed(preview);
  EXPECT_EQ(parted["state"], "diverged");
  EXPECT_EQ(parted["localHead"], here);
  EXPECT_EQ(parted["remoteHead"], there);
  const std::string token = parted["token"];
  // The token names both heads, the library's own first and the server's second, so a change on
  // either side makes it stale.
  EXPECT_EQ(token, here + ":" + there);
  const std::string sibling = parted["siblingName"];
  ASSERT_FALSE(sibling.empty()) << preview.body;

  // Keep both: the server's version is written beside the book; the book
  // and the server stay as they were.
  auto both = resolve("keep-both", token);
  ASSERT_EQ(both.status, 200) << both.body;
  // No name was sent with the choice, so the sibling gets the name that the preview proposed. It
  // is this new book that was pushed, not Book.
  EXPECT_EQ(parsed(both), (json{{"fetched", nullptr}, {"pushed", {sibling}}, {"sibling", sibling}}));
  EXPECT_EQ(readText(lib_ / (sibling + "/ch1.txt")), "two there\n");
  EXPECT_EQ(readText(lib_ / "Book/ch1.txt"), "two here\n");
  // Neither head of Book has moved, so the pair here and there is still true. This is why the next
  // choice can use the same token once more.
  EXPECT_EQ(serverHead(), there);

  // Keep mine: the server's branch becomes the library's, its old head kept
  // in a backup on the server.
  auto mine = resolve("keep-mine", token);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(parsed(mine)["pushed"], json{"Book"});
  EXPECT_EQ(serverHead(), here);
  // The backups are listed by hash, so the test depends on the old head being kept and not on how
  // the backup ref is named.
  auto backups = gitIn(bare, {"for-each-ref", "--format=%(objectname)", "refs/quorvel/backup/"});
  EXPECT_NE(backups.find(there), std::string::npos) << backups;
  // The server's head is now here, so the token that names there describes a state that is past.
  // Sending the same choice a second time is refused instead of overwriting again.
  expectRecord(resolve("keep-mine", token), 409, "conflict",
               "Другое устройство сохранило другую версию. Выберите, что делать.", "the token of before");

  // The second library now stands apart from the server and takes its copy.
  useOther();
  // The second library still has the version called there, while the server went to here. Neither
  // contains the other, so the state is diverged from this side too, and a new token is needed.
  auto again = parsed(call("POST", "/api/versions/divergence/preview", R"({"remote":"nas","path":"Book"})"));
  EXPECT_EQ(again["state"], "diverged") << again;
  auto taken = resolve("take-server", again["token"]);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(parsed(taken)["pushed"], json{"Book"});
  EXPECT_EQ(readText(otherLib_ / "Book/ch1.txt"), "two here\n");
  // The second library's branch now points to the very version of the first library, not to a new
  // one with the same text. The server and both libraries share one head again, which the state
  // below confirms after a fetch.
  EXPECT_EQ(otherHead(), here);
  ASSERT_EQ(transfer("fetch", "nas", {"Book"}).status, 200);
  auto states = parsed(call("GET", "/api/versions/sync?remote=nas"));
  ASSERT_EQ(states.size(), 1u) << states;
  EXPECT_EQ(states[0]["state"], "up_to_date");
}

}  // namespace
}  // namespace quorvel::testing
