#include "internal/library/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::library {
namespace {

namespace fs = std::filesystem;

// A library root and a folder beside it that stands for "outside".
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top = tmpl;
    root = top + "/lib";
    outside = top + "/outside";
    fs::create_directories(root + "/Book");
    fs::create_directories(outside);
    put(root + "/Book/ch1.html", "inside");
    put(outside + "/ch1.html", "secret");
  }
  void TearDown() override { fs::remove_all(top); }

  static void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string slurp(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  std::string top, root, outside;
};

TEST(PathRules, SanitizeRelativeTable) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"", false},
      {".", true},
      {"Book/ch1.html", true},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a//b", false},
      {"a/", false},
      {"/a", false},
      {"/", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"Book/a\xc2\x85", false},  // U+0085
      {"Book/\xc2\x9f", false},   // U+009F
      {"Book/\xc2\xa0x", true},   // U+00A0 is no control character
      {"Book/a\xe2\x80\xa8", true},  // U+2028
      {"Book/\xff\xfe", true},       // invalid UTF-8 is not a control character
      {"Book/CON.txt", false},
      {"Book/con", false},
      {"Book/Com1.tar.gz", false},
      {"Book/lpt9", false},
      {"Book/nUl.", false},
      {"Book/AUX.html", false},
      {"Book/prn.x.y", false},
      {"Book/console", true},
      {"Book/com0", true},
      {"Book/com10", true},
      {"Book/lpt", true},
      {"Book/.con", true},
      {"Book/con~1", true},
      {"Book/.GIT", false},
      {".git", false},
      {".Git/config", false},
      {"GIT~1", false},
      {"Book/git~", false},
      {"Book/Git~x", false},
      {"Book/.gitignore", true},
      {"Book/.git.old", true},
      {"Book/xgit~", true},
      // Look-alikes of .git are other names, not the store's folder.
      {"Book/.g\xc4\xb1t", true},             // dotless i
      {"Book/.\xc9\xa1it", true},             // script g
      {"Book/.\xef\xbd\x87\xef\xbd\x89t", true},  // fullwidth g, i
      {"Book/.g\xc4\xb0t", true},             // capital I with dot: lower case is i + U+0307
      // Other characters after a refused ASCII beginning.
      {"Book/Git~\xd0\x93\xd0\xbb\xd0\xb0\xd0\xb2\xd0\xb0", false},  // git~ and Cyrillic
      {"Book/CON.\xd0\x93\xd0\xbb\xd0\xb0\xd0\xb2\xd0\xb0", false},
      {"Book/lPt3.\xc3\xa9.md", false},
      {"Book/Con \xd0\x93\xd0\xbb\xd0\xb0\xd0\xb2\xd0\xb0.md", true},
      {"Book/com\xd0\x93.md", true},
      {"Book/\xd0\x93\xd0\xbb\xd0\xb0\xd0\xb2\xd0\xb0.con", true},
      {"Book/.git\xd0\x90", true},
      {"Book/\xe2\x84\xaaon.md", true},  // Kelvin sign: lower case is k
      {"Book/git~\xe2\x84\xaa", false},
      {"Book/a:b", false},
      {"Book/name.", false},
      {"Book/name ", false},
      {"Book/ leading", true},
      {"Book/na.me", true},
      {"Book/.quorvel.lock", true},  // internal names: refused by the resolvers only
      {"Book/.quorvel-tmp-1", true},
  };
  for (const auto& c : cases) {
    auto got = SanitizeRelative(c.path);
    EXPECT_EQ(got.has_value(), c.ok) << "path: " << c.path;
    if (got) {
      EXPECT_EQ(*got, c.path);
    }
  }
}

TEST(PathRules, ReservedAndDerivedNames) {
  EXPECT_TRUE(IsReserved(".quorvel.lock"));
  EXPECT_TRUE(IsReserved(".quorvel-"));
  EXPECT_TRUE(IsReserved(".quorvel-tmp-123"));
  EXPECT_FALSE(IsReserved(".Quorvel.lock"));
  EXPECT_FALSE(IsReserved(".quorvel"));
  EXPECT_FALSE(IsReserved("x.quorvel-"));
  EXPECT_EQ(DerivedHiddenName("ch1.html"), ".ch1.html");
  EXPECT_TRUE(detail::isWindowsReserved("com9"));
  EXPECT_FALSE(detail::isWindowsReserved("CON"));  // stems arrive lower-cased
}

TEST(PathRules, InsideRoot) {
  struct Case {
    const char* base;
    const char* cand;
    bool inside;
  } cases[] = {
      {"/lib", "/lib", true},         {"/lib", "/lib/a/b", true},  {"/lib", "/lib2", false},
      {"/lib", "/lib/../x", false},   {"/lib/", "/lib/a", true},   {"/lib", "/", false},
      {"/", "/anything", true},       {"lib", "/lib/a", false},    {"lib", "lib/a", true},
      {".", "..", false},             {".", "a/../..x", true},     {"/lib", "/lib/a/../..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::insideRoot(c.base, c.cand), c.inside) << c.base << " " << c.cand;
}

TEST(PathRules, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},           {".", "."},           {"a//b/./c/", "a/b/c"}, {"a/../..", ".."},
      {"../a/../b", "../b"}, {"/../a", "/a"},     {"/a/b/../../..", "/"}, {"//", "/"},
      {"a/..", "."},       {"Книга/./гл.1", "Книга/гл.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST_F(PathsTest, ResolversOnRulesAndInternalNames) {
  struct Case {
    std::string path;
    bool read;    // ResolveLibraryPath accepts
    bool mutate;  // ResolveMutationPath accepts
  } cases[] = {
      {"", false, false},
      {".", true, false},
      {"Book", true, true},
      {"Book/ch1.html", true, true},
      {"Book/new/deeper/file.html", true, true},
      {"Book/.quorvel.lock", false, false},
      {".quorvel.lock", false, false},
      {"Book/.quorvel-tmp-1", false, false},
      {"Book/.quorvel-", false, false},
      {".quorvel-x/a", false, false},
      {"Book/.Quorvel.lock", true, true},
      {"Book/../x", false, false},
      {"Book/CON.txt", false, false},
  };
  for (const auto& c : cases) {
    auto r = ResolveLibraryPath(root, c.path);
    auto m = ResolveMutationPath(root, c.path);
    EXPECT_EQ(r.has_value(), c.read) << c.path;
    EXPECT_EQ(m.has_value(), c.mutate) << c.path;
    if (!r) {
      EXPECT_TRUE(is(r.error(), kPathRefused)) << c.path << ": " << r.error().message();
    }
    if (!m) {
      EXPECT_TRUE(is(m.error(), kPathRefused)) << c.path << ": " << m.error().message();
    }
  }
  EXPECT_EQ(*ResolveLibraryPath(root, "."), root);
  EXPECT_EQ(*ResolveLibraryPath(root + "/", "."), root + "/");  // exactly as passed
  EXPECT_EQ(*ResolveLibraryPath(root, "Book/new/deeper/file.html"), root + "/Book/new/deeper/file.html");
  EXPECT_FALSE(fs::exists(root + "/Book/new"));  // resolving changes nothing
}

TEST_F(PathsTest, SymbolicLinks) {
  fs::create_directory_symlink(root + "/Book", root + "/InLink");
  fs::create_directory_symlink(outside, root + "/OutLink");
  fs::create_symlink(root + "/Book/ch1.html", root + "/Book/file-link");
  fs::create_symlink(root + "/Book/missing", root + "/Book/dangling");
  for (const char* p : {"InLink", "InLink/ch1.html", "OutLink", "OutLink/ch1.html", "Book/file-link",
                        "Book/dangling", "Book/dangling/x"}) {
    auto r = ResolveLibraryPath(root, p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_TRUE(is(r.error(), kPathRefused)) << p;
    EXPECT_FALSE(OpenRead(root, p).has_value()) << p;
  }
  // A root that is itself a link is accepted; paths come back under its target.
  std::string linkRoot = top + "/root-link";
  fs::create_directory_symlink(root, linkRoot);
  EXPECT_EQ(*ResolveLibraryPath(linkRoot, "."), linkRoot);
  EXPECT_EQ(*ResolveLibraryPath(linkRoot, "Book/ch1.html"), root + "/Book/ch1.html");
  auto f = OpenRead(linkRoot, "Book/ch1.html");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(slurp(f->get()), "inside");
}

TEST_F(PathsTest, InspectionFailuresPassThrough) {
  // A file used as a folder: not a refusal, the disk's own failure.
  auto r = ResolveLibraryPath(root, "Book/ch1.html/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(is(r.error(), kPathRefused));
  EXPECT_EQ(r.error().sysErrno(), ENOTDIR);
}

TEST_F(PathsTest, OpenRead) {
  ASSERT_EQ(::mkfifo((root + "/Book/pipe").c_str(), 0644), 0);
  auto ok = OpenRead(root, "Book/ch1.html");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(slurp(ok->get()), "inside");
  EXPECT_EQ(::fcntl(ok->get(), F_GETFL) & O_ACCMODE, O_RDONLY);

  auto missing = OpenRead(root, "Book/none.html");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), kNotExist));
  EXPECT_FALSE(is(missing.error(), kPathRefused));

  for (const char* p : {".", "Book", "Book/pipe", "Book/.quorvel.lock", ""}) {
    auto r = OpenRead(root, p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_TRUE(is(r.error(), kPathRefused)) << p << ": " << r.error().message();
  }
}

// Another thread keeps swapping the checked folder (and the checked file)
// with links to the outside while documents are opened: an open must give
// the library's own content or fail, never the outside file.
TEST_F(PathsTest, OpenReadSwapCannotEscape) {
  fs::create_directory_symlink(outside, root + "/Swap");
  fs::create_symlink(outside + "/ch1.html", root + "/Book/swap-file");
  put(root + "/Book/ch2.html", "inside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = root + "/Book", b = root + "/Swap";
    const std::string fa = root + "/Book/ch2.html", fb = root + "/Book/swap-file";
    while (!stop) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      // Book is a folder again here only part of the time; that is the point.
      ::renameat2(AT_FDCWD, fa.c_str(), AT_FDCWD, fb.c_str(), RENAME_EXCHANGE);
    }
  });
  int opened = 0;
  std::string escaped;
  for (int i = 0; i < 20000 && escaped.empty(); ++i) {
    for (const char* p : {"Book/ch1.html", "Book/ch2.html"}) {
      auto f = OpenRead(root, p);
      if (!f) continue;
      ++opened;
      if (slurp(f->get()) != "inside") escaped = p;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(escaped, "") << "an open escaped the root";
  EXPECT_GT(opened, 0);
}

// Saves replace a document by renaming a new file over it while it is
// being read: every read must open one whole saved version, never be
// refused because the entry it inspected was replaced before the open.
TEST_F(PathsTest, OpenReadFollowsSavesOfTheSameDocument) {
  const std::string doc = root + "/Book/ch1.html";
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // The save's own steps without its flushes, so that replacements come
      // fast enough to land between a reader's inspection and its open.
      const std::string temp = root + "/Book/.quorvel-tmp-" + std::to_string(w);
      while (!stop) {
        put(temp, "saved by " + std::to_string(w));
        ::rename(temp.c_str(), doc.c_str());
      }
    });
  }
  int refused = 0, opened = 0;
  std::string torn;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    auto f = OpenRead(root, "Book/ch1.html");
    if (!f) {
      ++refused;
      continue;
    }
    ++opened;
    std::string text = slurp(f->get());
    if (text != "inside" && !text.starts_with("saved by ")) torn = text;
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused, 0) << "of " << refused + opened << " reads";
  EXPECT_EQ(torn, "");
  EXPECT_GT(opened, 0);
}

// Property: whatever path is accepted lies inside the root and passes
// through no link, for random paths built from hostile pieces.
TEST_F(PathsTest, RandomPathsNeverLeaveTheRoot) {
  fs::create_directory_symlink(outside, root + "/Out");
  fs::create_directory_symlink(root + "/Book", root + "/Book/loop");
  fs::create_directories(root + "/Book/sub");
  const std::vector<std::string> pieces = {
      "Book", "sub", "Out", "loop", "ch1.html", "..", ".", "/", "//", "\\", ":", " ", "a.", ".git",
      "GIT~1", "con", "Con.txt", ".quorvel-tmp-1", ".quorvel.lock", "\xc2\x85", "\t", "\xd1\x91",
      "x", "%2e%2e", "\xef\xbc\x8f"};  // the last is a fullwidth solidus
  std::mt19937 rng(20240611);
  const std::string base = fs::canonical(root).string();
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      if (k && rng() % 3) p += "/";
      p += pieces[rng() % pieces.size()];
    }
    auto r = ResolveLibraryPath(root, p);
    if (!r) continue;
    ++accepted;
    ASSERT_TRUE(SanitizeRelative(p).has_value()) << p;
    if (p == ".") continue;
    ASSERT_TRUE(detail::insideRoot(base, *r)) << p << " -> " << *r;
    // No existing element on the way is a link.
    std::string walk = base;
    for (const auto& part : fs::path(*r).lexically_relative(base)) {
      walk += "/" + part.string();
      struct stat st {};
      if (::lstat(walk.c_str(), &st) == 0) {
        ASSERT_FALSE(S_ISLNK(st.st_mode)) << p;
      }
    }
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace quorvel::library
