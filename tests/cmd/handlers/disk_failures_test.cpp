// Failures of the disk and of names through the real routes: a full disk, a
// read-only folder, a name longer than the file system takes and a file
// where a folder is expected are answered in plain words that never carry the
// library's absolute path; a version that was saved is never answered as a
// conflict; and marks pass the path rules every other route passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cmd/handlers/urlescape.h"
#include "tests/cmd/handlers/versions_api_fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::testing {
namespace {

// A mount of the test, taken away (lazily) when the test ends.
struct Mount {
  std::string at;
  bool done = false;
  ~Mount() {
    if (done) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// A small tmpfs at `at`; false when this machine cannot mount one.
bool mountTmpfs(Mount& m, const std::string& at) {
  fs::create_directories(at);
  m.at = at;
  m.done = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m") == 0;
  return m.done;
}

// `at` seen read-only through a bind mount of itself.
bool bindReadOnly(Mount& m, const std::string& at) {
  m.at = at;
  if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  m.done = true;
  return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Fills the file system of `dir` to its last byte.
void fill(const std::string& dir) {
  {
    std::ofstream f(dir + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (f.write(block.data(), block.size())) {
    }
  }
  std::ofstream f(dir + "/filler2", std::ios::binary);
  while (f.put('x') && f.flush()) {
  }
}

// Text that does not compress: a full disk is not dodged by a small pack.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return s;
}

// 128 Cyrillic letters: 256 bytes, one more than a name may have.
std::string longName() {
  std::string s;
  for (int i = 0; i < 128; ++i) s += "я";
  return s;
}

std::string plain(const char* text) { return std::string(text) + "\n"; }

// The versions routes' fixture: a library with a real store behind the
// program's route table.
class DiskFailures : public VersionsAPI {};

struct RouteCase {
  std::string what, method, target, body;
  int status;
  std::string answer;  // the whole body
};

TEST_F(DiskFailures, NamesTheFileSystemRefusesAreAnsweredPlainly) {
  put("Book/a.txt", "text");
  ASSERT_EQ(::mkfifo((lib_ / "Book/pipe").c_str(), 0644), 0) << std::strerror(errno);
  // A document whose place a folder took while it was open.
  std::filesystem::create_directories(lib_ / "Book/taken.html/inside");
  const std::string name = longName();
  const std::string lng = escapePath("Book/" + name);
  const std::string tooLong = plain(handlers::kNameTooLongText);
  const std::string notFolder = plain(handlers::kNotFolderText);
  auto pair = [](const std::string& to) { return json{{"sourcePath", "Book/a.txt"}, {"targetPath", to}}.dump(); };
  const std::vector<RouteCase> cases = {
      {"new file", "POST", "/api/files/new?path=" + lng, "", 400, tooLong},
      {"save", "POST", "/api/files/write?path=" + lng, "text", 400, tooLong},
      {"new folder", "POST", "/api/folders/new?path=" + lng, "", 400, tooLong},
      {"rename", "POST", "/api/files/rename?path=Book%2Fa.txt&newName=" + escapePath(name), "", 400, tooLong},
      {"copy", "POST", "/api/files/copy", pair("Book/" + name), 400, tooLong},
      {"move", "POST", "/api/files/move", pair(name), 400, tooLong},
      {"tree", "GET", "/api/files/tree?path=" + lng, "", 400, tooLong},
      {"download", "GET", "/api/files/download?path=" + lng, "", 400, tooLong},
      {"delete", "DELETE", "/api/files/delete?path=" + lng, "", 400, tooLong},
      {"new file below a pipe", "POST", "/api/files/new?path=Book%2Fpipe%2Fa.txt", "", 400, notFolder},
      {"save below a pipe", "POST", "/api/files/write?path=Book%2Fpipe%2Fa.txt", "text", 400, notFolder},
      {"new folder below a pipe", "POST", "/api/folders/new?path=Book%2Fpipe%2Fsub", "", 400, notFolder},
      {"tree of a pipe", "GET", "/api/files/tree?path=Book%2Fpipe", "", 400, notFolder},
      {"save over a folder", "POST", "/api/files/write?path=Book%2Ftaken.html", "text", 409,
       plain(handlers::kIsFolderText)},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
    EXPECT_EQ(r.body.find(lib_.path()), std::string::npos) << c.what;
  }
  EXPECT_EQ(readText(lib_ / "Book/a.txt"), "text");
}

TEST_F(DiskFailures, MarksPassThePathRulesOfEveryRoute) {
  put("Book/a.txt", "text");
  fs::create_symlink(lib_ / "Book", lib_ / "Link");
  const std::string refused = "Этот путь не подходит: он ведёт за пределы библиотеки или содержит недопустимое имя.";
  struct Case {
    std::string what, path;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"U+0085", "Book/a\xC2\x85z", "bad_path", handlers::kNameCharacterText},
      {"a trailing dot", "Book/notes.", "bad_path", handlers::kNameTrailingText},
      {"a trailing space", "Book/notes ", "bad_path", handlers::kNameTrailingText},
      {"a link", "Link", "bad_path", refused},
      {"a path through a link", "Link/a.txt", "bad_path", refused},
      {"a 300-byte name", "Book/" + std::string(300, 'x'), "name_too_long", handlers::kNameTooLongText},
  };
  for (const auto& c : cases)
    expectRecord(call("POST", "/api/versions/marks", json{{"path", c.path}, {"on", true}}.dump()), 400, c.code,
                 c.message, c.what);
  EXPECT_EQ(call("GET", "/api/versions/marks").body, "[]\n");
  // A path the rules accept is marked and cleared as before.
  put("Book/drafts/d.txt", "draft");
  EXPECT_EQ(call("POST", "/api/versions/marks", R"({"path":"Book/drafts","on":true})").status, 204);
  EXPECT_EQ(parsed(call("GET", "/api/versions/marks")).size(), 1u);
  EXPECT_EQ(call("POST", "/api/versions/marks", R"({"path":"Book/drafts","on":false})").status, 204);
  EXPECT_EQ(call("GET", "/api/versions/marks").body, "[]\n");
}

// The watch list cannot be replaced (an immutable file) while the version
// itself goes into the store: the answer says both.
TEST_F(DiskFailures, AVersionSavedWithoutItsWatchListSaysSo) {
  put("Other/a.txt", "other");
  ASSERT_EQ(call("POST", "/api/versions/watch", R"({"path":"Other"})").status, 200);
  const std::string list = lib_ / ".git/quorvel-watched.json";
  ASSERT_TRUE(fs::exists(list));
  int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool pinned = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  struct Unpin {
    int fd;
    ~Unpin() {
      int f = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &f) == 0) {
        f &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &f);
      }
      ::close(fd);
    }
  } unpin{fd};
  if (!pinned) GTEST_SKIP() << "files cannot be made immutable here: " << std::strerror(errno);

  put("Book/a.txt", "one");
  auto r = call("POST", "/api/versions", R"({"path":"Book","title":"first"})");
  EXPECT_EQ(r.status, 500) << r.body;
  auto j = parsed(r);
  EXPECT_EQ(j["code"], "saved_partly") << r.body;
  // An immutable file is one the program has no permission to replace.
  EXPECT_EQ(j["message"],
            "Версия сохранена, но список книг под версиями записать не удалось: нет прав на запись в папку "
            "библиотеки.");
  ASSERT_EQ(j["result"]["versions"].size(), 1u) << r.body;
  const std::string hash = j["result"]["versions"][0]["hash"];
  auto listed = parsed(call("GET", "/api/versions?path=Book"));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["hash"], hash);
}

// Every route that writes into the book "Book" (and its version), each
// answered `status`: the file routes with `text`, the version with the record
// of `code` and `message`.
std::vector<RouteCase> writesInBook(int status, const char* text, const std::string& code,
                                    const std::string& message) {
  const std::string said = plain(text);
  return {
      {"save", "POST", "/api/files/write?path=Book%2Fa.txt", "three", status, said},
      {"new file", "POST", "/api/files/new?path=Book%2Fn.txt", "", status, said},
      {"new folder", "POST", "/api/folders/new?path=Book%2Fsub", "", status, said},
      {"delete", "DELETE", "/api/files/delete?path=Book%2Fa.txt", "", status, said},
      {"rename", "POST", "/api/files/rename?path=Book%2Fa.txt&newName=b.txt", "", status, said},
      {"copy", "POST", "/api/files/copy", R"({"sourcePath":"Book/a.txt","targetPath":"Book/c.txt"})", status, said},
      {"version", "POST", "/api/versions", R"({"path":"Book","title":"second"})", status,
       json{{"code", code}, {"message", message}}.dump() + "\n"},
  };
}

TEST_F(DiskFailures, AReadOnlyFolderIsNamedOnEveryRoute) {
  put("Book/a.txt", "one");
  save("Book", "first");
  put("Book/a.txt", "two");
  Mount book, objects;
  if (!bindReadOnly(book, lib_ / "Book") || !bindReadOnly(objects, lib_ / ".git/objects"))
    GTEST_SKIP() << "no read-only bind mount here: " << std::strerror(errno);
  const auto cases = writesInBook(507, handlers::kReadOnlyText, "read_only", handlers::kReadOnlyText);
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
  EXPECT_EQ(readText(lib_ / "Book/a.txt"), "two");
}

// The whole process acting as another user, whose reads the permission
// bits refuse (root reads whatever they say); root again when it ends.
struct AsAnotherUser {
  static constexpr uid_t kUser = 65534;
  bool ok = false;
  explicit AsAnotherUser(const std::string& tree) {
    for (const auto& e : fs::recursive_directory_iterator(tree))
      if (::lchown(e.path().c_str(), kUser, kUser) != 0) return;
    if (::lchown(tree.c_str(), kUser, kUser) != 0) return;
    ok = ::seteuid(kUser) == 0;
  }
  ~AsAnotherUser() {
    if (ok) (void)::seteuid(0);
  }
};

// A file or folder the program may not read leaves the other books'
// status whole and is marked in its own, and a version of its book names
// it as unreadable rather than asking for write permission.
TEST_F(DiskFailures, WhatCannotBeReadIsNamedAndTheOtherBooksAnswered) {
  put("Book/a.txt", "one");
  put("Book/locked/s.txt", "secret");
  put("Other/o.txt", "o");
  save("Book", "first");
  save("Other", "first");
  put("Other/o.txt", "o changed");
  struct Case {
    std::string locked;  // library path made unreadable
    bool folder;
  };
  for (const Case& c : {Case{"Book/a.txt", false}, Case{"Book/locked", true}}) {
    SCOPED_TRACE(c.locked);
    AsAnotherUser user(lib_.path());
    if (!user.ok) GTEST_SKIP() << "cannot act as another user here: " << std::strerror(errno);
    ASSERT_EQ(::chmod((lib_ / c.locked).c_str(), 0), 0);
    if (::faccessat(AT_FDCWD, (lib_ / c.locked).c_str(), R_OK, AT_EACCESS) == 0)
      GTEST_SKIP() << "the permission bits are not enforced here";

    auto status = call("GET", "/api/versions/status");
    ASSERT_EQ(status.status, 200) << status.body;
    json byPath;
    for (const auto& s : parsed(status)) byPath[s["path"].get<std::string>()] = s;
    EXPECT_EQ(byPath["Other"]["changes"], (json{{{"path", "Other/o.txt"}, {"change", "modified"}}})) << status.body;
    EXPECT_EQ(byPath["Book"]["unreadable"], c.locked) << status.body;
    EXPECT_EQ(byPath["Book"]["changes"], json::array()) << status.body;

    auto tree = call("GET", "/api/versions/status/tree");
    ASSERT_EQ(tree.status, 200) << tree.body;
    json marked;
    for (const auto& n : parsed(tree))
      if (n["path"] == c.locked) marked = n;
    EXPECT_EQ(marked["change"], "unreadable") << tree.body;
    EXPECT_EQ(marked["kind"], c.folder ? "dir" : "file") << tree.body;

    expectRecord(call("POST", "/api/versions", json{{"path", "Book"}}.dump()), 403, "unreadable",
                 "«" + c.locked + "» нельзя прочитать: нет прав на чтение. Разрешите чтение в свойствах файла или "
                                  "папки и повторите.",
                 "a version of the book");
    ASSERT_EQ(::chmod((lib_ / c.locked).c_str(), c.folder ? 0755 : 0644), 0);
  }
  EXPECT_EQ(parsed(call("GET", "/api/versions?path=Book")).size(), 1u);
}

// Folders (and files) made immutable, which even root may not write in or
// remove (EPERM), made writable again when the test ends.
struct Immutable {
  std::vector<std::string> dirs;
  ~Immutable() {
    for (const auto& d : dirs) set(d, false);
  }
  static bool set(const std::string& dir, bool on) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    return ok;
  }
  // `dir` and every folder below it.
  bool add(const std::string& dir) {
    std::vector<std::string> all{dir};
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_directory() && !e.is_symlink()) all.push_back(e.path());
    for (const auto& d : all) {
      if (!set(d, true)) return false;
      dirs.push_back(d);
    }
    return true;
  }
  // `path` alone.
  bool one(const std::string& path) {
    if (!set(path, true)) return false;
    dirs.push_back(path);
    return true;
  }
};

// A document that cannot be removed (itself immutable, or its folder one the
// program may not write in while its images folder is writable) is refused
// whole: the document and every image stay.
TEST_F(DiskFailures, ARefusedDeleteKeepsTheDocumentsImages) {
  for (const std::string pinned : {"Book/ch3.html", "Book"}) {
    SCOPED_TRACE(pinned);
    put("Book/ch3.html", "<p><img src=\".ch3.html/1-a.png\"></p>");
    put("Book/.ch3.html/1-a.png", "png");
    Immutable locked;
    if (!locked.one(lib_ / pinned)) GTEST_SKIP() << "files cannot be made immutable here: " << std::strerror(errno);
    auto r = call("DELETE", "/api/files/delete?path=Book%2Fch3.html");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.body, plain(handlers::kNoPermissionText));
    EXPECT_TRUE(fs::exists(lib_ / "Book/ch3.html"));
    EXPECT_EQ(readText(lib_ / "Book/.ch3.html/1-a.png"), "png");
  }
  // Once it may be removed, it goes with its images.
  auto r = call("DELETE", "/api/files/delete?path=Book%2Fch3.html");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(lib_ / "Book/ch3.html"));
  EXPECT_FALSE(fs::exists(lib_ / "Book/.ch3.html"));
}

// A folder the program may not write in: the plain text of it on every
// route, never the library's path, nothing changed.
TEST_F(DiskFailures, AFolderWithoutWritePermissionIsNamedOnEveryRoute) {
  put("Book/a.txt", "one");
  save("Book", "first");
  put("Book/a.txt", "two");
  Immutable locked;
  if (!locked.add(lib_ / "Book") || !locked.add(lib_ / ".git"))
    GTEST_SKIP() << "folders cannot be made immutable here: " << std::strerror(errno);
  const auto cases =
      writesInBook(403, handlers::kNoPermissionText, "no_permission",
                   "Нет прав на запись в папку библиотеки или в её папку версий .git: разрешите запись в свойствах "
                   "папки и повторите попытку.");
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
    EXPECT_EQ(r.body.find(lib_.path()), std::string::npos) << c.what;
  }
  EXPECT_EQ(readText(lib_ / "Book/a.txt"), "two");
  EXPECT_EQ(parsed(call("GET", "/api/versions?path=Book")).size(), 1u);
}

TEST_F(DiskFailures, AFullLibraryDiskIsNamedOnEveryRoute) {
  // The fixture's library stays the store of record; this test's library
  // lives on a small file system of its own.
  TempDir dir;
  Mount disk;
  if (!mountTmpfs(disk, dir / "mnt")) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  const std::string root = dir / "mnt/lib";
  fs::create_directories(root + "/Book");
  writeText(root + "/Book/a.txt", "one");
  auto opened = versions::Service::Open(root);
  ASSERT_TRUE(opened) << opened.error().message();
  auto svc = *opened;
  handlers::SetDocumentsDir(root);
  handlers::SetCurrentVersionService(svc);
  struct Back {
    std::shared_ptr<versions::Service> svc;
    std::string docs;
    std::shared_ptr<versions::Service> fixture;
    ~Back() {
      handlers::SetCurrentVersionService(fixture);
      handlers::SetDocumentsDir(docs);
      (void)svc->Close();
    }
  } back{svc, lib_.path(), svc_};
  save("Book", "first");
  const std::string text = noise(32 * 1024);
  writeText(root + "/Book/a.txt", text);
  fill(dir / "mnt");

  const std::string full = plain(handlers::kDiskFullText);
  const std::vector<RouteCase> cases = {
      {"save", "POST", "/api/files/write?path=Book%2Fa.txt", std::string(64 * 1024, 'c'), 507, full},
      {"copy", "POST", "/api/files/copy", R"({"sourcePath":"Book/a.txt","targetPath":"Book/c.txt"})", 507, full},
      {"version", "POST", "/api/versions", R"({"path":"Book","title":"second"})", 507,
       json{{"code", "disk_full"}, {"message", handlers::kDiskFullText}}.dump() + "\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
  EXPECT_EQ(readText(root + "/Book/a.txt"), text);
  EXPECT_FALSE(fs::exists(root + "/Book/c.txt"));
}

// A disk that fills up while a reclaim compacts the store: the chosen
// backups are gone by then, and the answer says so and that only the
// compaction is left; the same request, once there is room, finishes it.
TEST_F(DiskFailures, AReclaimCutShortByAFullDiskSaysWhatIsLeftAndFinishesWhenAskedAgain) {
  TempDir dir;
  Mount disk;
  if (!mountTmpfs(disk, dir / "mnt")) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  const std::string root = dir / "mnt/lib";
  fs::create_directories(root + "/Book");
  auto opened = versions::Service::Open(root);
  ASSERT_TRUE(opened) << opened.error().message();
  auto svc = *opened;
  handlers::SetDocumentsDir(root);
  handlers::SetCurrentVersionService(svc);
  struct Back {
    std::shared_ptr<versions::Service> svc;
    std::string docs;
    std::shared_ptr<versions::Service> fixture;
    ~Back() {
      handlers::SetCurrentVersionService(fixture);
      handlers::SetDocumentsDir(docs);
      (void)svc->Close();
    }
  } back{svc, lib_.path(), svc_};
  // Text that does not compress, so the new pack needs room the disk has
  // not got.
  const std::string text = noise(512 * 1024);
  writeText(root + "/Book/a.txt", text);
  ASSERT_EQ(call("POST", "/api/versions/watch", R"({"path":"Book"})").status, 200);
  save("Book", "first");
  writeText(root + "/Book/a.txt", std::string(text.rbegin(), text.rend()));
  save("Book", "second");
  auto pruned = call("POST", "/api/versions/prune", json{{"path", "Book"}, {"policy", {{"mode", "keep"}, {"keep", 1}}}}.dump());
  ASSERT_EQ(pruned.status, 200) << pruned.body;
  const std::string ref = json::parse(pruned.body)["backupRef"];
  const std::string body = json{{"path", "Book"}, {"backups", {ref}}}.dump();

  // Full but for a few pages: the reclaim's own note fits, its pack does not.
  fill(dir / "mnt");
  fs::remove(dir / "mnt/filler2");
  fs::resize_file(dir / "mnt/filler", fs::file_size(dir / "mnt/filler") - 16 * 1024);
  auto cut = call("POST", "/api/versions/reclaim", body);
  EXPECT_EQ(cut.status, 507) << cut.body;
  EXPECT_EQ(json::parse(cut.body, nullptr, false),
            (json{{"code", "disk_full"},
                  {"message",
                   "Выбранные резервные копии удалены, но сжать хранилище не удалось: на диске нет места. Освободите "
                   "место и повторите «Освободить место» с теми же копиями — останется только сжатие."}}))
      << cut.body;
  EXPECT_EQ(call("GET", "/api/versions/backups?path=Book").body, "[]\n");

  fs::remove(dir / "mnt/filler");
  auto again = call("POST", "/api/versions/reclaim", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["removed"], json::array({ref}));
  EXPECT_EQ(gitFsckProblems(root + "/.git"), "");
  EXPECT_EQ(readText(root + "/Book/a.txt"), std::string(text.rbegin(), text.rend()));
}

TEST_F(DiskFailures, AFullFolderServerIsNamed) {
  TempDir dir;
  Mount disk;
  if (!mountTmpfs(disk, dir / "mnt")) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  const std::string shelf = dir / "mnt/shelf";
  fs::create_directories(shelf);
  versions::InstallRemoteSync(nullptr);
  ASSERT_EQ(call("POST", "/api/remotes", json{{"name", "shelf"}, {"url", shelf}}.dump()).status, 200);
  put("Book/a.txt", "one");
  save("Book", "first");
  const std::string push = R"({"remote":"shelf","paths":["Book"]})";
  ASSERT_EQ(call("POST", "/api/versions/push", push).status, 200);

  put("Book/a.txt", noise(256 * 1024));
  save("Book", "second");
  fill(dir / "mnt");
  expectRecord(call("POST", "/api/versions/push", push), 507, "disk_full", handlers::kDiskFullText,
               "push to a full folder");
}

}  // namespace
}  // namespace quorvel::testing
