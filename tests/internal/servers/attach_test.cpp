// Attaching a folder that another library filled: the preview, the server
// name, and what each mode does before it needs to take books in.
#include "internal/versions/sync/attach.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/library/locks.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/sync/folderstore.h"
#include "tests/internal/servers/servers_fixture.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempLibrary;

// A second library that has pushed its books into `shelf`.
struct Attach : testing::ServersFixture {
  // The books travel from `other` through `shelf` into the fixture's own library. `shelf` has no
  // service of its own here; it is just the folder being attached.
  TempLibrary other;
  TempLibrary shelf;
  std::shared_ptr<Service> otherSvc;

  void SetUp() override {
    ServersFixture::SetUp();
    svc->setPathLocks(library::NewLocks());
    auto s = Service::Open(other.root());
    ASSERT_TRUE(s) << s.error().message();
    otherSvc = *s;
    otherSvc->setPathLocks(library::NewLocks());
    RemoteSpec spec;
    spec.name = "shelf";
    spec.url = shelf.root();
    ASSERT_TRUE(otherSvc->saveRemote(false, spec));
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, so the service may not have
    // been opened.
    if (otherSvc) (void)otherSvc->Close();
    ServersFixture::TearDown();
  }
  // Saving the same book again rewrites a.md and adds a version. A failed assertion leaves only
  // this helper, not the test that called it.
  static void saveIn(Service& s, const TempLibrary& l, const std::string& book, const std::string& text) {
    l.write(book + "/a.md", text);
    auto [r, st] = s.CreateVersion(book, "");
    ASSERT_TRUE(st) << st.error().message();
  }
  // Pushes with plain git under the same ref name on both sides, so the shelf holds just the books
  // a test names and the service's own push code plays no part.
  void pushFromOther(const std::string& book) {
    std::string ref = std::string(kBranchRefPrefix) + *refName(book);
    int st = 0;
    auto out = git(other.git(), "push -q " + testing::shellQuote(shelf.git()) + " " + ref + ":" + ref, &st);
    ASSERT_EQ(st, 0) << out;
  }
};

TEST_F(Attach, PreviewComparesEveryBookWithTheLibrary) {
  saveIn(*otherSvc, other, "same", "equal");
  saveIn(*otherSvc, other, "changed", "theirs");
  saveIn(*otherSvc, other, "new", "only there");
  saveIn(*otherSvc, other, "deep/inner", "nested");
  saveIn(*otherSvc, other, "new", "only there, again");
  // Pushed after all the saves, so the branch for "new" arrives with both of its versions and the
  // count below is 2.
  for (const char* b : {"same", "changed", "new", "deep/inner"}) pushFromOther(b);
  // Saved independently in each library, with only the text agreeing, so "same" has to come from
  // comparing contents rather than from a shared history.
  saveIn(*svc, lib, "same", "equal");
  saveIn(*svc, lib, "changed", "ours");

  auto preview = svc->InspectAttached(shelf.root());
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->name, "attached-" + slugify(fs::path(shelf.root()).filename().string()));
  EXPECT_FALSE(preview->empty);
  std::vector<std::pair<std::string, std::string>> got;
  // Collected in the order given, so the comparison also fixes the order of the preview: the
  // nested book comes before the top-level ones.
  for (const auto& p : preview->paths) got.emplace_back(p.path, p.local);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"deep/inner", "missing"}, {"changed", "different"}, {"new", "missing"}, {"same", "same"}}));
  auto it = std::find_if(preview->paths.begin(), preview->paths.end(), [](auto& p) { return p.path == "new"; });
  EXPECT_EQ(it->versions, 2);
  EXPECT_EQ(it->kind, "dir");
  // The preview changed nothing.
  EXPECT_TRUE(svc->ListRemotes()->empty());
}

TEST_F(Attach, EachModeSavesTheServerFirst) {
  saveIn(*otherSvc, other, "book", "text");
  pushFromOther("book");
  std::string tracking = "refs/remotes/mine/quorvel/" + *refName("book");

  auto [verified, st] = svc->AttachRemote(Context::background(), shelf.root(), "mine", "verify");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(verified.remote.name, "mine");
  EXPECT_TRUE(verified.remote.local);
  ASSERT_EQ(verified.paths.size(), 1u);
  EXPECT_EQ(verified.paths[0].local, "missing");
  // "verify" compares without fetching into the tracking ref, so rev-parse finds no such ref and
  // prints nothing.
  EXPECT_EQ(git(lib.git(), "rev-parse -q --verify " + tracking), "");
  EXPECT_EQ(dumpJSON(attachResultToJSON(verified)).find("\"filled\""), std::string::npos);

  // Both modes that take books fetch the book into its tracking ref first
  // ("fill_missing" while the book is still missing here, so first).
  for (const char* mode : {"fill_missing", "replace"}) {
    // Removed before each mode, so that finding the ref afterwards proves this mode fetched it and
    // not the one before. Attaching the same folder under the same name again is accepted.
    git(lib.git(), "update-ref -d " + tracking);
    auto [r, s] = svc->AttachRemote(Context::background(), shelf.root(), "mine", mode);
    EXPECT_TRUE(s) << mode << ": " << s.error().message();
    EXPECT_EQ(r.remote.name, "mine");
    EXPECT_EQ(git(lib.git(), "rev-parse " + tracking),
              git(shelf.git(), "rev-parse " + std::string(kBranchRefPrefix) + *refName("book")))
        << mode;
  }
  // Walks everything reachable from the tracking ref, so a fetch that moved the ref without
  // bringing all its objects would show up here.
  int fsck = 0;
  git(lib.git(), "fsck --no-progress --connectivity-only " + tracking, &fsck);
  EXPECT_EQ(fsck, 0);

  auto [bad, unknown] = svc->AttachRemote(Context::background(), shelf.root(), "mine", "merge");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("unknown attach mode"), std::string::npos);

  // Another folder under the same name is refused.
  TempLibrary elsewhere;
  auto [x, taken] = svc->AttachRemote(Context::background(), elsewhere.root(), "mine", "verify");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is(taken.error(), kServerNameTaken));
  auto [y, badName] = svc->AttachRemote(Context::background(), elsewhere.root(), "Not A Name", "verify");
  ASSERT_FALSE(badName);
  EXPECT_TRUE(is(badName.error(), kBadServerName));
}

TEST_F(Attach, ReplaceTakesEveryBookAndKeepsLocalFilesAside) {
  saveIn(*otherSvc, other, "book", "theirs");
  saveIn(*otherSvc, other, "notes", "their notes");
  for (const char* b : {"book", "notes"}) pushFromOther(b);
  saveIn(*svc, lib, "book", "ours");
  // Written after the version was saved, so this file is in no history and would be lost if
  // replacing the book didn't set it aside.
  lib.write("book/extra.md", "unsaved");

  auto [r, st] = svc->AttachRemote(Context::background(), shelf.root(), "mine", "replace");
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> listed;
  for (const auto& p : r.paths) listed.push_back(p.path);
  EXPECT_EQ(r.replaced, listed);
  // The comparison above would also pass with two empty lists; the size rules that out.
  EXPECT_EQ(r.replaced.size(), 2u);

  EXPECT_EQ(lib.read("book/a.md"), "theirs");
  EXPECT_EQ(lib.read("notes/a.md"), "their notes");
  std::map<std::string, std::string> aside;
  for (const auto& e : fs::directory_iterator(lib.path("book"))) {
    std::string name = e.path().filename().string();
    // Keys are the name up to its first space: a copy whose name starts with "a (локальная " is
    // stored under "a". Other files are skipped, so the map holds just the copies set aside.
    if (name.find(" (локальная ") != std::string::npos) aside[name.substr(0, name.find(' '))] = lib.read("book/" + name);
  }
  EXPECT_EQ(aside, (std::map<std::string, std::string>{{"a", "ours"}, {"extra", "unsaved"}}));
  // Both branches must name the same commit as the shelf, so the shelf's history replaces the
  // local one and no merge commit is added.
  for (const char* b : {"book", "notes"}) {
    std::string ref = std::string(kBranchRefPrefix) + *refName(b);
    EXPECT_EQ(git(lib.git(), "rev-parse " + ref), git(shelf.git(), "rev-parse " + ref)) << b;
  }
  // The book's own history is kept under a backup ref; the notes had none.
  EXPECT_NE(git(lib.git(), "for-each-ref refs/quorvel/backup/" + *refName("book")), "");
  EXPECT_EQ(git(lib.git(), "for-each-ref refs/quorvel/backup/" + *refName("notes")), "");
  int fsck = 0;
  git(lib.git(), "fsck --no-progress --no-dangling", &fsck);
  EXPECT_EQ(fsck, 0);
}

TEST_F(Attach, EmptyFoldersAndNames) {
  TempLibrary empty;
  auto preview = svc->InspectAttached(empty.root());
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_TRUE(preview->empty);
  EXPECT_NE(dumpJSON(attachedFolderToJSON(*preview)).find("\"empty\":true,\"paths\":[]"), std::string::npos);
  // An empty name makes the service choose one, and it must be the name the preview offered.
  auto [r, st] = svc->AttachRemote(Context::background(), empty.root(), "", "verify");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.remote.name, preview->name);
  EXPECT_TRUE(fs::exists(empty.path(".git/") + kServerMarkerName));
  // Attached again without a name, the folder finds its own server.
  auto again = svc->InspectAttached(empty.root());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, preview->name);

  // The expected value starts from the lower-case word, so the capital Ч has to be folded as well,
  // not just ASCII letters.
  EXPECT_EQ(*attachedName("/books/Черновики"), "attached-" + slugify("черновики"));
  // Nothing in "!!!" can form a name, so a fallback with a fixed prefix is used; rfind with
  // position 0 is a starts-with test. The root path has no last component at all and fails
  // instead.
  EXPECT_EQ(attachedName("/books/!!!")->rfind("attached-folder-", 0), 0u);
  EXPECT_FALSE(attachedName("/"));
  std::vector<RemoteInfo> servers;
  // Both names are taken by servers in other folders, so neither can be reused for /nowhere/x:
  // "attached-x" and "attached-x-2" are passed over and the result is "attached-x-3".
  for (std::string n : {"attached-x", "attached-x-2"}) servers.push_back(RemoteInfo{n, "/elsewhere/" + n});
  EXPECT_EQ(*freeAttachedName("/nowhere/x", servers), "attached-x-3");
  // The folder of the library itself is never attached.
  EXPECT_TRUE(is(svc->InspectAttached(lib.root()).error(), kFolderOverlap));
}

TEST(AttachRules, RecordedPathAndBranchLookup) {
  // The first trailer wins over the later "y", and the spaces around the key and value are
  // dropped. The value is otherwise returned as written, without resolving the "..".
  EXPECT_EQ(recordedPath("t\n\n  Quorvel-Path:  ../x \nQuorvel-Path: y"), "../x");
  EXPECT_EQ(recordedPath("no trailers"), "");
}

}  // namespace
}  // namespace quorvel::versions
