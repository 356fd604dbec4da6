// Server-history previews: a book's history as a server holds it, brought
// into a temporary repository beside the library, paged and compared, and
// removed when closed, idle, pushed out by newer previews, or left over from
// an earlier run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/versions/store/branch.h"
#include "internal/versions/sync/preview.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/sync/transport.h"
#include "tests/internal/servers/servers_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/git_servers.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::GitServers;
using quorvel::testing::ScopedEnv;
using quorvel::testing::SilentListener;
using testing::ServersFixture;
using testing::TempLibrary;

// A library on this computer that writes to the same servers.
using Writer = testing::OtherLibrary;

// Adds three things to the servers fixture: a private temporary folder in which preview folders
// can be counted, a folder server, and a second library that plays the other author. The tests
// open previews through the fixture's service and then compare what it answers with what lies on
// disk.
class PreviewTest : public ServersFixture {
 protected:
  // The variable is set before the base SetUp(), so the service sees the private folder from its
  // first moment, including during any clean-up it does on opening.
  void SetUp() override {
    // Preview folders go to the test's own temporary folder.
    env_ = std::make_unique<ScopedEnv>(std::vector<std::pair<std::string, std::string>>{{"TMPDIR", tmp_.root()}});
    ServersFixture::SetUp();
  }
  // The base goes first, while TMPDIR still points to the private folder, so the service ends
  // under the same setting it ran with. The transfer limits are set for the whole process and not
  // per service, so a test that changed them must not pass them on.
  void TearDown() override {
    ServersFixture::TearDown();
    setTransferLimits(TransferLimits{});
    env_.reset();
  }

  // The preview folders in the temporary folder.
  std::set<std::string> previewDirs() const {
    // Matches by name prefix, so other temporary files in the folder do not disturb the counts.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.root()))
      if (e.path().filename().string().starts_with(kPreviewDirPrefix)) out.insert(e.path().string());
    return out;
  }

  static void saveVersion(Service& s, const TempLibrary& l, const std::string& book, const std::string& text) {
    // Writing the text before CreateVersion() gives the version a change to record. The text also
    // serves as the title, by which the tests later recognise the version.
    l.write(book + "/chapter.md", text);
    (void)s.Watch(book);
    auto [res, st] = s.CreateVersion(book, text);
    ASSERT_TRUE(st) << st.error().message();
  }
  static std::string head(Service& s, const std::string& ref) {
    // A missing ref gives an empty string, the same value a preview page uses for "no local head".
    auto h = resolveRef(*s.Repository(), ref);
    return h ? h->hex() : "";
  }
  static void push(Service& s, const std::string& server, const std::string& book) {
    auto [r, st] = s.pushPaths(Context::background(), server, {book}, false);
    ASSERT_TRUE(st) << st.error().message();
  }

  // A folder server "shelf" known to both this library and `w`.
  void shareShelf() {
    ASSERT_TRUE(save(false, "shelf", shelf_.root()));
    RemoteSpec spec{"shelf", shelf_.root(), "", "", "", false};
    ASSERT_TRUE(w.svc->saveRemote(false, spec));
  }
  // The shelf with the shared history of "book" on it.
  std::vector<std::string> shelfWithHistory() {
    shareShelf();
    return sharedHistoryOf(*svc, lib, w, "shelf");
  }
  // The library `l` saves "one" and pushes it; `w` takes it, saves "two"
  // and "three" and pushes them. Gives the three hashes, oldest first.
  static std::vector<std::string> sharedHistoryOf(Service& s, const TempLibrary& l, Writer& w,
                                                  const std::string& server) {
    // The ref is built from the encoded name that refName() gives for "book", so both libraries
    // and the server agree on the branch.
    const std::string local = std::string(kBranchRefPrefix) + *refName("book");
    saveVersion(s, l, "book", "one");
    push(s, server, "book");
    std::string one = head(s, local);
    auto got = w.svc->FetchPaths(Context::background(), server, {"book"});
    EXPECT_TRUE(got) << got.error().message();
    // Fetching brings the objects but this helper does not rely on it to move the local branch.
    // Pointing the branch at "one" makes "two" its child; otherwise the writer would begin a
    // history of its own, and the push would not continue the one on the server.
    testing::git(w.lib.git(), "update-ref " + local + " " + one);
    saveVersion(*w.svc, w.lib, "book", "two");
    std::string two = head(*w.svc, local);
    saveVersion(*w.svc, w.lib, "book", "three");
    push(*w.svc, server, "book");
    return {one, two, head(*w.svc, local)};
  }
  // A failed opening is recorded but does not stop the test; the caller gets an empty token, which
  // later calls refuse with kPreviewGone. The kind "dir" is what the caller claims and gives way
  // to a kind recorded in the server's head.
  std::string openOnShelf(const std::string& book = "book") {
    auto page = svc->OpenRemotePreview(Context::background(), "shelf", book, "dir");
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->token : "";
  }

  TempLibrary tmp_;
  TempLibrary shelf_;
  Writer w;
  std::unique_ptr<ScopedEnv> env_;
};

std::vector<std::string> hashesOf(const RemotePreviewPage& p) {
  std::vector<std::string> out;
  for (const auto& v : p.versions) out.push_back(v.hash);
  return out;
}

// --- over every kind of server -----------------------------------------------------

using PreviewOverServers = testing::WithGitServers<PreviewTest>;

TEST_F(PreviewOverServers, PagesAndComparesAServersHistoryWithoutTouchingTheLibrary) {
  struct Case {
    const char* name;
    std::string url;
    const char* secret;
    const char* user;
  } cases[] = {
      {"web", servers_->httpURL("web.git"), GitServers::kPassword, GitServers::kUser},
      {"keys", servers_->sshURL("keys.git"), "", ""},
      {"shelf", shelf_.root(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two real servers need a repository before the first push. The shelf is a plain folder,
    // prepared when it is saved as a server or first used.
    if (std::string(c.name) != "shelf") servers_->makeRepo(std::string(c.name) + ".git");
    // A library of its own per server, so the shared history is new to
    // each server.
    Writer reader, writer;
    // These two names deliberately hide the fixture's members, so the rest of the loop works on
    // this round's reader and not on the library shared by the whole test.
    Service* svc = reader.svc.get();
    const TempLibrary& lib = reader.lib;
    // The reader keeps its passwords in the fixture's in-process keyring, as the web server asks
    // for one.
    svc->setSecrets(std::make_shared<KeyringSecrets>(keyring));
    for (Service* s : {svc, writer.svc.get()}) {
      RemoteSpec spec{c.name, c.url, c.user, c.secret, "", false};
      ASSERT_TRUE(s->saveRemote(false, spec));
    }
    auto h = sharedHistoryOf(*svc, lib, writer, c.name);
    // A version of the library's own that the server lacks.
    saveVersion(*svc, lib, "book", "one, revised here");
    const std::string mine = head(*svc, std::string(kBranchRefPrefix) + *refName("book"));
    // Taken after the last local save and before the preview, so any difference found later comes
    // from the preview itself.
    const std::string refsBefore = testing::git(lib.git(), "for-each-ref");

    auto page = svc->OpenRemotePreview(Context::background(), c.name, "book", "");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->token.size(), 32u);
    EXPECT_EQ(page->path, "book");
    EXPECT_EQ(page->kind, "dir");  // from the server head's trailers
    // Pages list the newest version first, while sharedHistoryOf() gives the oldest first, hence
    // the reversed indexes.
    EXPECT_EQ(hashesOf(*page), (std::vector<std::string>{h[2], h[1], h[0]}));
    EXPECT_FALSE(page->hasMore);
    EXPECT_EQ(page->localHead, mine);
    EXPECT_TRUE(page->hasLocalFiles);
    EXPECT_EQ(page->versions[0].title, "three");
    std::vector<bool> local, diffable;
    for (const auto& v : page->versions) {
      local.push_back(v.local);
      diffable.push_back(v.diffable);
    }
    // In page order: "three" and "two" were saved by the other library and are absent here, while
    // "one" was saved here and pushed. The flag thus tells whether this library has the version,
    // not whether it is the current one.
    EXPECT_EQ(local, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(diffable, (std::vector<bool>{true, true, true}));

    // The temporary repository borrows the library's objects; the library's
    // refs and objects of the server's versions stay as they were.
    auto dirs = previewDirs();
    ASSERT_EQ(dirs.size(), 1u);
    const std::string dir = *dirs.begin();
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with(previewDirPrefix(svc->root())));
    std::ifstream alt(dir + "/objects/info/alternates");
    std::string line;
    std::getline(alt, line);
    // Git reads the alternates file as a list of further object folders. Through it the preview
    // can use "one" from the library without copying it, which also means that the preview is of
    // use just as long as the library stays in place.
    EXPECT_EQ(line, lib.git() + "/objects");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/objects/info/alternates").c_str(), &st), 0);
    // The file reveals the library's path, so it is readable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::git(dir, "rev-parse refs/heads/preview"), h[2]);
    EXPECT_EQ(testing::git(lib.git(), "for-each-ref"), refsBefore);
    int status = 0;
    // "cat-file -e" prints nothing for a missing object and reports it by its exit status, so a
    // status other than zero is the wanted result here.
    testing::git(lib.git(), "cat-file -e " + h[2], &status);
    EXPECT_NE(status, 0) << "the server's newest version entered the library store";

    // Pages.
    struct PageCase {
      int page, size;
      std::vector<std::string> want;
      bool more;
    } pages[] = {
        {1, 2, {h[2], h[1]}, true}, {2, 2, {h[0]}, false}, {0, 0, {h[2], h[1], h[0]}, false},
        {5, 2, {}, false},          {1, 500, {h[2], h[1], h[0]}, false},
    };
    for (const auto& p : pages) {
      auto got = svc->RemotePreviewHistory(page->token, p.page, p.size);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(hashesOf(*got), p.want) << "page " << p.page << " of " << p.size;
      EXPECT_EQ(got->hasMore, p.more) << "page " << p.page << " of " << p.size;
    }

    // Comparisons: a server version with another, with the working files
    // and with the library's own version; never two non-server sides.
    auto diff = svc->RemotePreviewDiff(page->token, h[0], " " + h[2] + " ");
    ASSERT_TRUE(diff) << diff.error().message();
    EXPECT_EQ(diff->kind, "dir");
    ASSERT_TRUE(diff->diff);
    EXPECT_FALSE(diff->fileDiff);
    ASSERT_EQ(diff->diff->files.size(), 1u);
    EXPECT_EQ(diff->diff->files[0].path, "chapter.md");
    EXPECT_EQ(diff->diff->files[0].status, "modified");
    // One side may come from this computer as long as the other is a server version: first the
    // working files against "two", then the library's own head against "three".
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"disk", h[1]}, {mine, h[2]}}) {
      auto d = svc->RemotePreviewDiff(page->token, from, to);
      ASSERT_TRUE(d) << from << " " << to << ": " << d.error().message();
      EXPECT_EQ(d->diff->files.size(), 1u) << from << " " << to;
    }
    // The refused pairs in turn: a version with itself, an empty side, two sides without a server
    // version, "disk" in the wrong case, a hash the preview does not know, and a shortened hash.
    // Sides have to be exact, so nothing is guessed from a near match.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {h[1], h[1]}, {"", h[1]}, {"disk", mine}, {h[1], "DISK"}, {h[1], std::string(40, 'a')}, {h[1], "abc"}}) {
      auto d = svc->RemotePreviewDiff(page->token, from, to);
      ASSERT_FALSE(d) << from << " " << to;
      EXPECT_TRUE(is(d.error(), kNotComparable)) << from << " " << to << ": " << d.error().message();
    }

    ASSERT_TRUE(svc->CloseRemotePreview(page->token));
    EXPECT_TRUE(previewDirs().empty());
    // The token outlives the preview in the caller's hands, so reading by it must give a clear
    // kPreviewGone. Closing it again succeeds, which lets a caller close without tracking whether
    // an expiry came first.
    auto gone = svc->RemotePreviewHistory(page->token, 1, 50);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(is(gone.error(), kPreviewGone));
    EXPECT_TRUE(svc->CloseRemotePreview(page->token)) << "closing twice is no failure";
  }
}

// --- folder servers and failures -------------------------------------------------------

TEST_F(PreviewTest, VersionsOutsideTheBookAreListedButCannotBeCompared) {
  auto h = shelfWithHistory();
  saveVersion(*w.svc, w.lib, "notes", "draft");
  push(*w.svc, "shelf", "notes");
  // By hand on the server: a version recorded for "notes" on top of the
  // book, then a commit without the editor's trailers.
  const std::string store = shelf_.git();
  const std::string ref = "refs/heads/quorvel/" + *refName("book");
  const std::string notesHead = testing::git(store, "rev-parse refs/heads/quorvel/" + *refName("notes"));
  // Both handmade commits reuse the tree of "three". Their files are the same as the book's, so
  // what sets them apart is the message alone.
  const std::string tree = testing::git(store, "rev-parse " + h[2] + "^{tree}");
  // Copies the whole message of the "notes" head, trailers included, through a shell substitution.
  // The commit therefore sits in the book's history but says that it belongs to "notes".
  const std::string stray = testing::git(store, "commit-tree " + tree + " -p " + h[2] + " -m \"$(git --git-dir=" +
                                                    testing::shellQuote(store) + " log -1 --format=%B " +
                                                    notesHead + ")\"");
  const std::string foreign = testing::git(store, "commit-tree " + tree + " -p " + stray + " -m 'Hand edit' -m more");
  // Moves the book's branch on the server to the new tip, giving the chain one, two, three, stray,
  // foreign.
  testing::git(store, "update-ref " + ref + " " + foreign);

  // The head names no kind: the caller's counts, else "dir".
  for (const auto& [asked, want] : std::vector<std::pair<std::string, std::string>>{{"", "dir"}, {"file", "file"}}) {
    auto page = svc->OpenRemotePreview(Context::background(), "shelf", "book", asked);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->kind, want);
    ASSERT_EQ(hashesOf(*page), (std::vector<std::string>{foreign, stray, h[2], h[1], h[0]}));
    EXPECT_EQ(page->versions[0].title, "Hand edit");
    EXPECT_EQ(page->versions[0].kind, want);
    // A version is comparable when its trailers name this very book. The foreign commit names none
    // and the stray one names "notes", so both are listed but barred, while "three" below them is
    // still comparable.
    EXPECT_FALSE(page->versions[0].diffable);
    EXPECT_EQ(page->versions[1].title, "draft");
    EXPECT_FALSE(page->versions[1].diffable);
    EXPECT_TRUE(page->versions[2].diffable);
    // The flag on the page is not the sole guard: the comparison itself refuses these sides too,
    // for a caller that ignores the flag.
    for (const auto& side : {foreign, stray}) {
      auto d = svc->RemotePreviewDiff(page->token, side, h[2]);
      ASSERT_FALSE(d);
      EXPECT_TRUE(is(d.error(), kNotComparable)) << d.error().message();
    }
    ASSERT_TRUE(svc->CloseRemotePreview(page->token));
  }
}

TEST_F(PreviewTest, AFilePreviewComparesTheOneFile) {
  shareShelf();
  w.lib.write("notes.md", "first line\n");
  auto [created, st] = w.svc->CreateVersion("notes.md", "first");
  ASSERT_TRUE(st) << st.error().message();
  const std::string first = head(*w.svc, std::string(kBranchRefPrefix) + *refName("notes.md"));
  w.lib.write("notes.md", "first line\nsecond line\n");
  ASSERT_TRUE(w.svc->CreateVersion("notes.md", "second").second);
  push(*w.svc, "shelf", "notes.md");
  // The local file is written but not saved as a version, so the page reports local files together
  // with an empty local head.
  lib.write("notes.md", "my own line\n");

  auto page = svc->OpenRemotePreview(Context::background(), "shelf", "notes.md", "dir");
  ASSERT_TRUE(page) << page.error().message();
  // The caller asked for "dir", but the head's trailers say "file", and the server's record wins
  // over the request.
  EXPECT_EQ(page->kind, "file");
  EXPECT_EQ(page->localHead, "");
  EXPECT_TRUE(page->hasLocalFiles);
  auto d = svc->RemotePreviewDiff(page->token, first, page->versions[0].hash);
  ASSERT_TRUE(d) << d.error().message();
  // rfind() with position 0 can match just at the start, so this is a prefix test. It pins the
  // order of the JSON keys and shows that no "diff" key comes between them for a single file.
  EXPECT_EQ(dumpJSON(remoteDiffResultToJSON(*d)).rfind(R"({"kind":"file","fileDiff":{)", 0), 0u)
      << dumpJSON(remoteDiffResultToJSON(*d));
  // From "first line" to the same text plus "second line" makes one added line.
  EXPECT_EQ(d->fileDiff->added, 1);
  d = svc->RemotePreviewDiff(page->token, "disk", first);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->fileDiff->status, "modified");

  // Without local files, "disk" is no side.
  ASSERT_TRUE(svc->CloseRemotePreview(page->token));
  fs::remove(lib.path("notes.md"));
  // The file is replaced by a symlink whose target does not exist. A link in the book's place does
  // not count as local files, so the comparison with "disk" is refused instead of following it.
  fs::create_symlink(lib.path("elsewhere.md"), lib.path("notes.md"));
  page = svc->OpenRemotePreview(Context::background(), "shelf", "notes.md", "");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_FALSE(page->hasLocalFiles);
  d = svc->RemotePreviewDiff(page->token, "disk", first);
  ASSERT_FALSE(d);
  EXPECT_TRUE(is(d.error(), kNotComparable));
}

TEST_F(PreviewTest, OpeningFailuresLeaveNoFolderBehind) {
  shareShelf();
  saveVersion(*w.svc, w.lib, "book", "one");
  push(*w.svc, "shelf", "book");
  TempLibrary empty;
  // A valid repository without a single branch, to tell an empty server from one that cannot be
  // reached.
  testing::runCommand("git init -q --bare " + testing::shellQuote(empty.root() + "/none.git"));
  ASSERT_TRUE(save(false, "void", empty.root() + "/none.git"));
  // Accepts no conversation: the address is valid and the port is open, but no answer comes, so
  // just a time limit can end the transfer.
  SilentListener silent;
  ASSERT_TRUE(save(false, "stalled", "http://127.0.0.1:" + std::to_string(silent.port()) + "/git/book.git"));
  // Explicit limits, the shortest of them two seconds, keep the stalled case brief. TearDown()
  // puts the defaults back.
  setTransferLimits(TransferLimits{std::chrono::seconds(2), std::chrono::seconds(30), std::chrono::seconds(60)});

  struct Case {
    const char* what;
    std::string server, path;
    const ErrorKind* want;
  } cases[] = {
      {"unknown server", "nas", "book", &kNoSuchServer},
      {"book not on the server", "shelf", "other", &kNotOnServer},
      {"a path outside the library", "shelf", "../book", &kNotOnServer},
      {"an empty server", "void", "book", &kNotOnServer},
      {"a server that never answers", "stalled", "book", &kTransferTimeout},
  };
  // The failures strike at different stages, from the lookup of the server's name to the middle of
  // a transfer. After each one the temporary folder must be clear, including where a repository
  // may already have been set up. A path outside the library is reported like one that the server
  // lacks.
  for (const auto& c : cases) {
    auto page = svc->OpenRemotePreview(Context::background(), c.server, c.path, "dir");
    ASSERT_FALSE(page) << c.what;
    EXPECT_TRUE(is(page.error(), *c.want)) << c.what << ": " << page.error().message();
    EXPECT_TRUE(previewDirs().empty()) << c.what;
  }
  auto page = svc->OpenRemotePreview(Context::background(), "shelf", "other", "dir");
  EXPECT_EQ(page.error().message(), "the path is not on the server: \"other\"");
}

TEST_F(PreviewTest, TokensThatAreNotOpen) {
  // An empty token is a caller's mistake and is refused even on closing. A well-formed but unknown
  // one closes without an error, just like a preview that was closed before, while reading by it
  // still fails.
  EXPECT_TRUE(is(svc->CloseRemotePreview("").error(), kPreviewGone));
  EXPECT_TRUE(svc->CloseRemotePreview(std::string(32, 'a')));
  EXPECT_TRUE(is(svc->RemotePreviewHistory("", 1, 50).error(), kPreviewGone));
  EXPECT_TRUE(is(svc->RemotePreviewHistory(std::string(32, 'a'), 1, 50).error(), kPreviewGone));
  EXPECT_TRUE(is(svc->RemotePreviewDiff(std::string(32, 'a'), "disk", std::string(40, 'b')).error(), kPreviewGone));
}

// --- lifetime -----------------------------------------------------------------------------

TEST_F(PreviewTest, AnIdlePreviewExpiresAndAUsedOneStays) {
  shelfWithHistory();
  auto now = std::chrono::system_clock::now();
  // The clock reads the test's variable by reference, so advancing it lets hours pass without
  // waiting.
  svc->setPreviewClockForTest([&] { return now; });
  std::string used = openOnShelf(), idle = openOnShelf();
  ASSERT_EQ(previewDirs().size(), 2u);
  // Both previews open at minute 0. The used one is read at minutes 10, 20 and 30, so it is never
  // idle for longer than ten minutes; the other has been idle for 30 by the last round. Reading
  // before expiring matters, because the read is what renews the preview.
  for (int i = 0; i < 3; ++i) {
    now += std::chrono::minutes(10);
    ASSERT_TRUE(svc->RemotePreviewHistory(used, 1, 50));
    svc->expireIdlePreviews();
  }
  EXPECT_TRUE(svc->RemotePreviewHistory(used, 1, 50)) << "used every ten minutes";
  auto gone = svc->RemotePreviewHistory(idle, 1, 50);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), kPreviewGone));
  EXPECT_EQ(previewDirs().size(), 1u);
  // Sixteen minutes after the last read the remaining preview goes as well, which places the idle
  // limit between ten and sixteen minutes.
  now += std::chrono::minutes(16);
  svc->expireIdlePreviews();
  EXPECT_TRUE(previewDirs().empty());
}

TEST_F(PreviewTest, TheIdleTimerRemovesTheFolderByItself) {
  shelfWithHistory();
  // Shortens the idle time to 50 milliseconds and leaves the number of open previews at its normal
  // limit. The real clock is used here, as the test is about the service's own timer.
  svc->setPreviewLimitsForTest(std::chrono::milliseconds(50), kPreviewLimit);
  std::string token = openOnShelf();
  ASSERT_FALSE(token.empty());
  // Waits for the timer thread, up to a generous bound.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Watches the folder on disk rather than asking the service, since a history call would count as
  // use and keep the preview alive.
  while (!previewDirs().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(previewDirs().empty());
  EXPECT_TRUE(is(svc->RemotePreviewHistory(token, 1, 50).error(), kPreviewGone));
}

TEST_F(PreviewTest, TheLeastRecentlyUsedPreviewMakesRoom) {
  shelfWithHistory();
  auto now = std::chrono::system_clock::now();
  svc->setPreviewClockForTest([&] { return now; });
  // Two open previews at most, with the usual idle limit, so nothing but the count can push one
  // out.
  svc->setPreviewLimitsForTest(kPreviewIdleLimit, 2);
  std::string a = openOnShelf();
  now += std::chrono::seconds(1);
  std::string b = openOnShelf();
  now += std::chrono::seconds(1);
  // Last uses are now second 2 for a and second 1 for b. When c opens at second 3, b has to go
  // although a was opened earlier: the order follows use, not opening.
  ASSERT_TRUE(svc->RemotePreviewHistory(a, 1, 50));  // b is now the oldest
  now += std::chrono::seconds(1);
  std::string c = openOnShelf();
  EXPECT_TRUE(svc->RemotePreviewHistory(a, 1, 50));
  EXPECT_TRUE(svc->RemotePreviewHistory(c, 1, 50));
  EXPECT_TRUE(is(svc->RemotePreviewHistory(b, 1, 50).error(), kPreviewGone));
  EXPECT_EQ(previewDirs().size(), 2u);
}

TEST_F(PreviewTest, ClosingTheServiceRemovesPreviewsAndRefusesNewOnes) {
  shelfWithHistory();
  std::string token = openOnShelf();
  ASSERT_EQ(previewDirs().size(), 1u);
  ASSERT_TRUE(svc->Close());
  // Closing the service removes the folders at once and does not leave them for the idle timer or
  // the next start.
  EXPECT_TRUE(previewDirs().empty());
  auto page = svc->OpenRemotePreview(Context::background(), "shelf", "book", "dir");
  ASSERT_FALSE(page);
  EXPECT_TRUE(is(page.error(), kServiceClosed)) << page.error().message();
  // The refused opening must not have created a folder first, as no later clean-up by this service
  // would remove it.
  EXPECT_TRUE(previewDirs().empty());
  // Lets go of the closed service, so the fixture's TearDown() does not find it.
  svc.reset();
}

TEST_F(PreviewTest, LeftoversGoAtTheNextStartUnlessTheirLibraryIsOpen) {
  // Closing comes first, so that opening the same folder below stands for the next start of the
  // program.
  ASSERT_TRUE(svc->Close());
  TempLibrary closed, gone;
  const std::string goneRoot = gone.root() + "/moved";
  // A folder of each kind, named and filled as a preview of its library.
  auto leftover = [&](const std::string& root, const std::string& name, bool sayWhose) {
    // The prefix is derived from the library's path, which lets a library recognise its own
    // folders by name. The alternates file, written on request, names the owner for everyone else.
    const std::string dir = tmp_.root() + "/" + previewDirPrefix(root) + name;
    fs::create_directories(dir + "/objects/info");
    if (sayWhose) std::ofstream(dir + "/objects/info/alternates") << root << "/.git/objects\n";
    return dir;
  };
  // Opening and closing once leaves a real repository that no service holds, unlike the library of
  // `w`, which stays open throughout.
  ASSERT_TRUE(Service::Open(closed.root()).value()->Close());
  // Filling this table also creates the folders, so they exist before the service starts. The
  // library's own folder goes by its name prefix, without alternates. For other libraries the
  // alternates file decides: it stays if the owner is open, and goes if the owner is closed or
  // missing. Without that file the owner is unknown and the folder is kept.
  struct Case {
    const char* what;
    std::string dir;
    bool stays;
  } cases[] = {
      {"this library's", leftover(lib.root(), "crashed", false), false},
      {"a library open here", leftover(w.lib.root(), "open", true), true},
      {"a library nobody has open", leftover(closed.root(), "closed", true), false},
      {"a library that is gone", leftover(goneRoot, "gone", true), false},
      {"a folder that does not say whose it is", leftover(closed.root(), "anonymous", false), true},
  };
  auto again = Service::Open(lib.root());
  ASSERT_TRUE(again) << again.error().message();
  // Hands the new service to the fixture, which ends it in TearDown().
  svc = *again;
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.dir), c.stays) << c.what;
}

// --- a crash while a preview is open ---------------------------------------------------

// The crash dir holds "lib", whose folder server "shelf" holds "book";
// preview folders go to "tmp".
Result<std::shared_ptr<Service>> openCrashLibrary(const std::string& dir) {
  auto s = Service::Open(dir + "/lib");
  // Passwords go to a store in memory, so neither the parent nor the child touches the system
  // keyring.
  if (s) (*s)->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
  return s;
}

// The body of the child process. It is expected to be killed inside OpenRemotePreview(), at the
// step the parent names; reaching the end would make the parent's check for a killed child fail.
TEST(PreviewCrashChild, Open) {
  if (!quorvel::testing::crashChild()) GTEST_SKIP() << "runs only as a crash child";
  auto s = openCrashLibrary(quorvel::testing::crashDir());
  ASSERT_TRUE(s) << s.error().message();
  auto page = (*s)->OpenRemotePreview(Context::background(), "shelf", "book", "dir");
  ASSERT_TRUE(page) << page.error().message();
}

TEST(PreviewCrash, AFolderLeftByACrashGoesAtTheNextStart) {
  TempLibrary dir;
  for (const char* sub : {"tmp", "shelf"}) fs::create_directories(dir.path(sub));
  dir.write("lib/book/chapter.md", "one");
  {
    // Prepares library and server once, in a scope that ends before the first child starts. The
    // library is closed by then, so the child can open it as its own.
    auto s = openCrashLibrary(dir.root());
    ASSERT_TRUE(s) << s.error().message();
    RemoteSpec spec{"shelf", dir.path("shelf"), "", "", "", false};
    auto saved = (*s)->saveRemote(false, spec);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE((*s)->Watch("book"));
    ASSERT_TRUE((*s)->CreateVersion("book", "one").second);
    ASSERT_TRUE((*s)->pushPaths(Context::background(), "shelf", {"book"}, false).second);
    ASSERT_TRUE((*s)->Close());
  }
  auto previews = [&] {
    int n = 0;
    // Adds a bool per entry, so the sum is the number of preview folders.
    for (const auto& e : fs::directory_iterator(dir.path("tmp")))
      n += e.path().filename().string().starts_with(kPreviewDirPrefix);
    return n;
  };
  // One crash after the history has been fetched and one when the preview is open. Each round ends
  // with no folders left, so the single folder found in the next round must come from that round's
  // child.
  for (const char* step : {"preview-fetched", "preview-open"}) {
    SCOPED_TRACE(step);
    auto run =
        quorvel::testing::runCrashChild("PreviewCrashChild.Open", step, dir.root(), {"TMPDIR=" + dir.path("tmp")});
    ASSERT_TRUE(run.killed) << run.output;
    // A killed process runs no destructors, so its folder is still there. This proves that there
    // is something for the next start to remove.
    EXPECT_EQ(previews(), 1);
    // The child got TMPDIR through its own environment. This process needs the same value before
    // it opens the library, or it would look for leftovers in a different folder.
    ScopedEnv tmp({{"TMPDIR", dir.path("tmp")}});
    auto s = openCrashLibrary(dir.root());
    ASSERT_TRUE(s) << s.error().message();
    // Opening the library is enough to clear the leftover; no preview call is needed.
    EXPECT_EQ(previews(), 0);
    ASSERT_TRUE((*s)->Close());
  }
}

}  // namespace
}  // namespace quorvel::versions
