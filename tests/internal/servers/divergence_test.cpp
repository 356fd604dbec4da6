// Divergence preview and resolution against a real HTTP git server on
// 127.0.0.1. Another machine is played by the git command writing straight
// into the server's store: it adds a version of the book on top of what the
// library pushed, so the two sides part for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/versions/store/branch.h"
#include "internal/versions/sync/catalogue.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/sync/divergence.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/sync/transport.h"
#include "tests/internal/servers/live_servers_fixture.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::GitServers;
using testing::LiveServersFixture;
using testing::TempLibrary;

// What the test does when the resolution reaches a named step.
std::function<void(std::string_view)> stepAction;
void onStep(std::string_view step) {
  if (stepAction) stepAction(step);
}

class Divergence : public LiveServersFixture {
 protected:
  void SetUp() override {
    LiveServersFixture::SetUp();
    if (IsSkipped()) return;
    static int serial = 0;
    std::string repo = "diverge-" + std::to_string(++serial) + ".git";
    servers_->makeRepo(repo);
    bare = servers_->repos() + "/" + repo;
    auto saved = save(false, "web", servers_->httpURL(repo), GitServers::kPassword, GitServers::kUser);
    ASSERT_TRUE(saved) << saved.error().message();
    branch = std::string(kBranchRefPrefix) + *refName("book");
  }
  void TearDown() override {
    stepAction = nullptr;
    setCrashHook(nullptr);
    InstallRemoteSync(nullptr);
    LiveServersFixture::TearDown();
  }

  Hash saveBook(const std::string& text) {
    lib.write("book/chapter.md", text);
    EXPECT_TRUE(svc->Watch("book"));
    auto [r, st] = svc->CreateVersion("book", text);
    EXPECT_TRUE(st) << st.error().message();
    return localHead();
  }
  Hash localHead() {
    auto h = readRef(*svc->Repository(), branch);
    return h && *h ? **h : Hash{};
  }
  std::string serverHead() { return testing::git(bare, "rev-parse --verify -q " + branch); }
  void push() {
    auto [r, st] = svc->pushPaths(Context::background(), "web", {"book"}, false);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Another machine's version on top of the server's head of `ref`: the
  // same trailers, and a tree of one file `name` holding `text` (no file at
  // all when `name` is empty).
  std::string advanceServer(const std::string& text, const std::string& name = "chapter.md") {
    return advanceServerRef(branch, text, name);
  }
  std::string advanceServerRef(const std::string& ref, const std::string& text, const std::string& name) {
    return commitOnServer(ref, name.empty() ? serverTree("") : serverTree(fileEntry(name, text)));
  }
  // Objects written straight into the server's store with the git command.
  std::string serverGit(const std::string& input, const std::string& args) {
    std::string out = testing::runCommand("printf %b " + testing::shellQuote(input) + " | git --git-dir=" +
                                          testing::shellQuote(bare) + " " + args);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string fileEntry(const std::string& name, const std::string& text) {
    return "100644 blob " + serverGit(text, "hash-object -w --stdin") + "\\t" + name + "\\n";
  }
  std::string serverTree(const std::string& entries) { return serverGit(entries, "mktree"); }
  std::string commitOnServer(const std::string& ref, const std::string& tree) {
    std::string message = testing::git(bare, "log -1 --format=%B " + ref);
    std::string commit = serverGit(message, "-c user.name=o -c user.email=o@o commit-tree " + tree + " -p " + ref);
    testing::git(bare, "update-ref " + ref + " " + commit);
    return commit;
  }
  // The library and the server parted: both added a version on top of the
  // pushed one. Gives the token of the two heads.
  std::string parted() {
    saveBook("one");
    push();
    std::string theirs = advanceServer("there");
    Hash mine = saveBook("here");
    return divergenceToken(mine, *Hash::fromHex(theirs));
  }
  // The heads the book's backup refs keep, sorted, one a line.
  std::string backups(const std::string& gitDir) {
    return testing::git(gitDir, "for-each-ref --sort=objectname --format='%(objectname)' refs/quorvel/backup/" +
                                    *refName("book") + "/");
  }
  static std::string sorted(std::vector<std::string> heads) {
    std::sort(heads.begin(), heads.end());
    std::string out;
    for (const auto& h : heads) out += (out.empty() ? "" : "\n") + h;
    return out;
  }
  // The head the server's catalogue lists for the book.
  static std::string catalogueHead(const std::string& gitDir) {
    auto j = nlohmann::json::parse(testing::git(gitDir, "show refs/heads/quorvel/index:index.json"), nullptr, false);
    if (!j.is_object() || j["paths"].size() != 1) return "catalogue: " + j.dump();
    return j["paths"][0]["head"];
  }
  Result<FetchResult> resolve(const std::string& choice, const std::string& token, const std::string& sibling = "") {
    return svc->ResolveDivergenceInto(Context::background(), "web", "book", choice, token, sibling);
  }

  std::string bare;
  std::string branch;
};


TEST(SiblingTable, KeepsTheNewestTokensAndGivesEachNameOnce) {
  // Tokens of this test's own, so that other tests' entries do not matter.
  auto tok = [](int i) { return "table-" + std::to_string(i); };
  for (int i = 0; i <= static_cast<int>(kSiblingTableLimit); ++i) rememberSiblingName(tok(i), "name " + tok(i));
  EXPECT_EQ(recallSiblingName(tok(0)), "") << "the 2001st token evicts the first";
  EXPECT_EQ(recallSiblingName(tok(1)), "name " + tok(1));
  EXPECT_EQ(recallSiblingName(tok(1)), "") << "a name is recalled once";

  // Remembering a token again changes its name but not its place: it is
  // still the oldest and goes first.
  rememberSiblingName(tok(2), "renamed");
  rememberSiblingName("table-new-a", "a");
  rememberSiblingName("table-new-b", "b");
  EXPECT_EQ(recallSiblingName(tok(2)), "");
  EXPECT_EQ(recallSiblingName(tok(3)), "name " + tok(3));
  EXPECT_EQ(recallSiblingName("table-new-a"), "a");

  // Empty tokens and names are never remembered.
  rememberSiblingName("", "x");
  rememberSiblingName("table-empty", "");
  EXPECT_EQ(recallSiblingName(""), "");
  EXPECT_EQ(recallSiblingName("table-empty"), "");
  EXPECT_EQ(divergenceToken(Hash{}, *Hash::fromHex(std::string(40, 'A'))),
            std::string(40, '0') + ":" + std::string(40, 'a'));
}

TEST_F(Divergence, PreviewShowsTheStateAndProposesASiblingOnlyForPartedBooks) {
  struct Case {
    const char* state;
    std::function<void()> arrange;
  };
  Hash pushed;
  const Case cases[] = {
      {"up_to_date", [&] { pushed = saveBook("one"), push(); }},
      {"ahead", [&] { saveBook("two"); }},
      {"behind", [&] { testing::git(lib.git(), "update-ref " + branch + " " + pushed.hex()); advanceServer("far"); }},
      {"diverged", [&] { saveBook("here"); }},
      // Another history with the library's content: a rewrite seen twice.
      {"rewritten_same_content",
       [&] {
         std::string same = serverTree(fileEntry("chapter.md", "here"));
         ASSERT_EQ(same, testing::git(lib.git(), "rev-parse " + branch + "^{tree}"));
         commitOnServer(branch, same);
       }},
      // No local branch: its head is 40 zeros.
      {"remote_only", [&] { testing::git(lib.git(), "update-ref -d " + branch); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    c.arrange();
    auto d = svc->PreviewDivergence(Context::background(), "web", "book");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Path, "book");
    EXPECT_EQ(d->State, c.state);
    std::string local = localHead().hex();
    EXPECT_EQ(d->LocalHead, local);
    EXPECT_EQ(d->RemoteHead, serverHead());
    EXPECT_EQ(d->Token, local + ":" + serverHead());
    EXPECT_FALSE(d->PendingMirror);
    const bool parted = std::string(c.state) == "diverged" || std::string(c.state) == "rewritten_same_content";
    EXPECT_EQ(d->RewrittenSameContent, std::string(c.state) == "rewritten_same_content");
    if (parted) {
      EXPECT_TRUE(d->SiblingName.starts_with("book (с сервера ")) << d->SiblingName;
      EXPECT_FALSE(lib.exists(d->SiblingName));
      EXPECT_EQ(recallSiblingName(d->Token), d->SiblingName);
      EXPECT_EQ(dumpJSON(divergenceToJSON(*d)),
                R"({"path":"book","remote":"web","state":")" + std::string(c.state) + R"(","localHead":")" + local +
                    R"(","remoteHead":")" + serverHead() + "\"" +
                    (d->RewrittenSameContent ? R"(,"rewrittenSameContent":true)" : "") + R"(,"token":")" + d->Token +
                    R"(","siblingName":")" + d->SiblingName + R"("})");
    } else {
      EXPECT_EQ(d->SiblingName, "");
      EXPECT_EQ(recallSiblingName(d->Token), "");
    }
  }
  // The preview writes no sync record of its own.
  auto rows = svc->SyncStates();
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_EQ(r.State, "up_to_date") << "the push's record stays";

  auto missing = svc->PreviewDivergence(Context::background(), "web", "notes");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNoVersionsYet)) << missing.error().message();
  EXPECT_EQ(missing.error().message(), R"(this path has no versions yet: "notes" is not on "web")");
  auto unknown = svc->PreviewDivergence(Context::background(), "nowhere", "book");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is(unknown.error(), kNoSuchServer));
}

TEST_F(Divergence, KeepBothWritesTheServerCopyBesideTheBookAndKeepsItsHead) {
  std::string token = parted();
  const Hash mine = localHead();
  const std::string theirs = serverHead();
  InstallRemoteSync(newGitRemoteSync(svc));
  auto d = svc->PreviewDivergence(Context::background(), "web", "book");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Token, token);

  auto r = resolve("keep-both", token);
  ASSERT_TRUE(r) << r.error().message();
  const std::string sibling = d->SiblingName;
  EXPECT_EQ(dumpJSON(fetchResultToJSON(*r)),
            R"({"fetched":null,"pushed":[")" + sibling + R"("],"sibling":")" + sibling + R"("})");
  EXPECT_EQ(lib.read(sibling + "/chapter.md"), "there");
  EXPECT_EQ(lib.read("book/chapter.md"), "here");
  EXPECT_EQ(localHead(), mine);
  EXPECT_EQ(serverHead(), theirs);
  EXPECT_EQ(backups(lib.git()), theirs);
  EXPECT_EQ(backups(bare), theirs) << "the backup went to the server too";
  EXPECT_FALSE(svc->WatchedKind(sibling).second) << "the sibling gets no versions";

  // Both heads stay, so the token is still good; the remembered name was
  // used up, so the second copy gets a name of its own.
  r = resolve("keep-both", token);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->Sibling, sibling);
  EXPECT_TRUE(r->Sibling.starts_with("book (с сервера ")) << r->Sibling;
  EXPECT_EQ(lib.read(r->Sibling + "/chapter.md"), "there");
}

TEST_F(Divergence, KeepBothTakesARequestedSiblingOnlyWhereNothingStands) {
  std::string token = parted();
  lib.write("taken/mine.txt", "mine");
  lib.write("note.txt", "a file");
  std::filesystem::create_directories(lib.path("empty"));
  struct Case {
    const char* requested;
    const char* written;  // empty: a fresh name built from the book's
  } cases[] = {
      {"empty", "empty"},
      {"copies/from the server", "copies/from the server"},
      {"taken", ""},
      {"note.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto r = resolve("keep-both", token, c.requested);
    ASSERT_TRUE(r) << r.error().message();
    if (*c.written)
      EXPECT_EQ(r->Sibling, c.written);
    else
      EXPECT_TRUE(r->Sibling.starts_with("book (с сервера ")) << r->Sibling;
    EXPECT_EQ(lib.read(r->Sibling + "/chapter.md"), "there");
  }
  EXPECT_EQ(lib.read("taken/mine.txt"), "mine");
  EXPECT_FALSE(lib.exists("taken/chapter.md"));
  EXPECT_EQ(lib.read("note.txt"), "a file");

  // Names the path rules refuse write nothing, not even the backup.
  const std::string before = backups(lib.git());
  for (const char* refused : {"../outside", ".git/hooks"}) {
    SCOPED_TRACE(refused);
    auto r = resolve("keep-both", token, refused);
    ASSERT_FALSE(r);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(lib.root()).parent_path() / "outside"));
  EXPECT_FALSE(lib.exists(".git/hooks/chapter.md"));
  EXPECT_EQ(backups(lib.git()), before);
}

TEST_F(Divergence, KeepBothOfAHostileTreeWritesNothing) {
  saveBook("one");
  push();
  // A server whose version names the store's own folder and a way out of
  // the sibling.
  const std::string git = "040000 tree " + serverTree(fileEntry("config", "[core]\\n\\thooksPath = /tmp\\n")) + "\\t.git\\n";
  const std::string up = "100644 blob " + serverGit("out", "hash-object -w --stdin") + "\\t..\\n";
  const std::string config = lib.read(".git/config");
  for (const std::string& bad : {git, up}) {
    SCOPED_TRACE(bad);
    commitOnServer(branch, serverTree(fileEntry("chapter.md", "there") + bad));
    auto r = resolve("keep-both", "", "copy");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("safe"), std::string::npos) << r.error().message();
    EXPECT_FALSE(lib.exists("copy"));
    EXPECT_EQ(lib.read(".git/config"), config);
    EXPECT_EQ(backups(lib.git()), "");
  }
}

TEST_F(Divergence, KeepBothOfAnEmptyFileVersionWritesNothingButKeepsTheBackup) {
  const std::string fileBranch = std::string(kBranchRefPrefix) + *refName("note.md");
  lib.write("note.md", "one");
  ASSERT_TRUE(svc->CreateVersion("note.md", "one").second);
  auto [p, st] = svc->pushPaths(Context::background(), "web", {"note.md"}, false);
  ASSERT_TRUE(st) << st.error().message();
  std::string theirs = advanceServerRef(fileBranch, "", "");
  lib.write("note.md", "two");
  ASSERT_TRUE(svc->CreateVersion("note.md", "two").second);

  auto r = svc->ResolveDivergenceInto(Context::background(), "web", "note.md", "keep-both", "", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Sibling.starts_with("note (с сервера ")) << r->Sibling;
  EXPECT_TRUE(r->Sibling.ends_with(".md")) << r->Sibling;
  EXPECT_FALSE(lib.exists(r->Sibling));
  EXPECT_EQ(lib.read("note.md"), "two");
  EXPECT_EQ(testing::git(lib.git(), "for-each-ref --format='%(objectname)' refs/quorvel/backup/" + *refName("note.md") + "/"),
            theirs);
}

TEST_F(Divergence, KeepMineReplacesTheServerBranchAfterBackupsOnBothSides) {
  std::string token = parted();
  const std::string theirs = serverHead();
  const Hash mine = localHead();
  {
    // A pruned history waiting for this server: keeping mine carries it.
    std::lock_guard w(svc->writeMutex());
    ASSERT_TRUE(svc->recordRewriteIntent("book", *Hash::fromHex(theirs), mine));
  }
  ASSERT_FALSE(loadRewriteIntents(lib.git()).intents.empty());
  auto d = svc->PreviewDivergence(Context::background(), "web", "book");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->PendingMirror);
  EXPECT_NE(dumpJSON(divergenceToJSON(*d)).find(R"("pendingMirror":true,"token")"), std::string::npos);
  InstallRemoteSync(newGitRemoteSync(svc));

  auto r = resolve("keep-mine", token);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dumpJSON(fetchResultToJSON(*r)), R"({"fetched":null,"pushed":["book"]})");
  EXPECT_EQ(serverHead(), mine.hex());
  EXPECT_EQ(localHead(), mine);
  EXPECT_EQ(backups(lib.git()), sorted({mine.hex(), theirs}));
  EXPECT_EQ(backups(bare), theirs) << "the server keeps the head it lost as a backup";
  EXPECT_TRUE(loadRewriteIntents(lib.git()).intents.empty());
  EXPECT_EQ(testing::git(lib.git(), "for-each-ref refs/quorvel/pending-push/"), "");
  // The catalogue another device reads lists the head the server now holds.
  EXPECT_EQ(catalogueHead(bare), mine.hex());
  auto read = svc->fetchIndex(Context::background(), "web");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->first.paths.size(), 1u);
  EXPECT_EQ(read->first.paths[0].head, mine.hex());
}

// A folder server: the readable copy and the catalogue follow the branch
// keep mine forced, as a push would leave them.
TEST_F(Divergence, KeepMineOnAFolderServerLeavesItsCopyAndCatalogueAsAPushWould) {
  TempLibrary shelf;
  ASSERT_TRUE(save(false, "shelf", shelf.root()));
  bare = shelf.git();
  saveBook("правка 0");
  auto [first, st] = svc->pushPaths(Context::background(), "shelf", {"book"}, false);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(shelf.read("book/chapter.md"), "правка 0");
  // Another device's version on the folder server.
  const std::string theirs = advanceServer("правка A");
  const Hash mine = saveBook("правка B");
  InstallRemoteSync(newGitRemoteSync(svc));

  auto r = svc->ResolveDivergenceInto(Context::background(), "shelf", "book", "keep-mine",
                                      divergenceToken(mine, *Hash::fromHex(theirs)), "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(serverHead(), mine.hex());
  EXPECT_EQ(shelf.read("book/chapter.md"), "правка B");
  EXPECT_EQ(catalogueHead(bare), mine.hex());
  EXPECT_EQ(testing::git(lib.git(), "rev-parse refs/remotes/shelf/quorvel/" + *refName("book")), mine.hex());
}

TEST_F(Divergence, KeepMineRefusesAServerThatMovedAndWritesNothingThere) {
  // Between the resolution's first look and keep mine's own: nothing is
  // saved yet.
  std::string token = parted();
  InstallRemoteSync(newGitRemoteSync(svc));
  std::string newer;
  stepAction = [&](std::string_view step) {
    if (step == "keep-mine-fetch" && newer.empty()) newer = advanceServer("newer there");
  };
  setCrashHook(onStep);
  auto r = resolve("keep-mine", token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kNewerElsewhere)) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "a newer version exists elsewhere: the server changed while the choice was being made; check again");
  EXPECT_EQ(serverHead(), newer);
  EXPECT_EQ(backups(lib.git()), "");
  EXPECT_EQ(backups(bare), "");

  // After both backups, just before the server's branch is replaced: the
  // lease of the head the user chose to overwrite refuses the push.
  token = divergenceToken(localHead(), *Hash::fromHex(newer));
  std::string newest;
  stepAction = [&](std::string_view step) {
    if (step == "keep-mine-push" && newest.empty()) newest = advanceServer("newest there");
  };
  r = resolve("keep-mine", token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kNewerElsewhere)) << r.error().message();
  EXPECT_EQ(serverHead(), newest) << "the version that arrived meanwhile is not lost";
  EXPECT_EQ(backups(lib.git()), sorted({localHead().hex(), newer})) << "backups are never rolled back";
  EXPECT_EQ(backups(bare), newer);
}

TEST_F(Divergence, TakeServerPutsLocalFilesAsideAndKeepsTheLocalHead) {
  lib.write("book/notes.md", "only here");
  std::string token = parted();
  const Hash mine = localHead();
  const std::string theirs = serverHead();
  {
    std::lock_guard w(svc->writeMutex());
    ASSERT_TRUE(svc->recordRewriteIntent("book", *Hash::fromHex(theirs), mine));
  }

  auto r = resolve("take-server", token);
  ASSERT_TRUE(r) << r.error().message();
  const auto result = fetchResultToJSON(*r);
  EXPECT_TRUE(result["fetched"].is_null());
  EXPECT_EQ(dumpJSON(result["pushed"]), R"(["book"])");
  // The answer names every file set aside and where it went.
  std::map<std::string, std::string> told;
  for (const auto& moved : result["setAside"]) told[moved["from"].get<std::string>()] = moved["to"].get<std::string>();
  ASSERT_EQ(told.size(), 2u) << dumpJSON(result);
  EXPECT_EQ(lib.read(told["book/chapter.md"]), "here");
  EXPECT_EQ(lib.read(told["book/notes.md"]), "only here");
  EXPECT_EQ(localHead().hex(), theirs);
  EXPECT_EQ(serverHead(), theirs);
  EXPECT_EQ(lib.read("book/chapter.md"), "there");
  // The local files the server's copy lacks or holds otherwise are kept
  // beside their names.
  std::map<std::string, std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(lib.path("book"))) {
    std::string name = e.path().filename().string();
    if (name.find("(локальная ") != std::string::npos) aside[name.substr(0, name.find(' '))] = lib.read("book/" + name);
  }
  EXPECT_EQ(aside, (std::map<std::string, std::string>{{"chapter", "here"}, {"notes", "only here"}}));
  EXPECT_NE(backups(lib.git()).find(mine.hex()), std::string::npos) << "the local head is kept";
  EXPECT_TRUE(loadRewriteIntents(lib.git()).intents.empty());
}

TEST_F(Divergence, ResolutionChecksTheTokenAndTheChoiceAfterFetching) {
  std::string token = parted();
  const Hash mine = localHead();
  InstallRemoteSync(newGitRemoteSync(svc));

  // A version reached the server after the preview: the token is stale for
  // every choice, and nothing is written anywhere.
  std::string later = advanceServer("later");
  for (const char* choice : {"keep-both", "keep-mine", "take-server", "nonsense"}) {
    auto r = resolve(choice, token);
    ASSERT_FALSE(r) << choice;
    EXPECT_TRUE(is(r.error(), kNewerElsewhere)) << choice;
    EXPECT_EQ(r.error().message(),
              "a newer version exists elsewhere: the versions changed while the choice was being made");
  }
  EXPECT_EQ(serverHead(), later);
  EXPECT_EQ(localHead(), mine);
  EXPECT_EQ(backups(lib.git()), "");
  EXPECT_EQ(testing::git(lib.git(), "rev-parse refs/remotes/web/quorvel/" + *refName("book")), later)
      << "the resolution's own fetch moved the tracking ref";

  auto unknown = resolve("keep-everything", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(unknown choice "keep-everything")");
  auto notThere = svc->ResolveDivergenceInto(Context::background(), "web", "notes", "keep-mine", "", "");
  ASSERT_FALSE(notThere);
  EXPECT_TRUE(is(notThere.error(), kNoVersionsYet)) << notThere.error().message();
  auto noServer = svc->ResolveDivergenceInto(Context::background(), "nowhere", "book", "keep-mine", "", "");
  ASSERT_FALSE(noServer);
  EXPECT_TRUE(is(noServer.error(), kNoSuchServer));

  // An empty token resolves whatever the heads are now.
  auto r = resolve("keep-mine", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(serverHead(), mine.hex());
}

TEST_F(Divergence, KeepMineWithoutTheServerLayerKeepsItsTwoBackups) {
  std::string token = parted();
  const std::string theirs = serverHead();
  auto r = resolve("keep-mine", token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kServerLayerUnavailable)) << r.error().message();
  EXPECT_EQ(r.error().message(), "the server layer is not available yet: the server layer is not available");
  EXPECT_EQ(backups(lib.git()), sorted({localHead().hex(), theirs}));
  EXPECT_EQ(serverHead(), theirs);
  EXPECT_EQ(backups(bare), "");
}

}  // namespace
}  // namespace quorvel::versions
