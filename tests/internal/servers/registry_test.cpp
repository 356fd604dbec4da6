#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/versions/sync/folderstore.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/sync/syncstate.h"
#include "tests/internal/servers/servers_fixture.h"

namespace quorvel::versions {
namespace {

using testing::ServersFixture;
using testing::TempLibrary;

TEST(RemoteChecks, Names) {
  struct Case {
    std::string name;
    const char* words;  // nullptr: accepted
  } cases[] = {
      {"origin", nullptr},          {"com10", nullptr},      {"nul-x", nullptr},
      {"a_b-9", nullptr},           {std::string(64, 'a'), nullptr},
      {"con", "reserved"},          {"lpt9", "reserved"},    {"Abc", "lowercase"},
      {"a.b", "lowercase"},         {"a b", "lowercase"},    {std::string(65, 'a'), "lowercase"},
      {"", "lowercase"},            {"-a", "hyphen"},        {"a-", "hyphen"},
  };
  for (const auto& c : cases) {
    auto st = validateRemoteName(c.name);
    if (!c.words) {
      EXPECT_TRUE(st) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.words), std::string::npos) << st.error().message();
    if (std::string(c.words) != "reserved")
      EXPECT_NE(st.error().message().find("server name"), std::string::npos) << st.error().message();
  }
}

TEST(RemoteChecks, Prefixes) {
  struct Case {
    const char* prefix;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"quorvel/", nullptr},
      {"team-1/books_a/", nullptr},
      {"quorvel", "the prefix must end with a slash: \"quorvel\""},
      {"/quorvel/", "the prefix must not have an empty component: \"/quorvel/\""},
      {"a//b/", "the prefix must not have an empty component: \"a//b/\""},
      {"team/Books/", "the prefix component \"Books\" is not allowed"},
      {"a.b/", "the prefix component \"a.b\" is not allowed"},
  };
  for (const auto& c : cases) {
    auto st = validateRemotePrefix(c.prefix);
    if (!c.message) {
      EXPECT_TRUE(st) << c.prefix;
      continue;
    }
    ASSERT_FALSE(st) << c.prefix;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(RemoteChecks, Addresses) {
  struct Case {
    const char* address;
    const ErrorKind* kind;  // nullptr with an empty message: accepted
    const char* message;
  } cases[] = {
      {"  https://example.org/books.git  ", nullptr, ""},
      {"https://example.org/a@b/books.git", nullptr, ""},
      {"host.example:books.git", nullptr, ""},
      {"./shelf/a@b", nullptr, ""},
      {"", nullptr, "the address must not be empty"},
      {"   ", nullptr, "the address must not be empty"},
      {"FILE:///srv/books", &kFileAddress,
       "a folder is given as a plain path, not as a file:// address: \"FILE:///srv/books\""},
      {"https://bob:pw@example.org/books.git", &kAddressHasPassword,
       "the address must not contain a password: \"https://\u2026@example.org/books.git\""},
      {"ssh://git@example.org/books.git", &kAddressHasPassword,
       "the address must not contain a password: \"ssh://\u2026@example.org/books.git\""},
      {"git@example.org:books.git", &kAddressHasPassword,
       "the address must not contain a password: \"\u2026@example.org:books.git\""},
  };
  for (const auto& c : cases) {
    auto st = validateRemoteURL(c.address);
    if (!c.kind && std::string(c.message).empty()) {
      EXPECT_TRUE(st) << c.address;
      continue;
    }
    ASSERT_FALSE(st) << c.address;
    EXPECT_EQ(st.error().message(), c.message);
    if (c.kind) {
      EXPECT_TRUE(is(st.error(), *c.kind)) << c.address;
    }
    EXPECT_EQ(st.error().message().find("pw@"), std::string::npos);
  }
}

TEST(RemoteChecks, FolderPaths) {
  for (const char* p : {"/srv/books", "./books", "../books", "~/books", ".hidden"}) EXPECT_TRUE(isLocalPath(p)) << p;
  for (const char* p : {"books", "host:books.git", "https://example.org/b", "ssh://h/b"})
    EXPECT_FALSE(isLocalPath(p)) << p;
}

TEST(RemoteChecks, TransportMessages) {
  struct Case {
    const char* failure;
    const char* reason;
  } cases[] = {
      {"authentication failed: x answered 401", "Сервер не принял пароль. Проверьте логин и пароль в настройках сервера."},
      {"unexpected http status 403", "Сервер не принял пароль. Проверьте логин и пароль в настройках сервера."},
      {"no such host: example.invalid", "Сервер недоступен. Проверьте адрес и подключение к сети."},
      {"Connection refused", "Сервер недоступен. Проверьте адрес и подключение к сети."},
      {"repository not found", "Хранилище не найдено. Проверьте адрес."},
      {"something else", "Не удалось связаться с сервером."},
  };
  for (const auto& c : cases) EXPECT_EQ(transportMessage(Error(c.failure)), c.reason) << c.failure;
}

using Registry = ServersFixture;

TEST_F(Registry, CreateUpdateKeepsPasswordOutOfTheConfiguration) {
  auto made = save(false, " origin ", "  https://example.org/books.git ", "pa55word", "alice", "team/");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "origin");
  EXPECT_EQ(made->url, "https://example.org/books.git");
  EXPECT_EQ(made->username, "alice");
  EXPECT_EQ(made->prefix, "team/");
  EXPECT_TRUE(made->hasSecret);
  EXPECT_EQ(stored("origin"), "pa55word");
  EXPECT_EQ(keyring->labelOf(kSecretService, "origin"), "quorvel-editor-versions:origin");
  EXPECT_EQ(config().find("pa55word"), std::string::npos);
  EXPECT_EQ(testing::git(lib.git(), "config --get remote.origin.url"), "https://example.org/books.git");
  EXPECT_EQ(testing::git(lib.git(), "config --get remote.origin.fetch"), "+refs/heads/*:refs/remotes/origin/*");
  EXPECT_EQ(testing::git(lib.git(), "config --get-regexp '^quorvel\\.'"),
            "quorvel.origin.username alice\nquorvel.origin.prefix team/");
  EXPECT_EQ(dumpJSON(remoteInfoToJSON(*made)),
            R"({"name":"origin","url":"https://example.org/books.git","username":"alice","prefix":"team/","hasSecret":true})");

  // An update without a password keeps it (same address); an empty user
  // name and prefix drop the stored ones.
  auto upd = save(true, "origin", "https://example.org/books.git");
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_TRUE(upd->hasSecret);
  EXPECT_EQ(upd->username, "");
  EXPECT_EQ(upd->prefix, "quorvel/");
  EXPECT_EQ(testing::git(lib.git(), "config --get-regexp '^quorvel\\.'"), "quorvel.origin.prefix quorvel/");

  // Another path on the same host, scheme and port keeps the password.
  upd = save(true, "origin", "https://EXAMPLE.org:443/other.git");
  ASSERT_TRUE(upd);
  EXPECT_TRUE(upd->hasSecret);

  auto missing = save(true, "nobody", "https://example.org/x.git");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNoSuchServer));
  EXPECT_EQ(missing.error().message(), "no such server: \"nobody\"");
}

TEST_F(Registry, PasswordStaysWithItsAddress) {
  struct Case {
    const char* what;
    bool update;
    const char* newURL;
  } cases[] = {
      {"another host", true, "https://elsewhere.org/books.git"},
      {"another port", true, "https://example.org:8443/books.git"},
      {"another scheme", true, "http://127.0.0.1/books.git"},
      {"a create replacing the server", false, "https://example.org/books.git"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save(false, "origin", "https://example.org/books.git", "pw1"));
    ASSERT_EQ(stored("origin"), "pw1");
    auto r = save(c.update, "origin", c.newURL);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_FALSE(r->hasSecret) << c.what;
    EXPECT_EQ(stored("origin"), "<none>") << c.what;
    // A new password given with the change is kept.
    r = save(c.update, "origin", c.newURL, "pw2");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(stored("origin"), "pw2") << c.what;
  }
}

TEST_F(Registry, PasswordsGoOnlyWhereTheyAreSafe) {
  struct Case {
    const char* url;
    const ErrorKind* refused;  // nullptr: accepted
  } cases[] = {
      {"https://example.org/b.git", nullptr},
      {"http://127.0.0.1:8080/b.git", nullptr},
      {"http://localhost/b.git", nullptr},
      {"http://[::1]:81/b.git", nullptr},
      {"http://example.org/b.git", &kInsecurePassword},
      {"http://10.0.0.1/b.git", &kInsecurePassword},
      {"git://example.org/b.git", &kInsecurePassword},
      {"ssh://example.org/srv/b.git", &kSSHNoPassword},
      {"example.org:b.git", &kSSHNoPassword},
  };
  for (const auto& c : cases) {
    auto r = save(false, "s", c.url, "secret-word");
    if (!c.refused) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_TRUE(r->hasSecret);
      ASSERT_TRUE(svc->DeleteRemote("s"));
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(is(r.error(), *c.refused)) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret-word"), std::string::npos);
    EXPECT_EQ(stored("s"), "<none>");
  }
  // Nothing of the refused ones reached the configuration.
  EXPECT_EQ(testing::git(lib.git(), "config --get-regexp '^remote\\.'"), "");
  // Without a password every one of them is a fine server.
  ASSERT_TRUE(save(false, "plain", "http://example.org/b.git"));
  ASSERT_TRUE(save(false, "keys", "ssh://example.org/srv/b.git"));
}

TEST_F(Registry, FolderServers) {
  TempLibrary shelf;  // outside the library
  std::string folder = shelf.root() + "/server";
  std::filesystem::create_directories(folder);

  auto refused = save(false, "shelf", folder, "pw");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kFolderNoPassword));
  EXPECT_FALSE(shelf.exists("server/.git"));  // refused before anything was written
  EXPECT_FALSE(lib.exists(".git"));

  auto made = save(false, "shelf", folder);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->local);
  EXPECT_TRUE(made->managed);
  EXPECT_TRUE(svc->remoteIsManaged("shelf"));
  EXPECT_EQ(testing::git(lib.git(), "config --get-regexp '^quorvel\\.'"),
            "quorvel.shelf.prefix quorvel/\nquorvel.shelf.local true\nquorvel.shelf.mirror true");
  EXPECT_EQ(shelf.read("server/.git/quorvel-server.json"), std::string(kServerMarkerContent));

  auto inside = save(false, "inner", lib.path("books"));
  ASSERT_FALSE(inside);
  EXPECT_TRUE(is(inside.error(), kFolderOverlap)) << inside.error().message();
}

TEST_F(Registry, DeleteLeavesNoTraceButSyncRecordsAndTrackingRefs) {
  ASSERT_TRUE(save(false, "gone", "https://example.org/b.git"));
  ASSERT_TRUE(save(false, "kept", "https://example.org/c.git", "pw"));
  ASSERT_TRUE(svc->SetAutosaveSettings(true, 30, 20, {"Book"}, true, {"gone", "kept"}));
  auto hash = *Hash::fromHex(std::string(40, 'a'));
  RewriteIntentStore intents = loadRewriteIntents(svc->storeDir());
  for (const char* server : {"gone", "kept"})
    intents.put(*newRewriteIntent("Book", "refs/heads/quorvel/book-1", server, hash, hash));
  ASSERT_TRUE(intents.save());
  SyncStore sync;
  sync.file = svc->storeDir() + "/" + std::string(kSyncFileName);
  sync.set("Book", "refs/heads/quorvel/book-1", "gone", std::string(40, 'a'), "up_to_date",
           std::chrono::system_clock::now());
  ASSERT_TRUE(sync.save());
  std::string main = testing::git(lib.git(), "rev-parse refs/heads/main");
  testing::git(lib.git(), "update-ref refs/remotes/gone/quorvel/book-1 " + main);
  // A save recreates the remote without touching its tracking refs.
  ASSERT_TRUE(save(true, "gone", "https://example.org/b.git"));
  EXPECT_EQ(testing::git(lib.git(), "rev-parse refs/remotes/gone/quorvel/book-1"), main);

  ASSERT_TRUE(svc->DeleteRemote(" gone "));
  auto again = svc->DeleteRemote("gone");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), kNoSuchServer));
  EXPECT_EQ(config().find("\"gone\""), std::string::npos) << config();
  EXPECT_EQ(svc->GetAutosaveSettings().pushServers, std::vector<std::string>{"kept"});
  auto left = loadRewriteIntents(svc->storeDir());
  ASSERT_EQ(left.intents.size(), 1u);
  EXPECT_EQ(left.intents[0].Remote, "kept");
  EXPECT_NE(lib.read(".git/" + std::string(kSyncFileName)).find("\"gone\""), std::string::npos);
  EXPECT_EQ(testing::git(lib.git(), "rev-parse refs/remotes/gone/quorvel/book-1"), main);

  ASSERT_TRUE(svc->DeleteRemote("kept"));
  EXPECT_EQ(stored("kept"), "<none>");
  // The last server leaves no empty sections behind.
  EXPECT_EQ(config().find("[quorvel"), std::string::npos) << config();
  EXPECT_EQ(config().find("[remote"), std::string::npos) << config();
  auto list = svc->ListRemotes();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(Registry, ListingIsSortedAndEmptyWithoutAStore) {
  auto none = svc->ListRemotes();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const char* n : {"zeta", "alpha", "mid"}) ASSERT_TRUE(save(false, n, std::string("https://example.org/") + n));
  // An address with credentials written into the configuration by other
  // means is never shown with them.
  testing::git(lib.git(), "config remote.mid.url https://bob:hunter2@example.org/m.git");
  auto list = svc->ListRemotes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].url, "https://\u2026@example.org/m.git");
  auto test = svc->TestRemote(Context::background(), "mid");
  ASSERT_TRUE(test);
  EXPECT_FALSE(test->reachable);
  EXPECT_EQ(dumpJSON(testResultToJSON(*test)).find("hunter2"), std::string::npos);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[2].name, "zeta");
  auto pw = svc->RemoteSecret("alpha");
  ASSERT_FALSE(pw);
  EXPECT_TRUE(is(pw.error(), kSecretNotFound));
}

}  // namespace
}  // namespace quorvel::versions
