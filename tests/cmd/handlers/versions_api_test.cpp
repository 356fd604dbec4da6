// The versions routes over HTTP on the program's real route table, against
// a library in a temporary folder with a real store: the epoch guard and
// cross-site refusal, the error record and its writers, body and query
// reading, and a road through the local-version and autosave routes.
#include <set>

#include "tests/cmd/handlers/versions_api_fixture.h"
#include "tests/support/crash_harness.h"
#include "internal/versions/store/crashpoint.h"

namespace quorvel::testing {
namespace {

TEST_F(VersionsAPI, EveryRouteNeedsTheCurrentEpochOnEveryMethod) {
  ASSERT_EQ(kRoutes.size(), 45u);
  for (const auto& [method, path] : kRoutes) {
    auto missing = request(appServer().port(), method, path, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(missing.status, 403) << method << " " << path << ": " << missing.body;
    auto stale = request(appServer().port(), method, path,
                         {{"Content-Type", "application/json"}, {"X-Quorvel-Library-Epoch", "old"}}, "{}");
    EXPECT_EQ(stale.status, 409) << method << " " << path;
    EXPECT_EQ(stale.header("X-Quorvel-Library-Changed"), "true") << method << " " << path;
  }
}

TEST_F(VersionsAPI, ForeignPagesCannotRegisterServersOrPush) {
  put("Book/a.txt", "text");
  save("Book", "first");
  const std::string spec = json{{"name", "evil"}, {"url", "http://127.0.0.1:9/x.git"}}.dump();
  struct Case {
    std::string what;
    Headers headers;
    bool epoch;
  };
  const std::vector<Case> cases = {
      {"no epoch header", {{"Content-Type", "application/json"}}, false},
      {"another site's origin", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, true},
      {"cross-site fetch", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"a form post", {{"Content-Type", "text/plain"}}, true},
  };
  for (const auto& c : cases) {
    Headers h = c.headers;
    if (c.epoch) h.emplace_back("X-Quorvel-Library-Epoch", handlers::LibraryEpoch());
    auto reg = request(appServer().port(), "POST", "/api/remotes", h, spec);
    EXPECT_NE(reg.status, 200) << c.what;
    auto push = request(appServer().port(), "POST", "/api/versions/push", h,
                        json{{"remote", "evil"}, {"paths", {"Book"}}}.dump());
    EXPECT_NE(push.status, 200) << c.what;
    EXPECT_NE(push.status, 501) << c.what << ": refused before the operation";
    auto list = svc_->ListRemotes();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty()) << c.what;
  }
}

TEST_F(VersionsAPI, WithoutAStoreEveryRouteAnswersNoRepository) {
  handlers::SetCurrentVersionService(nullptr);
  for (const auto& [method, path] : kRoutes)
    expectRecord(call(method, path, "{}"), 503, "no_repository", kNoRepositoryText, method + " " + path);
  // The handlers that look up the store first answer 503 to any method; the
  // others test the method first.
  EXPECT_EQ(call("PUT", "/api/versions/watch").status, 503);
  EXPECT_EQ(call("PATCH", "/api/remotes").status, 503);
  EXPECT_EQ(call("PUT", "/api/versions/sync").status, 405);
  EXPECT_EQ(call("PUT", "/api/versions/restore").status, 405);
  handlers::SetCurrentVersionService(svc_);
  EXPECT_EQ(call("PUT", "/api/versions/watch").status, 405);
  EXPECT_EQ(call("PATCH", "/api/remotes").status, 405);
  auto r = call("PATCH", "/api/remotes/nas");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
}

TEST_F(VersionsAPI, UnreadableBodiesAreNotWatched) {
  put("Book/a.txt", "text");
  const std::string big = R"({"path":")" + std::string((1 << 20) - 10, 'x') + R"("})";
  ASSERT_GT(big.size(), std::size_t(1 << 20));
  struct Case {
    std::string what, path, body, type;
  };
  const std::vector<Case> cases = {
      {"extra key", "/api/versions", R"({"path":"x","extra":1})", "application/json"},
      {"string for a list", "/api/versions/upload-status", R"({"paths":"Book"})", "application/json"},
      {"number for a string", "/api/versions/watch", R"({"path":5})", "application/json"},
      {"empty body", "/api/versions/watch", "", "application/json"},
      {"malformed", "/api/versions/watch", R"({"path":)", "application/json"},
      {"an array", "/api/versions/watch", R"(["Book"])", "application/json"},
      {"over 1 MiB", "/api/versions/watch", big.substr(0, (1 << 20) - 1) + "\"}", "application/json"},
      {"not JSON by type", "/api/versions/watch", R"({"path":"Book"})", "text/plain"},
      {"no type", "/api/versions/watch", R"({"path":"Book"})", ""},
      {"blank path", "/api/versions", R"({"path":"   "})", "application/json"},
      {"mark without on", "/api/versions/marks", R"({"path":"Book"})", "application/json"},
      {"mark with null on", "/api/versions/marks", R"({"path":"Book","on":null})", "application/json"},
  };
  for (const auto& c : cases) {
    Headers h = {{"X-Quorvel-Library-Epoch", handlers::LibraryEpoch()}};
    if (!c.type.empty()) h.emplace_back("Content-Type", c.type);
    expectRecord(request(appServer().port(), "POST", c.path, h, c.body), 404, "not_watched", kNotWatched, c.what);
  }
  std::string oneOver(std::size_t(1 << 20) + 1, ' ');
  oneOver.replace(0, 15, R"({"path":"Book"})");
  expectRecord(call("POST", "/api/versions/watch", oneOver), 404, "not_watched", kNotWatched, "1 MiB + 1");
  EXPECT_EQ(call("POST", "/api/versions/watch", oneOver + " ").status, 413);
  // Only the first value is read.
  auto r = call("POST", "/api/versions/watch", R"({"path":"Book"} trailing bytes)");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["path"], "Book");
  EXPECT_EQ(call("POST", "/api/versions/watch", R"({"path":"Book"})",
                 {{"Content-Type", "application/json; charset=utf-8"}})
                .status,
            200);
}

TEST(VersionsQueryInt, ReadsOnlyPlainNonNegativeIntegers) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"n=abc", 0}, {"n=", 0}, {"n=-4", 0}, {"", 0}, {"n=7", 7}, {"n=7x", 0}, {"n=99999999999", 0}};
  for (const auto& [query, want] : cases) {
    http::Request r;
    r.rawQuery = query;
    EXPECT_EQ(handlers::queryInt(r, "n"), want) << query;
  }
}

// The writers, called directly on a reply that is never sent.
struct Written {
  int status;
  json body;
};
Written written(void (*writer)(http::Response&, const Error&), const Error& err) {
  http::Response w(nullptr, false);
  writer(w, err);
  return {w.status(), json::parse(w.buffered(), nullptr, false)};
}

TEST(VersionsErrorWriters, MapFailuresAsTheirTablesSay) {
  using namespace versions;  // NOLINT
  using handlers::writeAPIError, handlers::writeSyncError, handlers::writeRemoteError, handlers::writeAttachError;
  Error both = Error(kNothingNew);
  both.addKind(kNewerElsewhere);
  struct Case {
    std::string what;
    void (*writer)(http::Response&, const Error&);
    Error err;
    int status;
    std::string code, message;
  };
  const std::string noServer = "Такого сервера нет.";
  const std::string noPermission =
      "Нет прав на запись в папку библиотеки или в её папку версий .git: разрешите запись в свойствах папки и "
      "повторите попытку.";
  const std::vector<Case> cases = {
      {"nothing new beats newer", writeAPIError, both, 409, "no_changes",
       "Новых изменений нет: эта версия уже сохранена."},
      {"saved but state", writeAPIError, Error(kSavedButState), 500, "saved_partly",
       "Действие выполнено, но часть сведений о нём записать не удалось."},
      {"saved but the disk is full", writeAPIError, sysError(ENOSPC, "write").addKind(kSavedButState), 500,
       "saved_partly", "Действие выполнено, но часть сведений о нём записать не удалось: на диске нет места."},
      {"quota, api", writeAPIError, sysError(EDQUOT, "write"), 507, "disk_full", handlers::kDiskFullText},
      {"read-only, api", writeAPIError, sysError(EROFS, "write"), 507, "read_only", handlers::kReadOnlyText},
      {"full disk, sync", writeSyncError, sysError(ENOSPC, "write"), 507, "disk_full", handlers::kDiskFullText},
      {"read-only, sync", writeSyncError, wrap(sysError(EROFS, "write"), "push"), 507, "read_only",
       "Папка библиотеки или папка сервера доступна только для чтения: записать в неё ничего нельзя."},
      {"full disk, attach", writeAttachError, sysError(ENOSPC, "write"), 507, "disk_full", handlers::kDiskFullText},
      // A folder the program may not write in, on every route.
      {"no permission, api", writeAPIError, sysError(EACCES, "write"), 403, "no_permission", noPermission},
      {"not permitted, api", writeAPIError, sysError(EPERM, "write"), 403, "no_permission", noPermission},
      {"saved but no permission", writeAPIError, sysError(EACCES, "write").addKind(kSavedButState), 500,
       "saved_partly",
       "Действие выполнено, но часть сведений о нём записать не удалось: нет прав на запись в папку библиотеки."},
      {"no permission, sync", writeSyncError, wrap(sysError(EACCES, "write"), "push"), 403, "no_permission",
       "Нет прав на запись в папку библиотеки или в папку сервера: разрешите запись в свойствах папки и повторите "
       "попытку."},
      {"no permission, attach", writeAttachError, sysError(EPERM, "write"), 403, "no_permission",
       "Нет прав на запись в папку библиотеки или в папку сервера: разрешите запись в свойствах папки и повторите "
       "попытку."},
      {"no permission, remote", writeRemoteError, sysError(EACCES, "write"), 403, "no_permission", noPermission},
      // The server answered, but not to the stored password.
      {"password, sync", writeSyncError, wrap(Error(kPasswordRefused), "push"), 502, "password_refused",
       "Сервер не принял пароль. Проверьте логин и пароль в настройках сервера."},
      {"full disk, remote", writeRemoteError, sysError(ENOSPC, "write"), 507, "disk_full", handlers::kDiskFullText},
      {"already open", writeAPIError, wrap(Error(kAlreadyOpen), "open"), 503, "no_repository", kNoRepositoryText},
      {"no server, api", writeAPIError, Error(kNoSuchServer), 404, "remote_not_found", noServer},
      {"no server, sync", writeSyncError, Error(kNoSuchServer), 404, "not_found", noServer},
      {"no server, remote", writeRemoteError, Error(kNoSuchServer), 404, "not_found", noServer},
      {"no server, attach", writeAttachError, Error(kNoSuchServer), 404, "not_found", noServer},
      {"no versions, api", writeAPIError, Error(kNoVersionsYet), 404, "not_found", "Версия не найдена."},
      {"no versions, sync", writeSyncError, Error(kNoVersionsYet), 404, "not_found",
       "На этом сервере нет версий этого пути."},
      {"no versions, remote", writeRemoteError, Error(kNoVersionsYet), 503, "no_repository", kNoRepositoryText},
      {"newer, sync", writeSyncError, Error(kNewerElsewhere), 409, "conflict",
       "Другое устройство сохранило другую версию. Выберите, что делать."},
      {"newer, remote", writeRemoteError, Error(kNewerElsewhere), 500, "internal",
       "Не удалось выполнить действие с версиями."},
      {"overlap, api", writeAPIError, Error(kFolderOverlap), 500, "internal",
       "Не удалось выполнить действие с версиями."},
      {"overlap, remote", writeRemoteError, Error(kFolderOverlap), 409, "conflict",
       "Эту папку нельзя подключить: она пересекается с папкой библиотеки."},
      {"overlap, attach", writeAttachError, Error(kFolderOverlap), 409, "conflict",
       "Эту папку нельзя подключить: она совпадает с библиотекой или лежит рядом с её хранилищем так, что "
       "подключение их перепутает."},
      {"not a store, remote", writeRemoteError, Error(kNotReadableStore), 409, "conflict",
       "Папка сейчас недоступна или в ней нет копии библиотеки версий."},
      {"not a store, attach", writeAttachError, Error(kNotReadableStore), 404, "not_found",
       "В этой папке нет копии библиотеки версий."},
      {"folder copy, api", writeAPIError, Error(kFolderCopyStale), 409, "mirror_busy",
       "Папка с копиями сейчас занята или недоступна — попробуйте ответить позже."},
      {"folder copy, sync", writeSyncError, Error(kFolderCopyStale), 500, "internal",
       "Не удалось связаться с сервером. Проверьте адрес и подключение."},
      {"too large", writeAPIError, Error(kComparisonTooLarge), 413, "too_large",
       "Сравнение слишком большое, чтобы показать его целиком."},
      {"preview token", writeAPIError, Error(kPreviewTokenRequired), 400, "preview_gone",
       "Предпросмотр устарел — откройте окно заново."},
      {"preview gone", writeAPIError, Error(kPreviewGone), 404, "preview_gone",
       "Предпросмотр устарел — откройте окно заново."},
      {"capital PREFIX", writeRemoteError, Error("the PREFIX is wrong"), 400, "conflict", "the PREFIX is wrong"},
      {"no repository yet", writeRemoteError, Error(versions::kNoRepository), 400, "conflict", "no version repository yet"},
      {"unknown, remote", writeRemoteError, Error("boom"), 500, "internal",
       "Не удалось выполнить действие с версиями."},
      {"unknown, attach", writeAttachError, Error("boom"), 500, "internal",
       "Не удалось связаться с сервером. Проверьте адрес и подключение."},
      {"bad name, attach", writeAttachError, Error(kBadServerName), 400, "git_path",
       "Имя сервера: только строчные латинские буквы, цифры, дефис и подчёркивание."},
      {"only top level", writeAPIError, Error(kOnlyTopLevel), 400, "not_root",
       "Под версии можно взять только папку книги, а не файл и не папку внутри неё."},
  };
  for (const auto& c : cases) {
    auto got = written(c.writer, c.err);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.body, (json{{"code", c.code}, {"message", c.message}})) << c.what;
  }
}

TEST(VersionsErrorWriters, AddressesLoseTheirUserPart) {
  EXPECT_EQ(handlers::withoutCredentials("fetch https://ann:s3cret@host/x.git: refused"),
            "fetch https://\u2026@host/x.git: refused");
  EXPECT_EQ(handlers::withoutCredentials("no address here"), "no address here");
  auto got = written(handlers::writeRemoteError, Error("bad address \"https://ann:s3cret@h/x\""));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body["message"].get<std::string>().find("s3cret"), std::string::npos) << got.body;
}

TEST(VersionsErrorWriters, LogLinesCarryNoPasswords) {
  CapturedLog captured;
  const Error err("push to https://ann:pa55word@127.0.0.1/x.git failed");
  for (auto writer : {handlers::writeAPIError, handlers::writeSyncError, handlers::writeRemoteError,
                      handlers::writeAttachError}) {
    auto got = written(writer, err);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body.dump().find("pa55word"), std::string::npos);
  }
  const std::string text = captured.text();
  EXPECT_NE(text.find("versions api: push to https://\u2026@127.0.0.1/x.git failed"), std::string::npos) << text;
  EXPECT_NE(text.find("sync api: "), std::string::npos) << text;
  EXPECT_NE(text.find("remotes api: "), std::string::npos) << text;
  EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
}

TEST_F(VersionsAPI, ARefusalForNoStoreIsLoggedOnce) {
  handlers::SetCurrentVersionService(nullptr);
  CapturedLog captured;
  EXPECT_EQ(call("GET", "/api/versions/status").status, 503);
  const std::string text = captured.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("versions api: the version service is closed"), std::string::npos) << text;
}

TEST_F(VersionsAPI, RoadThroughTheLocalRoutes) {
  put("Book/ch1.txt", "one\n");
  put("Book/ch2.txt", "two\n");

  EXPECT_EQ(call("GET", "/api/versions/status").body, "[]\n");
  auto watched = call("POST", "/api/versions/watch", R"({"path":"Book"})");
  ASSERT_EQ(watched.status, 200) << watched.body;
  EXPECT_TRUE(parsed(watched)["ref"].get<std::string>().starts_with("refs/heads/quorvel/")) << watched.body;
  EXPECT_EQ(parsed(call("GET", "/api/versions/watch")).size(), 1u);

  const std::string v1 = save("Book", "first");
  ASSERT_EQ(v1.size(), 40u);
  auto again = call("POST", "/api/versions", R"({"path":"Book","title":"again"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            R"({"code":"no_changes","message":"Новых изменений нет: эта версия уже сохранена.","result":{"watched":true,"versions":null}})"
            "\n");

  put("Book/ch1.txt", "one changed\n");
  auto status = parsed(call("GET", "/api/versions/status"));
  ASSERT_EQ(status.size(), 1u) << status;
  auto diff = call("GET", "/api/versions/diff?path=Book&from=" + v1 + "&to=disk");
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(parsed(diff)["filesChanged"], 1) << diff.body;
  auto fileDiff = call("GET", "/api/versions/file/diff?file=Book/ch1.txt&fromSource=Book&fromHash=" + v1 +
                                  "&toSource=disk");
  EXPECT_EQ(fileDiff.status, 200) << fileDiff.body;

  const std::string v2 = save("Book", "second");
  ASSERT_EQ(v2.size(), 40u);
  auto list = parsed(call("GET", "/api/versions?path=Book&perPage=50&page=0"));
  EXPECT_EQ(list, parsed(call("GET", "/api/versions?path=Book&perPage=50&page=1")));
  EXPECT_EQ(list, parsed(call("GET", "/api/versions?path=Book&perPage=50&page=-3")));
  ASSERT_GE(list.size(), 2u);
  auto all = parsed(call("GET", "/api/versions/all?localOnly=1"));
  EXPECT_EQ(all["total"], all["versions"].size());
  EXPECT_GE(all["total"].get<int>(), 2);

  // One file back to the first version, then the whole book.
  auto fileBack = call("POST", "/api/versions/file/restore",
                       json{{"path", "Book"}, {"file", "Book/ch1.txt"}, {"hash", v1}}.dump());
  ASSERT_EQ(fileBack.status, 200) << fileBack.body;
  EXPECT_EQ(readText(lib_ / "Book/ch1.txt"), "one\n");
  put("Book/ch2.txt", "two changed\n");
  auto discard = call("POST", "/api/versions/discard", R"({"path":"Book"})");
  ASSERT_EQ(discard.status, 200) << discard.body;
  EXPECT_EQ(readText(lib_ / "Book/ch2.txt"), "two\n");
  auto back = call("POST", "/api/versions/restore", json{{"path", "Book"}, {"hash", v2}}.dump());
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(readText(lib_ / "Book/ch1.txt"), "one changed\n");

  // The file's timeline, all rows and only the changed ones.
  auto rows = parsed(call("GET", "/api/versions/file?file=Book/ch1.txt&onlyChanged=yes"));
  auto changed = parsed(call("GET", "/api/versions/file?file=Book/ch1.txt&onlyChanged=1"));
  EXPECT_GE(rows["total"].get<int>(), changed["total"].get<int>());
  EXPECT_GE(changed["total"].get<int>(), 2) << changed;
  EXPECT_EQ(parsed(call("GET", "/api/versions/file?file=Elsewhere/none.txt")),
            (json{{"rows", json::array()}, {"truncated", false}, {"total", 0}}));

  // Deleting: the newest version or an unknown hash cannot go; a pinned one can.
  auto newest = parsed(call("GET", "/api/versions?path=Book"))[0]["hash"].get<std::string>();
  for (const std::string& hash : {newest, std::string(40, 'a')})
    expectRecord(call("POST", "/api/versions/delete", json{{"path", "Book"}, {"hash", hash}}.dump()), 409,
                 "not_deletable", "Эту версию удалить нельзя: она последняя или уже не здесь.", hash);
  EXPECT_EQ(call("POST", "/api/versions/pin", json{{"hash", v1}, {"pinned", true}}.dump()).body,
            "{\"pinned\":true}\n");
  auto pruneKept = call("POST", "/api/versions/prune",
                        json{{"path", "Book"},
                             {"policy", {{"mode", "hashes"}, {"hashes", {v1}}, {"serverBackup", true}}},
                             {"remotes", {"a"}}}
                            .dump());
  ASSERT_EQ(pruneKept.status, 200) << pruneKept.body;
  EXPECT_TRUE(parsed(pruneKept)["removed"].empty()) << "a pinned version stays";
  auto deleted = call("POST", "/api/versions/delete", json{{"path", "Book"}, {"hash", v1}}.dump());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_EQ(parsed(deleted)["removed"].size(), 1u);

  // Pruning to the newest version leaves a backup that can be browsed and
  // reclaimed.
  auto preview = call("POST", "/api/versions/prune/preview",
                      json{{"path", "Book"}, {"policy", {{"mode", "keep"}, {"keep", 1}}}}.dump());
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto pruned = call("POST", "/api/versions/prune",
                     json{{"path", "Book"}, {"policy", {{"mode", "keep"}, {"keep", 1}}}}.dump());
  ASSERT_EQ(pruned.status, 200) << pruned.body;
  EXPECT_EQ(parsed(pruned)["removed"], parsed(preview)["removed"]);
  auto backups = parsed(call("GET", "/api/versions/backups?path=Book"));
  ASSERT_FALSE(backups.empty()) << backups;
  const std::string ref = backups[0]["ref"];
  expectRecord(call("GET", "/api/versions/backup?path=Book"), 404, "not_found", "Версия не найдена.", "no ref");
  auto inBackup = parsed(call("GET", "/api/versions/backup?path=Book&ref=" + escapePath(ref)));
  ASSERT_FALSE(inBackup.empty()) << inBackup;
  auto reclaim = call("POST", "/api/versions/reclaim", json{{"path", "Book"}, {"backups", {ref}}}.dump());
  ASSERT_EQ(reclaim.status, 200) << reclaim.body;
  auto left = parsed(call("GET", "/api/versions/backups?path=Book"));
  for (const auto& b : left) EXPECT_NE(b["ref"], ref) << reclaim.body;

  // Renaming the watched book through the file API carries its history.
  const auto before = parsed(call("GET", "/api/versions?path=Book"));
  auto renamed = call("POST", "/api/files/rename?path=Book&newName=Novel");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  auto watchedNow = parsed(call("GET", "/api/versions/watch"));
  ASSERT_EQ(watchedNow.size(), 1u);
  EXPECT_EQ(watchedNow[0]["path"], "Novel");
  auto after = parsed(call("GET", "/api/versions?path=Novel"));
  ASSERT_EQ(after.size(), before.size()) << after;
  EXPECT_EQ(after[0]["title"], before[0]["title"]);
  EXPECT_EQ(call("GET", "/api/versions/status").body, "[]\n");
}

// Reclaiming space leaves one pack: the one its repack wrote. Every older
// pack goes whatever wrote it and however young it is (the first version's
// own pack among them), so the store never grows and the answer's numbers
// are what the folder shows.
TEST_F(VersionsAPI, ReclaimLeavesOnlyItsOwnPackAndSaysWhatItFreed) {
  const fs::path packs = lib_ / ".git/objects/pack";
  auto packNames = [&] {
    std::set<std::string> out;
    if (fs::exists(packs))
      for (const auto& e : fs::directory_iterator(packs))
        if (e.path().extension() == ".pack") out.insert(e.path().filename().string());
    return out;
  };
  auto storeBytes = [&] {
    int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(lib_ / ".git/objects"))
      if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
    return n;
  };
  // Enough files that the first version's objects go into a pack.
  auto chapter = [](int i, int round) {
    std::string text;
    for (int line = 0; line < 40; ++line)
      text += "Глава " + std::to_string(i) + ", строка " + std::to_string(line * 7919 % 1013) + ", правка " +
              std::to_string(round) + "\n";
    return text;
  };
  for (int i = 0; i < 400; ++i) put("Book/ch" + std::to_string(i) + ".txt", chapter(i, 0));
  ASSERT_EQ(call("POST", "/api/versions/watch", R"({"path":"Book"})").status, 200);
  ASSERT_EQ(save("Book", "first").size(), 40u);
  const std::set<std::string> first = packNames();
  ASSERT_FALSE(first.empty()) << "the first version is expected to write a pack";

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int v = 0; v < 3; ++v) {
      for (int i = v * 50; i < v * 50 + 50; ++i) put("Book/ch" + std::to_string(i) + ".txt", chapter(i, round * 10 + v));
      ASSERT_EQ(save("Book", "more " + std::to_string(v)).size(), 40u);
    }
    auto pruned = call("POST", "/api/versions/prune", json{{"path", "Book"}, {"policy", {{"mode", "keep"}, {"keep", 1}}}}.dump());
    ASSERT_EQ(pruned.status, 200) << pruned.body;
    std::vector<std::string> chosen;
    for (const auto& b : parsed(call("GET", "/api/versions/backups?path=Book"))) chosen.push_back(b["ref"]);
    ASSERT_FALSE(chosen.empty());
    const std::set<std::string> older = packNames();
    const int64_t before = storeBytes();

    auto reclaim = call("POST", "/api/versions/reclaim", json{{"path", "Book"}, {"backups", chosen}}.dump());
    ASSERT_EQ(reclaim.status, 200) << reclaim.body;
    const int64_t after = storeBytes();
    auto got = parsed(reclaim);
    EXPECT_EQ(got["beforeBytes"], before) << reclaim.body;
    EXPECT_EQ(got["afterBytes"], after) << reclaim.body;
    EXPECT_EQ(got["freedBytes"], before - after) << reclaim.body;
    EXPECT_GT(got["freedBytes"].get<int64_t>(), 0) << reclaim.body;
    EXPECT_LE(after, before);
    const std::set<std::string> left = packNames();
    EXPECT_EQ(left.size(), 1u) << "the reclaim's own pack alone";
    for (const auto& p : older) EXPECT_FALSE(left.contains(p)) << p << " outlived the reclaim";
    for (const auto& p : first) EXPECT_FALSE(left.contains(p)) << "the first version's " << p;
    EXPECT_EQ(parsed(call("GET", "/api/versions?path=Book")).size(), 1u);
    EXPECT_EQ(gitFsckProblems(lib_ / ".git"), "");
  }
  EXPECT_EQ(readText(lib_ / "Book/ch0.txt"), chapter(0, 20));
}

TEST_F(VersionsAPI, LocalRouteEdges) {
  put("Book/a.txt", "a");
  put("Loose/b.txt", "b");
  put("Book/inner/c.txt", "c");
  ASSERT_EQ(call("POST", "/api/versions/watch", R"({"path":"Book"})").status, 200);
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"estimate of an unwatched folder", "GET", "/api/versions/estimate?path=Loose", "", 404, "not_watched"},
      {"estimate without a path", "GET", "/api/versions/estimate", "", 404, "not_watched"},
      {"watch a nested folder", "POST", "/api/versions/watch", R"({"path":"Book/inner"})", 400, "not_root"},
      {"watch the store", "POST", "/api/versions/watch", R"({"path":".git"})", 400, "git_path"},
      {"watch outside the library", "POST", "/api/versions/watch", R"({"path":"../outside"})", 400, "bad_path"},
      {"unwatch a blank path", "DELETE", "/api/versions/watch?path=%20", "", 404, "not_watched"},
      {"restore outside the library", "POST", "/api/versions/file/restore",
       R"({"path":"Book","file":"../../etc/passwd","hash":""})", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    if (c.status) {
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
      EXPECT_EQ(parsed(r)["code"], c.code) << c.what;
    } else {
      EXPECT_GE(r.status, 400) << c.what << ": " << r.body;
    }
  }
  EXPECT_FALSE(exists(fs::path(lib_.path()).parent_path() / "outside"));
  auto est = call("GET", "/api/versions/estimate?path=Book");
  ASSERT_EQ(est.status, 200) << est.body;
  EXPECT_EQ(parsed(est)["bytes"], 2);

  // Exclusions come back as sent; no list is null.
  auto rules = call("PUT", "/api/versions/exclusions", R"({"path":"Book","mediaImages":true})");
  ASSERT_EQ(rules.status, 200) << rules.body;
  EXPECT_EQ(rules.body, "{\"exclude\":null,\"mediaImages\":true,\"mediaVideo\":false}\n");
  EXPECT_EQ(parsed(call("GET", "/api/versions/exclusions?path=Book"))["mediaImages"], true);

  // Marks: set, listed, then gone.
  EXPECT_EQ(call("POST", "/api/versions/marks", R"({"path":"Loose","on":true})").status, 204);
  EXPECT_EQ(parsed(call("GET", "/api/versions/marks"))[0]["path"], "Loose");
  EXPECT_EQ(call("POST", "/api/versions/marks", R"({"path":"Loose","on":false})").status, 204);
  EXPECT_EQ(call("GET", "/api/versions/marks").body, "[]\n");

  EXPECT_EQ(parsed(call("GET", "/api/versions/pending")), (json{{"count", 0}, {"capped", false}}));
  EXPECT_EQ(call("DELETE", "/api/versions/watch?path=Book").status, 204);
  EXPECT_EQ(call("GET", "/api/versions/watch").body, "[]\n");
}

TEST_F(VersionsAPI, AutosaveSettingsAndNotes) {
  auto saved = call("POST", "/api/versions/autosave",
                    json{{"enabled", true}, {"intervalMinutes", 5}, {"thresholdKB", -3},
                         {"books", {"A", "A", ""}}, {"autoPush", false}, {"pushServers", json::array()}}
                        .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(parsed(saved), (json{{"enabled", true}, {"intervalMinutes", 10}, {"thresholdKB", 0},
                                 {"books", {"A"}}, {"autoPush", false}, {"pushServers", json::array()}}));
  EXPECT_EQ(parsed(call("GET", "/api/versions/autosave")), parsed(saved));
  svc_->appendNote("save_failed", "A", "", "не сохранено");
  auto notes = parsed(call("GET", "/api/versions/autosave/notes"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["message"], "не сохранено");
  EXPECT_EQ(call("GET", "/api/versions/autosave/notes").body, "[]\n");
}

TEST_F(VersionsAPI, AutosaveRefusesAForeignStore) {
  handlers::SetCurrentVersionService(nullptr);
  (void)svc_->Close();
  svc_.reset();
  fs::create_directories(lib_ / ".git");
  writeText(lib_ / ".git/HEAD", "ref: refs/heads/master\n");
  auto svc = versions::Service::Open(lib_.path());
  ASSERT_TRUE(svc) << svc.error().message();
  svc_ = *svc;
  handlers::SetCurrentVersionService(svc_);
  for (const std::string path : {"/api/versions/autosave", "/api/versions/autosave/notes"})
    expectRecord(call("GET", path), 409, "foreign_version", "Хранилище версий создано другой программой.", path);
}

// A version this device saves between the planning of a prune and its
// start moves the book's branch: the prune stops, and says that a version
// was just saved and that trying again works, not that another device
// holds a newer one (fetching would not help).
versions::Service* gRacingSvc = nullptr;
std::string gRacingFile;
bool gRaced = false;
void saveWhilePruneIsPlanned(std::string_view step) {
  if (step != "prune-planned" || gRaced) return;
  gRaced = true;
  writeText(gRacingFile, "saved meanwhile\n");
  auto [result, st] = gRacingSvc->CreateVersion("Book", "meanwhile", Context::background());
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(VersionsAPI, APruneRacingThisDevicesVersionSaysToTryAgain) {
  put("Book/a.txt", "one\n");
  save("Book", "one");
  put("Book/a.txt", "two\n");
  save("Book", "two");
  put("Book/a.txt", "three\n");
  save("Book", "three");
  const std::string prune = json{{"path", "Book"}, {"policy", {{"mode", "keep"}, {"keep", 1}}}}.dump();

  gRacingSvc = svc_.get();
  gRacingFile = lib_ / "Book/a.txt";
  gRaced = false;
  versions::setCrashHook(saveWhilePruneIsPlanned);
  auto raced = call("POST", "/api/versions/prune", prune);
  versions::setCrashHook(nullptr);
  ASSERT_TRUE(gRaced);
  expectRecord(raced, 409, "conflict",
               "Пока готовилось удаление, в книге сохранилась новая версия: повторите удаление.", "raced");
  EXPECT_EQ(parsed(call("GET", "/api/versions?path=Book")).size(), 4u) << "nothing was removed";

  auto again = call("POST", "/api/versions/prune", prune);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(parsed(again)["removed"].size(), 3u) << again.body;
  auto left = parsed(call("GET", "/api/versions?path=Book"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["title"], "meanwhile");
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

// The name of what `rev` names in the store at `gitDir`, read with git.
std::string objectNameAt(const std::string& gitDir, const std::string& rev) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/git", "--git-dir=" + gitDir, "rev-parse", rev};
  auto r = runProcess(spec);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// Removes the loose file of an object, as a damaged disk or an old fault
// would have lost it.
void loseLooseObject(const fs::path& gitDir, const std::string& hash) {
  ASSERT_TRUE(fs::remove(gitDir / "objects" / hash.substr(0, 2) / hash.substr(2))) << hash << " is not loose";
}

// A reclaim first checks that the store holds everything the refs it keeps
// reach: a store that lacks some of it is named, and no backup goes. What
// only the chosen backups lacked is no obstacle: it goes with them.
TEST_F(VersionsAPI, AReclaimInADamagedStoreSaysSoAndKeepsTheBackups) {
  const fs::path gitDir = lib_ / ".git";
  auto saveText = [&](const std::string& text) {
    put("Book/a.txt", text);
    return save("Book", text);
  };
  auto pruneToNewest = [&] {
    auto pruned = call("POST", "/api/versions/prune",
                       json{{"path", "Book"}, {"policy", {{"mode", "keep"}, {"keep", 1}}}}.dump());
    EXPECT_EQ(pruned.status, 200) << pruned.body;
    return parsed(pruned)["backupRef"].get<std::string>();
  };
  auto backupRefs = [&] {
    std::set<std::string> out;
    for (const auto& b : parsed(call("GET", "/api/versions/backups?path=Book"))) out.insert(b["ref"]);
    return out;
  };
  put("Book/a.txt", "one");
  ASSERT_EQ(call("POST", "/api/versions/watch", R"({"path":"Book"})").status, 200);
  const std::string first = save("Book", "one");
  saveText("two");

  // Only the chosen backup lacks the first version's file.
  const std::string lostInBackup = objectNameAt(gitDir, first + ":a.txt");
  const std::string onlyBackup = pruneToNewest();
  loseLooseObject(gitDir, lostInBackup);
  auto reclaim = call("POST", "/api/versions/reclaim", json{{"path", "Book"}, {"backups", {onlyBackup}}}.dump());
  EXPECT_EQ(reclaim.status, 200) << reclaim.body;
  EXPECT_FALSE(backupRefs().contains(onlyBackup));

  // The current version lacks its file.
  saveText("three");
  const std::string current = saveText("four");
  const std::string chosen = pruneToNewest();
  loseLooseObject(gitDir, objectNameAt(gitDir, current + ":a.txt"));
  reclaim = call("POST", "/api/versions/reclaim", json{{"path", "Book"}, {"backups", {chosen}}}.dump());
  expectRecord(reclaim, 500, "store_damaged", std::string(handlers::messageOf("store_damaged")), "a damaged store");
  EXPECT_TRUE(backupRefs().contains(chosen)) << "the chosen backup was deleted";
}

}  // namespace
}  // namespace quorvel::testing
