// Downloads with byte ranges, folder archives, manuscript assembly and the
// library search, served by the real route table over HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/handlers/archive_service.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-tools.h"
#include "cmd/handlers/library_epoch.h"
#include "internal/docencoding/docencoding.h"
#include "tests/internal/docencoding/sample_text.h"
#include "tests/support/as_nobody.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using handlers::parseRange;

// Exercises downloads, folder archives, manuscript building and search, mostly through HTTP calls
// to one shared server, with some helpers called directly. Each fixture test gets a fresh library
// and a fresh install folder, installed through process-wide setters that the shared server's
// handlers then use. A typical test puts files into the library, makes a call and compares the
// reply with the bytes on disk. Archives take two steps: a POST returns a key, and a GET with that
// key fetches the zip. Time-dependent cache tests use a clock of their own instead of waiting.
void mkdirs(const std::string& p) { fs::create_directories(p); }

// Each test starts with an empty library and no archives, though the server behind `call` is
// shared by the whole test program.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = std::make_unique<TempDir>();
    install_ = std::make_unique<TempDir>();
    handlers::SetDocumentsDir(lib_->path());
    handlers::SetArchives(std::make_shared<handlers::ArchiveService>(install_->path()));
  }
  // Lets go of the process-wide archive service while its folder still exists: the temporary
  // folders are members, and those are destroyed after TearDown.
  void TearDown() override { handlers::SetArchives(nullptr); }

  // Every call carries the current library epoch: other tests of this
  // binary switch libraries.
  HttpReply call(const std::string& method, const std::string& target, const Headers& h = {},
                 const std::string& body = {}) {
    Headers headers = h;
    headers.emplace_back(handlers::kEpochHeader, handlers::LibraryEpoch());
    return request(appServer().port(), method, target, headers, body);
  }
  // Returns the parsed reply, which is JSON null rather than an empty array when nothing matched.
  // `raw` gives access to the headers and the exact body.
  nlohmann::json search(const std::string& query, HttpReply* raw = nullptr) {
    auto r = call("POST", "/api/search", {}, nlohmann::json{{"query", query}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    if (raw) *raw = r;
    return nlohmann::json::parse(r.body);
  }
  std::string lib(const std::string& rel) const { return *lib_ / rel; }
  // Creates missing parent folders first, so a test can name a nested file straight away. An
  // existing file is replaced.
  void put(const std::string& rel, const std::string& content) {
    mkdirs(fs::path(lib(rel)).parent_path());
    writeText(lib(rel), content);
  }

  std::unique_ptr<TempDir> lib_, install_;
};

// --- byte ranges -----------------------------------------------------------------

TEST(ParseRange, Table) {
  struct Case {
    const char* header;
    std::int64_t size;
    std::int64_t start, end;  // start < 0: "invalid range"
  };
  // Both ends are inclusive, so the last valid index is size - 1. For "bytes=-500" of 1000 bytes
  // the start is 1000 - 500 = 500 and the end 999; of 200 bytes the start stops at 0.
  const Case cases[] = {
      {"bytes=0-1048575", 1000, -1, 0},      // end beyond the file is refused, not shortened
      {"bytes=0-1048575", 1048576, 0, 1048575},
      {"bytes=100-", 1000, 100, 999},        // open-ended
      {"bytes=-500", 200, 0, 199},           // suffix longer than the file: the whole file
      {"bytes=-500", 1000, 500, 999},        // suffix
      {"bytes=0-0", 10, 0, 0},
      {"bytes=999-999", 1000, 999, 999},
      {"bytes=1000-", 1000, -1, 0},          // starts past the end
      {"bytes=5-2", 10, -1, 0},
      {"bytes=", 10, -1, 0},
      {"items=0-5", 10, -1, 0},
      {"bytes=0-1,5-6", 10, -1, 0},          // several ranges are not served
      {"bytes=-0", 10, -1, 0},
      {"bytes=0-5", 0, -1, 0},               // any range of an empty file
      {"bytes=-5", 0, -1, 0},
      {"bytes=a-5", 10, -1, 0},
      {"bytes=--5", 10, -1, 0},
      {"bytes=99999999999999999999-", 10, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
    auto r = parseRange(c.header, c.size);
    if (c.start < 0) {
      ASSERT_FALSE(r);
      // The error is matched by identity as well as by text, because callers can tell it apart
      // through kInvalidRange.
      EXPECT_TRUE(is(r.error(), handlers::kInvalidRange));
      EXPECT_EQ(r.error().message(), "invalid range");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->start, c.start);
      EXPECT_EQ(r->end, c.end);
      // Plus one because the end is included: 100 to 999 is 900 bytes, and 0 to 0 is one.
      EXPECT_EQ(r->length, c.end - c.start + 1);
    }
  }
}

TEST_F(Tools, DownloadWholeRangesAndFolders) {
  std::string data(1000, '\0');
  // The values wrap at 256 and repeat only every 256 bytes, so a range that starts a few bytes off
  // gives different content. They also include zero bytes and bytes that are not valid text.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  put("Книга/глава.html", data);
  std::string big(1048576, 'x');
  // The last byte differs from the rest, so a reply that lost or misplaced its end cannot pass as
  // equal.
  big[1048575] = 'y';
  put("big.txt", big);

  const std::string file = "/api/files/download?path=" + escapePath("Книга/глава.html");
  auto r = call("GET", file);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=глава.html");
  EXPECT_EQ(r.header("Content-Length"), "1000");

  struct Case {
    const char* range;
    int status;
    std::size_t from, count;
  };
  const Case cases[] = {
      {"bytes=0-1048575", 416, 0, 0}, {"bytes=100-", 206, 100, 900}, {"bytes=-500", 206, 500, 500},
      {"bytes=0-0", 206, 0, 1},       {"bytes=5-2", 416, 0, 0},       {"bytes=0-1,5-6", 416, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    r = call("GET", file, {{"Range", c.range}});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 206) {
      EXPECT_EQ(r.body, data.substr(c.from, c.count));
      // The end is from + count - 1: for "bytes=-500" that gives "bytes 500-999/1000". The total
      // is the file's size, not the length of the part.
      EXPECT_EQ(r.header("Content-Range"),
                "bytes " + std::to_string(c.from) + "-" + std::to_string(c.from + c.count - 1) + "/1000");
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.count));
      // The file name is sent with the whole file only; a partial reply carries no
      // Content-Disposition.
      EXPECT_EQ(r.header("Content-Disposition"), "");
    } else {
      EXPECT_EQ(r.body, "invalid range\n");
      // A refused range of a plain file gives no size, whereas the same refusal for an archive,
      // checked in the archive test, does.
      EXPECT_EQ(r.header("Content-Range"), "");
    }
  }

  // The range covers the file exactly, 1048576 bytes ending at index 1048575, and is still
  // answered as partial content, not as a plain 200.
  r = call("GET", "/api/files/download?path=big.txt", {{"Range", "bytes=0-1048575"}});
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.body, big);
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-1048575/1048576");

  r = call("GET", "/api/files/download?path=" + escapePath("Книга"));
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["type"], "folder");
  EXPECT_EQ(j["name"], "Книга");
  EXPECT_EQ(j["path"], "Книга");
  // Nineteen characters fit a date and a time to the second: 10 + 1 + 8.
  EXPECT_EQ(j["modTime"].get<std::string>().size(), 19u);
  r = call("GET", "/api/files/download?path=.");
  ASSERT_EQ(r.status, 200);
  // For "." the name comes from the library folder itself, since the requested path holds no
  // usable one.
  EXPECT_EQ(nlohmann::json::parse(r.body)["name"], fs::path(lib_->path()).filename().string());

  EXPECT_EQ(call("GET", "/api/files/download").status, 400);
  EXPECT_EQ(call("GET", "/api/files/download?path=../x").body, "Invalid path\n");
  EXPECT_EQ(call("GET", "/api/files/download?path=none.txt").body, "File or folder not found\n");
  EXPECT_EQ(call("POST", "/api/files/download?path=big.txt").status, 405);
  // The link is refused even though its target lies inside the library and can be downloaded under
  // its own name.
  fs::create_symlink(lib("big.txt"), lib("link.txt"));
  EXPECT_EQ(call("GET", "/api/files/download?path=link.txt").status, 400);
}

// A file that fails while being sent cannot change the status any more: the
// stream is given up and the server closes the connection instead of ending
// a reply that would look complete.
TEST(DownloadStream, AbortedStreamIsNotFinished) {
  // Records what reaches the connection. Head and body calls report success, so an unfinished
  // reply can come only from the abort, not from a failing sink.
  struct Sink : http::ReplySink {
    std::string body;
    bool finished = false;
    bool sendHead(int, const std::vector<std::pair<std::string, std::string>>&,
                  std::optional<std::uint64_t>) override {
      return true;
    }
    bool sendBody(std::string_view b) override {
      body.append(b);
      return true;
    }
    bool finish() override { return finished = true; }
  } sink;
  http::Response w(&sink, false);
  // Ten bytes are announced and five sent, so the client can tell that the reply was cut short.
  ASSERT_TRUE(w.startStream(10));
  ASSERT_TRUE(w.writeStream("12345"));
  w.abortStream();
  EXPECT_FALSE(w.writeStream("67890"));
  EXPECT_FALSE(w.complete());
  EXPECT_FALSE(sink.finished);
  EXPECT_EQ(sink.body, "12345");
}

// --- folder archives -------------------------------------------------------------

// The unzip program from PATH; "" when it is not installed.
std::string unzipPath() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The bound is inclusive so that an empty entry after a trailing colon is still looked at. For
  // "/a:/b" the loop tries /a/unzip, then /b/unzip; i then becomes 6, past the length of 5, and
  // the loop ends.
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string candidate = path.substr(i, j - i) + "/unzip";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return {};
}

// The UTF-8 locale lets unzip print Cyrillic names as they are; in a plain C locale the listing
// could not be compared with them.
std::string unzipList(const std::string& zip) {
  auto res = runProcess({{unzipPath(), "-l", zip}, {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}, {}, ""});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  return res.out;
}

TEST_F(Tools, FolderArchiveListsEveryIncludedFileWithCyrillicNames) {
  if (unzipPath().empty()) GTEST_SKIP() << "unzip is not installed (scripts/setup.sh installs it)";
  put("Книга/Глава первая.html", "<p>Текст</p>");
  // A hidden folder named after a document belongs to it and goes into the archive, while the
  // picture stored beside this sidecar is left out by includeImages=false.
  put("Книга/.Глава первая.html/encoding.json", R"({"version":1,"encoding":"windows-1251","source":"user"})");
  put("Книга/.Глава первая.html/рисунок.png", "png");
  put("Книга/.build", "+ Глава первая.html\n");
  put("Книга/.bookmarks", "[]");
  put("Книга/Черновики/план", "план");
  put("Книга/обложка.pdf", "%PDF");
  put("Книга/.git/config", "x");
  put("Книга/.quorvel-tmp-123", "scratch");
  // The name .git leads to skipping only when it is a folder; as a plain file it is archived.
  put("Книга/sub/.git", "a file named .git is archived");
  // Points outside the library: following it would put a system file into the archive, so the link
  // must not appear in the listing.
  fs::create_symlink("/etc/hostname", lib("Книга/ссылка"));

  // Neither "True" nor "1" switches an option on: the PDF stays out of this archive, while
  // includeAll=true further down brings it in.
  auto r = call("POST", "/api/folders/download?path=" + escapePath("Книга") +
                            "&includeImages=false&includeBinary=True&includeAll=1");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string key = nlohmann::json::parse(r.body)["archiveKey"];
  EXPECT_TRUE(key.starts_with("archive-"));

  // With an archive key present the path is ignored: the download is named after the archived
  // folder, not ignored.txt.
  auto zip = call("GET", "/api/files/download?archive=" + key + "&path=ignored.txt");
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("Content-Disposition"), "attachment; filename=Книга.zip");
  EXPECT_EQ(zip.header("Content-Type"), "application/octet-stream");
  const std::string local = *install_ / "copy.zip";
  writeText(local, zip.body);
  const std::string listing = unzipList(local);
  // The leading spaces and the line end make this a match of the whole name, so "sub/" is not
  // satisfied by the line for "sub/.git".
  for (const char* name : {"Глава первая.html", ".Глава первая.html/", ".Глава первая.html/encoding.json",
                           ".build", ".bookmarks", "Черновики/", "Черновики/план", "sub/", "sub/.git"})
    EXPECT_NE(listing.find(std::string("   ") + name + "\n"), std::string::npos) << name << "\n" << listing;
  // Matched anywhere in the listing, without the surrounding spaces, so that a skipped file would
  // also be noticed under some folder.
  for (const char* name : {"рисунок.png", "обложка.pdf", ".git/", "config", ".quorvel-tmp", "ссылка"})
    EXPECT_EQ(listing.find(name), std::string::npos) << name << "\n" << listing;
  EXPECT_EQ(listing.find("Книга/"), std::string::npos);  // contents sit at the top

  // Every entry with a non-ASCII name carries the UTF-8 flag (bit 11) in the
  // central directory, so any unzip shows the Cyrillic names.
  int flagged = 0;
  // Walks the central directory by searching for its entry signature. Within an entry the flags
  // are at offset 8, the method at 10 and the name length at 28; the name itself starts at 46.
  for (std::size_t at = zip.body.find("PK\x01\x02"); at != std::string::npos;
       at = zip.body.find("PK\x01\x02", at + 4)) {
    // Zip stores numbers with the low byte first: the bytes 00 08 give 0x800, which is bit 11.
    auto u16 = [&](std::size_t o) {
      return static_cast<unsigned>(static_cast<unsigned char>(zip.body[at + o])) |
             static_cast<unsigned>(static_cast<unsigned char>(zip.body[at + o + 1])) << 8;
    };
    std::string name = zip.body.substr(at + 46, u16(28));
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    EXPECT_EQ((u16(8) & 0x800) != 0, !ascii) << name;
    EXPECT_EQ(u16(10), name.ends_with("/") ? 0u : 8u) << name;  // Deflate for files
    flagged += !ascii;
  }
  // The chapter, its hidden folder, the sidecar in it, the drafts folder and the plan in that
  // folder. The sidecar counts because the name holds the whole path.
  EXPECT_EQ(flagged, 5);

  // Unlike the listing, this unpacks every entry in memory and checks its checksum.
  auto test = runProcess({{unzipPath(), "-t", local}, {"LANG=C.UTF-8"}, {}, ""});
  EXPECT_EQ(test.exitCode, 0) << test.out;

  // The same folder again: a second file, another key; ranges of archives.
  r = call("POST", "/api/folders/download?path=" + escapePath("Книга") + "&includeAll=true");
  ASSERT_EQ(r.status, 200);
  const std::string key2 = nlohmann::json::parse(r.body)["archiveKey"];
  EXPECT_NE(key, key2);
  // The name Книга.zip is taken by the first archive, which must stay as it is because its key is
  // still valid.
  EXPECT_TRUE(exists(*install_ / "downloads/Книга-1.zip"));
  EXPECT_NE(unzipList(*install_ / "downloads/Книга-1.zip").find("обложка.pdf"), std::string::npos);
  auto part = call("GET", "/api/files/download?archive=" + key, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, zip.body.substr(0, 4));
  part = call("GET", "/api/files/download?archive=" + key, {{"Range", ""}});  // no range asked
  EXPECT_EQ(part.status, 200) << part.body;
  EXPECT_TRUE(part.body == zip.body);
  part = call("GET", "/api/files/download?archive=" + key, {{"Range", "bytes=0-99999999"}});
  EXPECT_EQ(part.status, 416);
  // An asterisk in place of the range, followed by the full size, tells the client what it could
  // ask for instead.
  EXPECT_EQ(part.header("Content-Range"), "bytes */" + std::to_string(zip.body.size()));

  // Two different failures: this key was not handed out, while the key used after the removal
  // below is still known but its file is gone.
  EXPECT_EQ(call("GET", "/api/files/download?archive=archive-1").body, "Archive not found or expired\n");
  fs::remove(*install_ / "downloads/Книга.zip");
  EXPECT_EQ(call("GET", "/api/files/download?archive=" + key).body, "Archive file not found\n");

  EXPECT_EQ(call("POST", "/api/folders/download?path=" + escapePath("Книга/.build")).body,
            "Path is not a folder\n");
  EXPECT_EQ(call("POST", "/api/folders/download?path=none").body, "Folder not found\n");
  EXPECT_EQ(call("POST", "/api/folders/download").body, "Path parameter required\n");
  EXPECT_EQ(call("GET", "/api/folders/download?path=Книга").status, 405);
}

TEST_F(Tools, EmptyFolderStillGivesAnArchive) {
  if (unzipPath().empty()) GTEST_SKIP() << "unzip is not installed (scripts/setup.sh installs it)";
  mkdirs(lib("Пусто"));
  auto r = call("POST", "/api/folders/download?path=" + escapePath("Пусто"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto zip = call("GET", "/api/files/download?archive=" + std::string(nlohmann::json::parse(r.body)["archiveKey"]));
  ASSERT_EQ(zip.status, 200);
  writeText(*install_ / "e.zip", zip.body);
  // Run directly because unzipList expects exit code 0, and unzip reports an archive without
  // entries as a warning. Both output streams are searched for its message.
  auto res = runProcess({{unzipPath(), "-l", *install_ / "e.zip"}, {}, {}, ""});
  EXPECT_NE((res.out + res.err).find("zipfile is empty"), std::string::npos) << res.out << res.err;
}

TEST(ArchiveNames, SanitizeAndSelection) {
  // Forbidden characters turn into dashes and none is left at the end, so "c*" ends as "c". When
  // nothing usable remains, the name becomes "archive".
  EXPECT_EQ(handlers::sanitizeFilename("a:b|c*"), "a-b-c");
  EXPECT_EQ(handlers::sanitizeFilename("??**"), "archive");
  EXPECT_EQ(handlers::sanitizeFilename("  x/y\\z<>\"  "), "x-y-z");
  // The no-break and ideographic spaces are trimmed as well as the ordinary one.
  EXPECT_EQ(handlers::sanitizeFilename("\u00a0Книга\u3000"), "Книга");
  struct Case {
    const char* path;
    bool images, binary, all, included;
  };
  // The extension is compared without regard to case, and the options do not imply each other:
  // images does not admit a PDF, and binary does not admit an SVG. Only `all` admits everything
  // listed here.
  const Case cases[] = {
      {"a.html", false, false, false, true}, {"noext", false, false, false, true},
      {"p.PNG", false, false, false, false}, {"p.png", true, false, false, true},
      {"d.pdf", true, false, false, false},  {"d.pdf", false, true, false, true},
      {"v.mkv", false, false, true, true},   {".x/y.svg", false, true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handlers::shouldIncludeFile(c.path, false, c.images, c.binary, c.all), c.included) << c.path;
}

TEST(ArchiveCache, ExpiryOnLookupAndBySweeper) {
  TempDir dir;
  // Atomic because the sweeper thread reads the clock while the test moves it.
  std::atomic<std::int64_t> offsetSec{0};
  const auto start = std::chrono::system_clock::now();
  // The time is frozen at `start` plus the offset, so expiry depends on the offset alone and not
  // on how long the test takes.
  auto clock = [&] { return start + std::chrono::seconds(offsetSec.load()); };
  auto make = [&](const std::string& name) {
    std::string p = dir / name;
    writeText(p, "zip");
    return p;
  };

  {
    handlers::ArchiveService svc(dir.path(), clock);
    const std::string a = make("a.zip");
    ASSERT_TRUE(svc.AddArchiveToCache(a, "k1"));
    // A key already in the cache is refused, not overwritten, so the first entry keeps its file
    // and its expiry.
    EXPECT_FALSE(svc.AddArchiveToCache(a, "k1"));
    // An entry lives for 300 seconds: it is still found at 299 and at exactly 300, and is gone at
    // 301.
    offsetSec = 4 * 60 + 59;
    EXPECT_EQ(svc.GetArchiveFromCache("k1"), a);
    offsetSec = 5 * 60;  // not after the expiry yet
    EXPECT_EQ(svc.GetArchiveFromCache("k1"), a);
    offsetSec = 5 * 60 + 1;
    EXPECT_EQ(svc.GetArchiveFromCache("k1"), std::nullopt);
    EXPECT_FALSE(exists(a));  // deleted by the lookup itself
  }

  // Turned back for a second service; the first ended with its block, so nothing else is reading
  // this clock.
  offsetSec = 0;
  handlers::ArchiveService svc(dir.path(), clock);
  const std::string b = make("b.zip"), c = make("c.zip");
  ASSERT_TRUE(svc.AddArchiveToCache(b, "kb"));
  offsetSec = 120;
  // Added at 120 seconds, so it expires at 420, while b expires at 300. At 330 the sweeper has
  // exactly one of them to delete.
  ASSERT_TRUE(svc.AddArchiveToCache(c, "kc"));
  svc.StartCleanup(std::chrono::milliseconds(5));
  offsetSec = 5 * 60 + 30;  // b expired, c not
  // Waits at most 400 × 5 ms, two seconds, for the sweeper, and stops as soon as the file is gone.
  // No lookup is made before that, since a lookup would delete b itself.
  for (int i = 0; i < 400 && exists(b); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(exists(b));
  EXPECT_TRUE(exists(c));
  EXPECT_EQ(svc.GetArchiveFromCache("kc"), c);
  // The sweeper drops the entry along with its file, so the key is no longer known.
  EXPECT_EQ(svc.GetArchiveFromCache("kb"), std::nullopt);

  // The downloads folder is made with its missing parents.
  handlers::ArchiveService nested(dir / "not/yet");
  auto reserved = nested.getAvailableArchivePath("x");
  ASSERT_TRUE(reserved) << reserved.error().message();
  EXPECT_EQ(*reserved, dir / "not/yet/downloads/x.zip");
}

// --- manuscript assembly ---------------------------------------------------------

std::string today() {
  // Uses local time, the same day that appears in a built manuscript's name. The reentrant
  // conversion matters because the server's threads run in the same process, and ten characters
  // plus the terminator fit in 16 bytes.
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST_F(Tools, BuildJoinsInOrderWithSeparators) {
  put("Книга/Черновики/a.html", "A");
  // The two bytes are not valid UTF-8, so any decoding on the way into the manuscript would change
  // them.
  put("Книга/Черновики/c.html", "C\xC0\xE1");  // joined as stored, not decoded
  put("Книга/Черновики/sub/x.html", "X");
  put("Книга/x.html", "outside");
  mkdirs(lib("Книга/Черновики/folder"));
  fs::create_symlink("/etc/hostname", lib("Книга/Черновики/link.html"));

  // Returns the whole reply and checks nothing, so the same helper serves the builds that must
  // fail.
  auto build = [&](const std::string& folder, const nlohmann::json& files, const std::string& where) {
    nlohmann::json body = {{"folderPath", folder}, {"files", files}, {"buildLocation", where}};
    return call("POST", "/api/files/build", {}, body.dump());
  };
  // Only the first and last entries are files directly in the folder. Between them come a missing
  // file, one in a subfolder, a backslash path, a folder and a link, and each is passed over
  // without failing the build.
  auto r = build("Книга/Черновики",
                 {"c.html", "missing.html", "sub/x.html", "..\\x.html", "folder", "link.html", "a.html"},
                 "parent");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string rel = "Книга/Черновики." + today();
  EXPECT_EQ(nlohmann::json::parse(r.body)["path"], rel);
  // Every entry after the first brings its separator, used or not.
  EXPECT_EQ(readText(lib(rel)), "C\xC0\xE1" + std::string(12, '\n') + "A");

  r = build("Книга/Черновики", {"a.html"}, "parent");  // same day: replaced
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(readText(lib(rel)), "A");

  // The trailing slash does not change the result's name, and the subfolder for finished texts did
  // not exist before this build.
  r = build("Книга/Черновики/", {"a.html", "c.html"}, "subfolder");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["path"], "Книга/Черновики/Готовый текст/Черновики." + today());
  r = build("Книга/Черновики", {"a.html"}, "inside");
  EXPECT_EQ(nlohmann::json::parse(r.body)["path"], "Книга/Черновики/Черновики." + today());

  // A top-level folder's "parent" result lands at the top of the library.
  r = build("Книга", {"x.html"}, "parent");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["path"], "Книга." + today());

  struct Fail {
    std::string folder;
    nlohmann::json files;
    std::string where;
    int status;
    std::string body;
  };
  // A name is refused for containing ".." anywhere, even "a..b", which leads to no parent. The
  // root has no place above it within the library, hence 403 for "parent". When no chosen file can
  // be read, nothing is built.
  const Fail fails[] = {
      {".", {"x.html"}, "parent", 403, "Сюда собранный текст положить нельзя: выберите другое место."},
      {"a..b", {"x.html"}, "inside", 400, "Invalid path"},
      {"../x", {"x.html"}, "inside", 400, "Invalid path"},
      {"Книга", nlohmann::json::array(), "inside", 400, "Folder path and files required"},
      {"Нет", {"x.html"}, "inside", 404, handlers::kNoSuchPlaceText},
      {"Книга", {"x.html"}, "elsewhere", 400, "Invalid build location"},
      {"Книга/Черновики", {"missing.html", "sub/x.html"}, "inside", 400,
       "Ни один из выбранных файлов не удалось прочитать: текст не собран."},
  };
  for (const auto& f : fails) {
    SCOPED_TRACE(f.folder + " " + f.where);
    r = build(f.folder, f.files, f.where);
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(r.body, f.body + "\n");
  }
  // The last failing case aims at the path where an earlier build left "A". The file may be absent
  // or hold that text, but must not have been replaced by an empty or partial result.
  EXPECT_FALSE(exists(lib("Книга/Черновики/Черновики." + today())) &&
               readText(lib("Книга/Черновики/Черновики." + today())) != "A");
  EXPECT_EQ(call("POST", "/api/files/build", {}, "{not json").body, "Invalid JSON\n");
  // A JSON null parses, so it is treated as a request with no fields and not as broken JSON.
  EXPECT_EQ(call("POST", "/api/files/build", {}, "null").body, "Folder path and files required\n");

  // A library folder named with a trailing "/": the root's result is still
  // named after the folder.
  put("top.html", "T");
  // A path ending in a slash has an empty last component, so taking the name from it directly
  // would give a result called only ".<date>".
  handlers::SetDocumentsDir(lib_->path() + "/");
  r = build(".", {"top.html"}, "inside");
  // Put back before the first assertion, so a failed one cannot leave the altered spelling in
  // place.
  handlers::SetDocumentsDir(lib_->path());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string rootResult = fs::path(lib_->path()).filename().string() + "." + today();
  EXPECT_EQ(nlohmann::json::parse(r.body)["path"], rootResult);
  EXPECT_EQ(readText(lib(rootResult)), "T");
  EXPECT_EQ(call("GET", "/api/files/build").status, 405);
}

// A book whose chapters are stored in different encodings: the manuscript
// opens as UTF-8 with every chapter's text; a book in one legacy encoding
// keeps its bytes and opens in that encoding.
TEST_F(Tools, BuildReadsEachChapterInItsOwnEncoding) {
  const std::string prologue = "<p>Пролог: зима пришла рано.</p>";
  const std::string first = "<p>Глава первая. Снег лёг на крыши.</p>";
  const std::string second = "<p>Глава вторая. " + docencoding::testdata::kRussianParagraph + "</p>";
  const std::string draft = "Черновик: Пётр уезжает в Санкт-Петербург.";
  put("Зимний роман/Пролог", prologue);
  put("Зимний роман/Глава 1", first);
  put("Зимний роман/Глава 2.html", docencoding::Encode("koi8-r", second).bytes);  // detected
  put("Зимний роман/Черновик.txt", docencoding::Encode("windows-1251", draft).bytes);
  // The sidecar names the encoding outright, so this chapter does not depend on detection as
  // chapter two does.
  ASSERT_TRUE(docencoding::WriteSidecar(lib("Зимний роман/Черновик.txt"), {1, "windows-1251", "user"}));

  auto build = [&](const std::string& folder, const nlohmann::json& files) {
    nlohmann::json body = {{"folderPath", folder}, {"files", files}, {"buildLocation", "inside"}};
    return call("POST", "/api/files/build", {}, body.dump());
  };
  auto open = [&](const std::string& rel) { return call("GET", "/api/files/read?path=" + escapePath(rel)); };

  // First a result in one legacy encoding: its bytes as stored, and a
  // sidecar that opens it in that encoding.
  auto r = build("Зимний роман", {"Черновик.txt"});
  ASSERT_EQ(r.status, 200) << r.body;
  // Both builds below write to this one path, which is what lets an outdated sidecar meet new
  // content.
  const std::string result = "Зимний роман/Зимний роман." + today();
  EXPECT_EQ(nlohmann::json::parse(r.body)["path"], result);
  EXPECT_EQ(readText(lib(result)), docencoding::Encode("windows-1251", draft).bytes);
  auto shown = open(result);
  // The header tells how the file is stored; the body is already converted to UTF-8.
  EXPECT_EQ(shown.header("X-Content-Encoding"), "windows-1251");
  EXPECT_EQ(shown.body, draft);

  // The whole book the same day: UTF-8, and the sidecar of the morning's
  // result does not make it open as windows-1251.
  r = build("Зимний роман", {"Пролог", "Глава 1", "Глава 2.html", "Черновик.txt"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readText(lib(result)), prologue + "\n\n" + first + "\n\n" + second + "\n\n" + draft);
  shown = open(result);
  EXPECT_EQ(shown.status, 200);
  // An empty header here means UTF-8. Had the old sidecar still applied, the UTF-8 bytes would
  // have been decoded as windows-1251 into garbage.
  EXPECT_EQ(shown.header("X-Content-Encoding"), "");
  EXPECT_EQ(shown.body, prologue + "\n\n" + first + "\n\n" + second + "\n\n" + draft);

  // A chapter whose encoding cannot be told among others: refused, named,
  // and the earlier result left as it was.
  put("Зимний роман/Заметка.txt", docencoding::Encode("windows-1251", "снег").bytes);
  // Four letters with no sidecar are too little to settle the encoding. Joining them as they are
  // to a UTF-8 chapter would spoil the result, so the build stops before it writes.
  r = build("Зимний роман", {"Пролог", "Заметка.txt"});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "Не удалось определить кодировку файла «Заметка.txt», а остальные файлы в другой кодировке. "
            "Откройте его, выберите кодировку и соберите текст снова.\n");
  EXPECT_EQ(open(result).body, prologue + "\n\n" + first + "\n\n" + second + "\n\n" + draft);
}

// --- search --------------------------------------------------------------------------

TEST(SearchText, LowerCaseAndMarkdown) {
  // Each character maps to exactly one, İ to a plain i, which keeps positions in the lowered text
  // equal to those in the original.
  EXPECT_EQ(handlers::lowerCodePoints("МИР Ёж ΣΑ İ"), "мир ёж σα i");
  EXPECT_EQ(handlers::lowerCodePoints("A\xFFZ"), "a\xFFz");  // foreign bytes stay
  EXPECT_EQ(handlers::trimSpace("\u00a0 Мир \t"), "Мир");
  EXPECT_EQ(handlers::stripMarkdown("## Глава\n**жирный** [ссылка](http://x) _к_"),
            "#Глава\nжирный [ссылка к");
}

TEST_F(Tools, SearchFindsSameHitsInLegacyAndUTF8Documents) {
  const std::string text =
      "Ёлка. Мир полон чудес, и МИР этот - наш. Сказал он тихо: \"мир вам\". "
      "Это длинный абзац о том, как люди живут в большом городе и ищут покоя.";
  put("Книга/utf8.txt", text);
  auto cp1251 = docencoding::Encode("windows-1251", text);
  ASSERT_TRUE(cp1251.status);
  put("Книга/cp1251.txt", cp1251.bytes);
  auto koi = docencoding::Encode("koi8-r", text);
  ASSERT_TRUE(koi.status);
  put("Книга/koi8.txt", koi.bytes);
  // Without this the KOI8-R copy would rely on detection, as the windows-1251 one does.
  ASSERT_TRUE(docencoding::WriteSidecar(lib("Книга/koi8.txt"), {1, "koi8-r", "user"}));

  auto results = search("  Мир ");
  // Three files with three hits each. The query is trimmed before the search but reported in its
  // own letter case.
  ASSERT_EQ(results.size(), 9u) << results.dump(1);
  std::map<std::string, std::vector<std::int64_t>> positions;
  for (const auto& r : results) {
    positions[r["relativePath"]].push_back(r["position"]);
    EXPECT_EQ(r["query"], "Мир");
    EXPECT_EQ(r["fullPath"], r["relativePath"]);
  }
  // Positions count characters, not bytes: "Ёлка. " is six.
  const std::vector<std::int64_t> want = {6, 25, 58};
  // The second hit is at 6 + 19 = 25 and the third at 25 + 33 = 58. Byte offsets would differ
  // between the UTF-8 file and the single-byte ones.
  EXPECT_EQ(positions["Книга/utf8.txt"], want);
  EXPECT_EQ(positions["Книга/cp1251.txt"], want);
  EXPECT_EQ(positions["Книга/koi8.txt"], want);
  EXPECT_EQ(results[0]["relativePath"], "Книга/cp1251.txt");  // walk order
  EXPECT_EQ(results[2]["occurrence"], 3);
  // The context is cut after a whole word and marked with dots; the document's text goes on past
  // "живут в".
  EXPECT_EQ(results[0]["context"], "Ёлка. Мир полон чудес, и МИР этот - наш. Сказал он тихо: \"мир вам\". "
                                   "Это длинный абзац о том, как люди живут в...");
  EXPECT_TRUE(search("мiр").is_null());  // Latin i
  EXPECT_TRUE(search("ёлка").size() == 3);
  // The letters е and ё are kept apart: only case is folded.
  EXPECT_TRUE(search("елка").is_null());
}

TEST_F(Tools, SearchPreparesTextAndSkipsWhatItShould) {
  // The word is split by a closing tag, so it is found only because tags are removed before the
  // search.
  put("a.html", "<p><b>Ко</b>т</p><p>второй</p>");
  put("b", "<b>тег</b>");  // no extension: searched as it is
  put("c.txt", "aaaa");
  put("Книга/images/img.txt", "кот");
  put("Книга/media/m.txt", "кот");
  put("Книга/.a.html/note.txt", "кот");
  put("Книга/.build", "+ кот");
  put("Книга/x.bin", "кот");
  // This folder lies inside the library, so its file is found under its own path. The two links to
  // it must not add further hits.
  mkdirs(lib("outside"));
  writeText(lib("outside/secret.txt"), "кот");
  fs::create_symlink(lib("outside"), lib("Книга/link"));
  fs::create_symlink(lib("outside/secret.txt"), lib("Книга/link.txt"));

  auto r = search("кот");
  ASSERT_EQ(r.size(), 2u) << r.dump(1);
  EXPECT_EQ(r[0]["relativePath"], "a.html");
  EXPECT_EQ(r[0]["context"], "Котвторой");  // tags leave no space
  EXPECT_EQ(r[1]["relativePath"], "outside/secret.txt");
  EXPECT_TRUE(search("b").size() == 2);  // only inside the file without extension: <b>, </b>
  // Hits do not overlap: after a match at 0 the search goes on at 2, so "aaaa" gives two and not
  // three.
  auto aa = search("aa");
  ASSERT_EQ(aa.size(), 2u);
  EXPECT_EQ(aa[0]["position"], 0);
  EXPECT_EQ(aa[1]["position"], 2);
  EXPECT_EQ(aa[0]["context"], "aaaa");

  HttpReply raw;
  EXPECT_EQ(call("POST", "/api/search", {}, R"({"query":"  "})").body, "Query is empty\n");
  EXPECT_EQ(call("POST", "/api/search", {}, "nope").body, "Invalid JSON\n");
  EXPECT_EQ(call("POST", "/api/search", {}, "null").body, "Query is empty\n");
  EXPECT_EQ(call("GET", "/api/search").status, 405);
  search("нет такого", &raw);
  // Pins the exact body: no hits is the word null with a newline, not an empty array.
  EXPECT_EQ(raw.body, "null\n");
}

// A manuscript built by the build is a document: its name's date is no
// extension that search would skip.
TEST_F(Tools, SearchFindsABuiltManuscript) {
  put("Сборник/a.html", "<p>Сова над рекой</p>");
  nlohmann::json body = {{"folderPath", "Сборник"}, {"files", {"a.html"}}, {"buildLocation", "parent"}};
  auto r = call("POST", "/api/files/build", {}, body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto found = search("сова");
  std::set<std::string> paths;
  for (const auto& f : found) paths.insert(f["relativePath"].get<std::string>());
  // Both the chapter and the manuscript built from it must be found, the latter although ".<date>"
  // looks like an unknown extension.
  EXPECT_EQ(paths, (std::set<std::string>{"Сборник." + today(), "Сборник/a.html"})) << found.dump(1);
  // Other dotted names keep their rule: an unknown extension is skipped.
  put("notes.2026-1-18", "сова");
  // Neither name has the date shape of four, two and two digits: the other has a one-digit month,
  // this one a five-digit year. The count therefore stays at two.
  put("notes.12026-01-18", "сова");
  EXPECT_EQ(search("сова").size(), 2u);
}

// Files and folders the program may not read: every read route answers 403
// with a text about reading (never the one about writing), naming the entry
// where the request covers more than one, and never the library's place.
TEST_F(Tools, ReadFailuresAreAnsweredAsReads) {
  put("Book/a.html", "a");
  put("Book/secret.html", "s");
  put("NoRead/a.html", "a");
  ::chmod(lib("Book/secret.html").c_str(), 0);
  ::chmod(lib("NoRead").c_str(), 0);
  // Makes the folder accessible again so that the temporary library can be removed. It is declared
  // before `nobody` and so runs after that is destroyed; it also runs when the test is skipped.
  struct Restore {
    std::string dir;
    ~Restore() { ::chmod(dir.c_str(), 0755); }
  } restore{lib("NoRead")};
  const std::string read = std::string(handlers::kNoReadPermissionText) + "\n";
  // The archive routes name the entry that stopped them, because one request covers a whole
  // folder; the single-file routes use the general text.
  const std::string archiveTail = "»: разрешите чтение в свойствах и повторите попытку.\n";
  struct Case {
    std::string method, target;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"GET", "/api/files/tree?path=NoRead", 403, read},
      {"GET", "/api/files/read?path=Book%2Fsecret.html", 403, read},
      {"GET", "/api/files/read?path=NoRead%2Fa.html", 403, read},
      {"GET", "/api/files/download?path=Book%2Fsecret.html", 403, read},
      {"GET", "/api/files/download?path=NoRead%2Fa.html", 403, read},
      {"POST", "/api/folders/download?path=NoRead", 403, "Нет прав на чтение «NoRead" + archiveTail},
      {"POST", "/api/folders/download?path=Book", 403, "Нет прав на чтение «Book/secret.html" + archiveTail},
  };
  // Mode bits do not hold back root, so the requests have to run under an ordinary identity for
  // the refusals to happen at all.
  AsNobody nobody({lib_->path(), install_->path()});
  if (!nobody.active()) GTEST_SKIP() << "cannot act as nobody here";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    // The folder's absolute path must not leak into the text, even where the underlying system
    // error would contain it.
    EXPECT_EQ(r.body.find(lib_->path()), std::string::npos);
  }
}

// A file over the read limit is searched in its first 32 MiB only, as the
// stored bytes: a legacy encoding is not decoded there.
TEST_F(Tools, SearchReadsOnlyTheStartOfAHugeFile) {
  auto cp1251 = docencoding::Encode(
      "windows-1251", "Старый кот сидел на окне и долго смотрел на улицу, где с утра шёл холодный дождь.");
  ASSERT_TRUE(cp1251.status);
  std::string big = "headmark " + cp1251.bytes + " ";
  // Pads the file to exactly the limit, so " tailmark" begins at the first byte that is no longer
  // read.
  big.resize(handlers::kSearchReadLimit, 'x');
  big += " tailmark";
  put("big.txt", big);
  // The same Cyrillic bytes in a file below the limit are decoded, which makes this the comparison
  // for the big one.
  put("small.txt", cp1251.bytes + " headmark");

  auto r = search("headmark");
  ASSERT_EQ(r.size(), 2u) << r.dump(1);
  EXPECT_EQ(r[0]["relativePath"], "big.txt");
  EXPECT_EQ(r[0]["position"], 0);
  r = search("кот");
  ASSERT_EQ(r.size(), 1u) << r.dump(1);
  EXPECT_EQ(r[0]["relativePath"], "small.txt");  // decoded only where read whole
  // The word does exist in the file, but past the limit; the search reports nothing for it.
  EXPECT_TRUE(search("tailmark").is_null());
}

TEST_F(Tools, SearchResultsAreCapped) {
  put("many.txt", std::string(3000, 'x'));
  HttpReply raw;
  auto r = search("x", &raw);
  EXPECT_EQ(r.size(), handlers::kSearchResultLimit);
  // The header carries the number of results returned, not the 3000 that exist.
  EXPECT_EQ(raw.header(handlers::kSearchTruncatedHeader), "2000");
  // Exactly at the limit nothing is left out, so the header must be absent: having 2000 results is
  // not by itself a sign of truncation.
  put("many.txt", std::string(2000, 'x'));
  r = search("x", &raw);
  EXPECT_EQ(r.size(), 2000u);
  EXPECT_EQ(raw.header(handlers::kSearchTruncatedHeader), "");
}

}  // namespace
}  // namespace quorvel::testing
