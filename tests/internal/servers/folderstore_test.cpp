/*
 * Checks how a plain folder is turned into a server store, and how such a store is then found,
 * opened, turned into an address and kept apart from the library. ensureEmptyServerFolder()
 * prepares the folder by creating .git inside it; attachedStoragePath(), openAttached() and
 * folderRemoteURL() are then asked about the result. The tests work on real temporary folders and
 * also put questions to the git command, so a store has to satisfy git as well as the library's
 * own readers. Refusals are compared by error kind, and in places by the full message.
 */
#include "internal/versions/sync/folderstore.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/versions/errors.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

namespace fs = std::filesystem;
using testing::TempLibrary;

TEST(FolderStore, EmptyOrJunkFoldersBecomeServers) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // a trailing "/" makes a folder
    bool becomesServer;
  } cases[] = {
      {"empty", {}, true},
      {"only junk", {"desktop.ini", "Thumbs.db", ".DS_Store", ".quorvel-init-old/"}, true},
      {"junk names in another case", {"Desktop.ini"}, false},
      {"a .quorvel-init- file is no junk", {".quorvel-init-x"}, false},
      {"a document", {"chapter.md"}, false},
  };
  for (const auto& c : cases) {
    TempLibrary f;
    for (const auto& name : c.files) {
      if (name.back() == '/')
        fs::create_directories(f.path(name));
      else
        f.write(name, "x");
    }
    auto st = ensureEmptyServerFolder(f.root());
    // A refused folder must stay as it was found: the error quotes the folder, and no .git may
    // appear, not even a partly built one.
    if (!c.becomesServer) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_TRUE(is(st.error(), kNotReadableStore)) << c.what;
      EXPECT_EQ(st.error().message(), std::string(kNotReadableStore.text) + ": \"" + f.root() + "\"");
      EXPECT_FALSE(f.exists(".git")) << c.what;
      continue;
    }
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    EXPECT_EQ(f.read(".git/quorvel-server.json"), "{\"app\":\"quorvel.editor\",\"kind\":\"server\",\"format\":1}\n");
    // The exact size pins the trailing newline and rules out extra bytes: 51 characters of JSON
    // plus one newline make 52.
    EXPECT_EQ(f.read(".git/quorvel-server.json").size(), 52u);
    struct stat sb {};
    ASSERT_EQ(::stat(f.path(".git/quorvel-server.json").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    EXPECT_EQ(testing::git(f.git(), "symbolic-ref HEAD"), "refs/heads/main");
    EXPECT_EQ(testing::git(f.git(), "rev-parse --is-bare-repository"), "true");
    EXPECT_TRUE(hasServerMarker(f.git()));
    EXPECT_EQ(*attachedStoragePath(f.root()), fs::canonical(f.git()).string());
    // No temporary folder of this creation is left.
    size_t temps = 0;
    // In the "only junk" case the folder .quorvel-init-old was made moments ago, so despite its
    // name it is too young to be swept and is counted once. In the empty case a count of one would
    // mean that the creation left its own folder behind.
    for (const auto& e : fs::directory_iterator(f.root()))
      if (e.path().filename().string().starts_with(".quorvel-init-")) ++temps;
    EXPECT_EQ(temps, c.files.empty() ? 0u : 1u) << c.what;  // the young junk folder stays
  }
}

// An existing .git, whatever it holds, counts as success and gets no marker, and so does a folder
// that is itself a bare repository. For the bare one the storage path is the folder itself rather
// than a .git below it.
TEST(FolderStore, ExistingStoresAreLeftAlone) {
  TempLibrary f;
  fs::create_directories(f.path(".git"));
  f.write(".git/anything", "kept");
  ASSERT_TRUE(ensureEmptyServerFolder(f.root()));
  EXPECT_EQ(f.read(".git/anything"), "kept");
  EXPECT_FALSE(f.exists(".git/quorvel-server.json"));

  TempLibrary bare;
  testing::runCommand("git init -q --bare " + testing::shellQuote(bare.root()));
  ASSERT_TRUE(ensureEmptyServerFolder(bare.root()));
  EXPECT_EQ(*attachedStoragePath(bare.root()), fs::canonical(bare.root()).string());
  EXPECT_TRUE(openAttached(bare.root()));

  auto missing = ensureEmptyServerFolder(f.root() + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotReadableStore));
}

TEST(FolderStore, StaleTemporaryFoldersAreSwept) {
  TempLibrary f;
  // The age is set last, because creating .git or note.txt updates the folder's modification time.
  auto make = [&](const std::string& name, int ageSeconds, bool extra) {
    fs::create_directories(f.path(name + "/.git"));
    if (extra) f.write(name + "/note.txt", "x");
    f.age(name, ageSeconds);
  };
  make(".quorvel-init-young", 299, false);
  // The limit is inclusive: 299 seconds stays and 300 goes. The third folder is far older but
  // holds note.txt beside .git, and such extra content protects it at any age.
  make(".quorvel-init-old", 300, false);
  make(".quorvel-init-busy", 4000, true);
  sweepStaleTemporaryFolders(f.root());
  EXPECT_TRUE(f.exists(".quorvel-init-young"));
  EXPECT_FALSE(f.exists(".quorvel-init-old"));
  EXPECT_TRUE(f.exists(".quorvel-init-busy"));
}

// Both callers must report success, including the one that finds the store already made by the
// other. Each thread writes its own Status, which is read after both joins.
TEST(FolderStore, TwoPreparationsAtOnceLeaveOneStore) {
  TempLibrary f;
  Status a, b;
  std::thread t1([&] { a = ensureEmptyServerFolder(f.root()); });
  std::thread t2([&] { b = ensureEmptyServerFolder(f.root()); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(b) << b.error().message();
  EXPECT_TRUE(hasServerMarker(f.git()));
  EXPECT_EQ(testing::git(f.git(), "symbolic-ref HEAD"), "refs/heads/main");
}

TEST(FolderStore, ShallowHistoriesAreRefusedButFound) {
  TempLibrary f;
  ASSERT_TRUE(ensureEmptyServerFolder(f.root()));
  // Git marks a shallow repository by this file, which lists the commits where history is cut off,
  // one hash of 40 hex digits to a line. Opening is refused, while the path and the address are
  // still given.
  f.write(".git/shallow", std::string(40, 'a') + "\n");
  EXPECT_TRUE(isShallowClone(f.root()));
  auto opened = openAttached(f.root());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), kIncompleteHistory));
  EXPECT_TRUE(attachedStoragePath(f.root()));
  EXPECT_TRUE(folderRemoteURL(f.root()));
}

TEST(FolderStore, OverlapWithTheLibrary) {
  TempLibrary lib, other;
  fs::create_directories(lib.path("books/inner"));
  fs::create_directory_symlink(lib.root(), other.path("link-to-lib"));
  fs::create_directory_symlink(lib.path("books"), other.path("link-to-books"));
  // Overlap counts in both directions, so the parent of the library is refused as well as folders
  // inside it. Symlinks and ".." are resolved first, and "not-yet" shows that a folder need not
  // exist to be refused.
  for (const std::string& folder : {lib.root(), lib.path("books/inner"), lib.path("books/../books"),
                                    fs::path(lib.root()).parent_path().string(), other.path("link-to-lib"),
                                    other.path("link-to-books"), lib.path("not-yet")}) {
    auto st = refuseLibraryOverlap(lib.root(), folder);
    ASSERT_FALSE(st) << folder;
    EXPECT_TRUE(is(st.error(), kFolderOverlap));
    // The message quotes the folder as the caller spelled it, not the resolved path.
    EXPECT_EQ(st.error().message(), std::string(kFolderOverlap.text) + ": \"" + folder + "\"");
  }
  EXPECT_TRUE(refuseLibraryOverlap(lib.root(), other.path("shelf")));
  // Containment goes by whole path components. "..c" is an ordinary name and not a step upwards,
  // and "/a/bc" merely shares its first characters with "/a/b".
  EXPECT_TRUE(containsPath("/a/b", "/a/b/..c"));
  EXPECT_FALSE(containsPath("/a/b", "/a/bc"));
  EXPECT_TRUE(sameFolder(lib.root(), other.path("link-to-lib")));
  EXPECT_FALSE(sameFolder(lib.root(), other.root()));
}

TEST(FolderStore, TransportAddresses) {
  TempLibrary f;
  // The name mixes Cyrillic letters, spaces, a percent sign and "#", which have to be escaped in a
  // URL. The literal "%" must become "%25", or a reader would take it for the start of an escape.
  std::string odd = f.path("Полка 100% #1");
  fs::create_directories(odd);
  ASSERT_TRUE(ensureEmptyServerFolder(odd));
  auto url = folderRemoteURL(odd);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->find(' '), std::string::npos);
  EXPECT_NE(url->find("%25"), std::string::npos);
  // The git command reads the same address back as that store.
  EXPECT_EQ(testing::runCommand("git ls-remote " + testing::shellQuote(*url) + " && echo ok"), "ok\n");

  // The store was made in the subfolder, so the root above it has no repository of its own and
  // gets no address.
  auto none = folderRemoteURL(f.root());
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), kRepositoryNotFound));
  EXPECT_EQ(none.error().message(), "repository not found");
}

}  // namespace
}  // namespace quorvel::versions
