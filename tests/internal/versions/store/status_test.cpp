/*
 * Checks the change status of watched folders: which files differ between the disk and the newest
 * saved version, and how those changes roll up into tree nodes. Each test builds its own records
 * store, saves a version of a folder, edits the files and asks the service again, so the order of
 * saving, excluding and editing decides the expected result. Results are compared as short strings
 * or as exact JSON. Asking for the status or its tree must not write to the store, which is
 * checked by comparing snapshots of the git folder taken before and after.
 */
#include "internal/versions/store/status.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "internal/versions/errors.h"
#include "tests/internal/versions/records_fixture.h"

namespace quorvel::versions {
namespace {

// Every file under the store folder with its size, mode, time and content hash.
std::map<std::string, std::string> snapshotOf(const std::string& dir) {
  // The map is keyed by path, so two snapshots are equal only when no entry appeared, vanished or
  // changed. Folders are listed too: their modification time gives away even a temporary file that
  // was created and removed again.
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // lstat describes a link itself rather than the file it points to.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      unsigned char md[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
      for (unsigned char c : md) line += fmt::format("{:02x}", c);
    }
    out[e.path().string()] = line;
  }
  return out;
}

// Flattens each change to "kind path", with " link" added for a symlink, so that a whole status
// compares as one list, order included.
std::vector<std::string> changesOf(const PathStatus& s) {
  std::vector<std::string> out;
  for (const auto& c : s.Changes) out.push_back(c.Change + " " + c.Path + (c.Symlink ? " link" : ""));
  return out;
}

TEST(ChangeStatus, ReportsChangesAndLeavesTheStoreAlone) {
  testing::RecordsStore st;
  for (const char* f : {"Book/a.md", "Book/b.md", "Book/c.md", "Book/d.md", "Book/Notes/n.md", "Book/sub/e.md"})
    st.lib.write(f, std::string("text of ") + f);
  auto [r, s] = st.svc->CreateVersion("Book", "");
  ASSERT_TRUE(s) << s.error().message();
  st.lib.write("Unsaved/x.md", "x");
  ASSERT_TRUE(st.svc->Watch("Unsaved"));
  // Make the save's stat cache reach the disk, then freeze the store.
  {
    // A version's cache write can reach the disk after CreateVersion returns. Flushing here, under
    // the write mutex, keeps a late write from landing between the two snapshots and looking like
    // a write made by the status.
    std::lock_guard w(st.svc->writeMutex());
    ASSERT_TRUE(st.svc->flushCacheLocked());
  }

  st.lib.write("Book/a.md", "changed");                  // modified
  std::filesystem::remove(st.lib.path("Book/b.md"));      // deleted
  std::filesystem::remove(st.lib.path("Book/c.md"));
  ::symlink("a.md", st.lib.path("Book/c.md").c_str());    // a file turned into a link: skipped
  st.lib.write("Book/new.md", "new");                     // added
  // The rewrite gives the file a new modification time, so the stat cache can't vouch for it; only
  // its content shows that nothing changed.
  st.lib.write("Book/d.md", std::string("text of Book/d.md"));  // touched, same content
  ASSERT_TRUE(st.svc->SetExclusions("Book", [] {          // newly excluded folder: neither deleted nor added
    Rules r;
    r.Path = "Book";
    r.Exclude = {"Notes"};
    return r;
  }()));
  st.lib.write("Book/Notes/more.md", "m");
  // Taken after SetExclusions and Watch, so whatever those calls store is already part of the
  // baseline.
  auto before = snapshotOf(st.lib.git());

  auto status = st.svc->ChangeStatus();
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[0].Path, "Book");
  EXPECT_TRUE((*status)[0].Saved);
  EXPECT_EQ(changesOf((*status)[0]), (std::vector<std::string>{"modified Book/a.md", "deleted Book/b.md",
                                                               "skipped Book/c.md link", "added Book/new.md"}));
  EXPECT_EQ((*status)[1].Path, "Unsaved");
  // A watched folder without a version has nothing to compare with, so its file counts as added.
  EXPECT_FALSE((*status)[1].Saved);
  EXPECT_EQ(changesOf((*status)[1]), std::vector<std::string>{"added Unsaved/x.md"});
  EXPECT_EQ(dumpJSON(pathStatusToJSON((*status)[1])),
            R"({"path":"Unsaved","kind":"dir","saved":false,"changes":[{"path":"Unsaved/x.md","change":"added"}]})");

  auto tree = st.svc->StatusTree();
  ASSERT_TRUE(tree);
  std::vector<std::string> nodes;
  for (const auto& n : *tree) nodes.push_back(dumpJSON(statusNodeToJSON(n)));
  // The aggregate leaves out the skipped link: four changes are listed for the book, but only the
  // modified, the deleted and the added one count, which gives 3.
  EXPECT_EQ(nodes.front(), R"({"path":"Book","kind":"dir","watched":true,"aggregate":3})");
  EXPECT_EQ(nodes[1], R"({"path":"Book/a.md","kind":"file","watched":false,"change":"modified","aggregate":1,"sources":1})");
  EXPECT_EQ(snapshotOf(st.lib.git()), before);  // not a byte under .git changed

  // The book gone from disk: missing, every saved file deleted; a book
  // replaced by a file: a clash.
  std::filesystem::remove_all(st.lib.path("Book"));
  status = st.svc->ChangeStatus();
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)[0].Missing);
  // Six files were saved; without the excluded Notes/n.md five remain: a, b, c, d and sub/e. The
  // link that was skipped before is gone too, so c.md now counts as deleted.
  EXPECT_EQ((*status)[0].Changes.size(), 5u);
  std::filesystem::remove_all(st.lib.path("Unsaved"));
  status = st.svc->ChangeStatus();
  ASSERT_EQ(status->size(), 1u);  // missing without versions: left out
  st.lib.write("Book", "a file now");
  status = st.svc->ChangeStatus();
  EXPECT_TRUE((*status)[0].Clash);
  // A file standing where the folder was hides the saved files just as a missing folder does, so
  // the same five changes are reported along with the clash.
  EXPECT_EQ((*status)[0].Changes.size(), 5u);
  EXPECT_EQ(snapshotOf(st.lib.git()), before);
}

// Status remembers the newest version's files per commit: a new version, a
// branch moved by another hand and a file changed behind the stat cache's
// back must all show.
TEST(ChangeStatus, FollowsTheNewestVersionWhereverItMoves) {
  testing::RecordsStore st;
  st.lib.write("Book/a.md", "first");
  st.lib.write("Book/b.md", "same size 1");
  st.lib.age("Book/a.md", 60);
  st.lib.age("Book/b.md", 60);
  auto [r1, s1] = st.svc->CreateVersion("Book", "");
  ASSERT_TRUE(s1) << s1.error().message();
  // Gives the changes of the first path only, which is enough because Book is the only folder
  // saved here. A failed status also comes back as an empty list, so the expectation inside is
  // what tells it from "no changes".
  auto changes = [&] {
    auto status = st.svc->ChangeStatus();
    EXPECT_TRUE(status) << status.error().message();
    return status && !status->empty() ? changesOf(status->front()) : std::vector<std::string>{};
  };
  EXPECT_EQ(changes(), std::vector<std::string>{});

  st.lib.write("Book/a.md", "second");
  st.lib.age("Book/a.md", 50);
  EXPECT_EQ(changes(), std::vector<std::string>{"modified Book/a.md"});
  auto [r2, s2] = st.svc->CreateVersion("Book", "");
  ASSERT_TRUE(s2) << s2.error().message();
  EXPECT_EQ(changes(), std::vector<std::string>{});

  // The branch set back to the first version elsewhere.
  ASSERT_TRUE(setRef(*st.repo, testing::branchRefOf("Book"), *Hash::fromHex(r1.Versions[0].Hash)));
  // The file on disk still holds "second" and its status did not move. Only the branch did, so a
  // file list remembered from the second version would wrongly report no change.
  EXPECT_EQ(changes(), std::vector<std::string>{"modified Book/a.md"});
  ASSERT_TRUE(setRef(*st.repo, testing::branchRefOf("Book"), *Hash::fromHex(r2.Versions[0].Hash)));
  EXPECT_EQ(changes(), std::vector<std::string>{});

  // Same size, another time: read again, and saved as what it now holds.
  st.lib.write("Book/b.md", "same size 2");
  // Both texts have 11 bytes, so the size can't reveal the edit; the different age does.
  st.lib.age("Book/b.md", 40);
  EXPECT_EQ(changes(), std::vector<std::string>{"modified Book/b.md"});
  auto [r3, s3] = st.svc->CreateVersion("Book", "");
  ASSERT_TRUE(s3) << s3.error().message();
  // The saved tree starts at the book itself, so the file is found as b.md and not as Book/b.md.
  EXPECT_EQ(testing::git(st.lib.git(), "cat-file -p " + r3.Versions[0].Hash + ":b.md"), "same size 2");
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

TEST(ChangeStatus, TreeOfOneChangeAndTracking) {
  testing::RecordsStore st;
  st.lib.write("Book/a/b.html", "1");
  st.lib.write("Book/Notes/x", "1");
  st.lib.write("Other/x", "1");
  ASSERT_TRUE(st.svc->SetMark("Other/x", true));
  auto [r, s] = st.svc->CreateVersion("Book", "");
  ASSERT_TRUE(s) << s.error().message();
  // Excluded after the save on purpose: the version still contains Notes/x, and the tree below
  // must not show it as deleted.
  ASSERT_TRUE(st.svc->SetExclusions("Book", [] {
    Rules r;
    r.Path = "Book";
    r.Exclude = {"Notes"};
    return r;
  }()));
  st.lib.write("Book/a/b.html", "2");
  auto tree = st.svc->StatusTree();
  ASSERT_TRUE(tree);
  std::vector<std::string> got;
  for (const auto& n : *tree) got.push_back(dumpJSON(statusNodeToJSON(n)));
  // The folder between the root and the changed file gets its own node, carrying the count of what
  // lies below it. Other/x is marked but has no node here; marks show up in the tracking list
  // instead.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"path":"Book","kind":"dir","watched":true,"aggregate":1})",
                     R"({"path":"Book/a","kind":"dir","watched":false,"aggregate":1})",
                     R"({"path":"Book/a/b.html","kind":"file","watched":false,"change":"modified","aggregate":1,"sources":1})"}));

  auto tracking = st.svc->Tracking();
  ASSERT_TRUE(tracking);
  got.clear();
  for (const auto& n : *tracking) got.push_back(dumpJSON(trackingNodeToJSON(n)));
  // Tracking lists the rules rather than the changes: the watched root, the folder excluded from
  // it and the marked file, each with its own flag set.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"path":"Book","root":true,"excluded":false,"marked":false})",
                                           R"({"path":"Book/Notes","root":false,"excluded":true,"marked":false})",
                                           R"({"path":"Other/x","root":false,"excluded":false,"marked":true})"}));
  // Once closed, the service must answer both calls with the closed error instead of a result.
  ASSERT_TRUE(st.svc->Close());
  EXPECT_TRUE(is(st.svc->ChangeStatus().error(), kServiceClosed));
  EXPECT_TRUE(is(st.svc->Tracking().error(), kServiceClosed));
}

}  // namespace
}  // namespace quorvel::versions
