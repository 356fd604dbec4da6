// The document file API over HTTP against a real temporary library: listing,
// reading with encodings, saving with sidecars, creating, deleting, images
// and the path locks. The last test kills the real program during saves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-files.h"
#include "internal/docencoding/docencoding.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRussian =
    "Вечером над рекой поднимался туман, и старый паромщик долго смотрел на тёмную воду. "
    "Он вспоминал, как много лет назад переправлял через реку солдат, беженцев и купцов, "
    "и каждый из них рассказывал ему свою историю. Теперь берега опустели, а паром скрипел "
    "на ветру, словно жалуясь на одиночество.";

// Builds the expected bytes with the library's own encoder. The check is EXPECT because ASSERT
// needs a function returning void; after a failure the test goes on with whatever bytes came back,
// and the label in the message tells which encoding refused the text.
std::string encoded(const std::string& label, const std::string& text) {
  auto e = docencoding::Encode(label, text);
  EXPECT_TRUE(e.status) << label;
  return e.bytes;
}

// The cleanup run by a save spares fresh images even when the text does not mention them. A test
// that expects an image to go must therefore make it an hour old first, or it would stay for its
// age and not for its name.
void backdate(const std::string& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
}

// Directory iteration has no set order, so the names are sorted by byte: ".x" comes before "1",
// digits before letters. A folder that cannot be opened gives an empty list instead of an
// exception, so an empty result alone does not prove that the folder exists.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so each one gets its own temporary library. SetUp
// must point the handlers at it before the first request. The server runs inside the test process,
// which is why tests can also take the handlers' own path locks directly.
class Files : public ::testing::Test {
 protected:
  void SetUp() override { handlers::SetDocumentsDir(lib_.path()); }
  std::string at(const std::string& rel) const { return lib_ / rel; }
  // Writes straight to disk, past the API: no lock is taken, no sidecar is written and no cleanup
  // runs. Parent folders are made on the way, so tests can put files in whatever order they like.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    writeText(at(rel), bytes);
  }
  // The target goes out as given, so the caller escapes it. Tests rely on this to send paths such
  // as "a%5Cb" exactly as written.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                 const Headers& h = {}) {
    // request() takes the headers before the body, the reverse of this helper's own order.
    return request(appServer().port(), method, target, h, body);
  }
  // The path is escaped here but params is appended as it stands, so it must start with "&" and be
  // escaped already, as in "&encoding=koi8-r".
  HttpReply save(const std::string& path, const std::string& body, const std::string& params = {}) {
    return call("POST", "/api/files/write?path=" + escapePath(path) + params, body);
  }
  // Builds the multipart form by hand. docPath and filename go in unescaped, which lets a test
  // send a byte that is not UTF-8; a quote or line break in them would break the form instead.
  HttpReply upload(const std::string& docPath, const std::string& filename, const std::string& data) {
    // The boundary must not occur in the data, or the image would be cut there.
    const std::string b = "XyZbOuNdArY";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"docPath\"\r\n\r\n" + docPath +
                       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
                       filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b +
                       "--\r\n";
    return call("POST", "/api/files/upload-image", body,
                {{"Content-Type", "multipart/form-data; boundary=" + b}});
  }
  // With exceptions turned off, a body that is not JSON parses to a discarded value. Looking up a
  // key in that value throws, so a broken reply still fails the test.
  static nlohmann::json js(const HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  TempDir lib_;
};

// Fills the library with one entry of each kind the listing treats differently: a document, its
// companion folder, dot files, an empty file, scratch names, a link and folders. Entries must show
// their own level alone, so the root names "book" but nothing inside it.
TEST_F(Files, TreeListsOneLevel) {
  put("book/ch1.html", "<p>a</p>");
  put("book/.ch1.html/encoding.json", "{}");
  put("book/.bookmarks", "[]");
  put("book/.build", "");
  put("book/empty.txt", "");
  put("book/.quorvel-tmp-123", "x");
  fs::create_directories(at(".git/objects"));
  fs::create_directories(at(".GIT"));
  fs::create_directories(at("book/sub"));
  fs::create_directories(at("hollow"));
  fs::create_symlink("/etc", at("book/link"));
  writeText(at(".quorvel.lock"), "");

  auto r = call("GET", "/api/files/tree");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto root = js(r);
  EXPECT_EQ(root["path"], ".");
  std::vector<std::string> names;
  for (auto& e : root["files"]) names.push_back(e["name"]);
  // ".git" and ".quorvel.lock" are left out while ".GIT" is shown, so the listing compares that
  // name with its exact case. The two folders are distinct just where the file system tells case
  // apart.
  EXPECT_EQ(names, (std::vector<std::string>{".GIT", "book", "hollow"}));

  r = call("GET", "/api/files/tree?path=book");
  auto book = js(r);
  EXPECT_EQ(book["path"], "book");
  std::map<std::string, nlohmann::json> byName;
  for (auto& e : book["files"]) byName[e["name"]] = e;
  // Eight entries were made in book; the link and the scratch file are dropped, which leaves six.
  // Other dot names stay visible.
  EXPECT_EQ(byName.size(), 6u);  // .bookmarks .build .ch1.html ch1.html empty.txt sub
  EXPECT_FALSE(byName.contains("link"));
  EXPECT_FALSE(byName.contains(".quorvel-tmp-123"));
  EXPECT_EQ(byName["ch1.html"]["path"], "book/ch1.html");
  // "<p>a</p>" is 3 + 1 + 4 = 8 bytes.
  EXPECT_EQ(byName["ch1.html"]["size"], 8);
  EXPECT_EQ(byName["ch1.html"]["isDir"], false);
  // A missing size has two meanings, an empty file or a folder, and a client needs isDir to tell
  // them apart.
  EXPECT_FALSE(byName["empty.txt"].contains("size"));
  EXPECT_FALSE(byName["sub"].contains("size"));
  EXPECT_EQ(byName[".ch1.html"]["isDir"], true);
  std::string t = byName["ch1.html"]["modTime"];
  // The form is "YYYY-MM-DD HH:MM:SS", 19 characters: the first dash is at index 4, the space at
  // 10 and the first colon at 13.
  EXPECT_EQ(t.size(), 19u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
  // Keys in their fixed order.
  EXPECT_TRUE(r.body.find(R"({"name":"ch1.html","path":"book/ch1.html","isDir":false,"size":8,"modTime":")") !=
              std::string::npos)
      << r.body;

  r = call("GET", "/api/files/tree?path=hollow");
  // An empty folder gives null, not [], and the body ends with a newline. The whole body is
  // compared because clients have to handle that null.
  EXPECT_EQ(r.body, "{\"path\":\"hollow\",\"files\":null}\n");

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/files/tree", 405, "Method not allowed\n"},
      {"GET", "/api/files/tree?path=../x", 400, "Invalid path\n"},
      {"GET", "/api/files/tree?path=book/link", 400, "Invalid path\n"},
      {"GET", "/api/files/tree?path=.git", 400, "Invalid path\n"},
  };
  // A path that leaves the library, a link inside it and the hidden .git get the same answer, so
  // the reply does not tell which rule refused it.
  for (const auto& c : cases) {
    r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A file where a folder is expected is the request's fault, said plainly.
  r = call("GET", "/api/files/tree?path=book/ch1.html");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, std::string(handlers::kNotFolderText) + "\n");
}

TEST_F(Files, ReadDecodesAndLabels) {
  // FF FE is the little-endian mark, and the low byte of each unit comes first: 1F 04 is U+041F,
  // 40 04 is U+0440 and 38 04 is U+0438.
  const std::string utf16 = "\xFF\xFE" + std::string("\x1F\x04\x40\x04\x38\x04", 6);  // "При"
  put("cp.txt", encoded("windows-1251", kRussian));
  put("koi.txt", encoded("koi8-r", kRussian));
  put("u16.txt", utf16);
  // The UTF-32 mark FF FE 00 00 begins with the UTF-16 one, so checking two bytes would take this
  // file for UTF-16. It must come back unlabelled and untouched. The explicit length is needed
  // since a plain literal would end at the first zero.
  put("u32.txt", std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8));
  // A zero byte marks the content as not to be decoded: the five bytes come back as stored,
  // without a label.
  put("zero.txt", std::string("ab\0cd", 5));
  put("utf8.txt", kRussian);
  put("ascii.txt", "plain words");
  put("user.txt", encoded("windows-1251", kRussian));
  put("mismatch.txt", kRussian);
  put("asciilabel.txt", "plain words");
  put("badutf8.txt", "\xC0\xC1 broken");
  put("page.html", "<p>hi</p>");
  put("noext", "<p>hi</p>");
  put("pic.png", "\x89PNG\r\n");
  put("Folder/x.txt", "x");
  // The bytes are windows-1251 but the user's label says koi8-r. The label wins over detection, so
  // the expected body is the wrongly decoded text, and no mismatch is reported.
  ASSERT_TRUE(docencoding::WriteSidecar(at("user.txt"), {1, "koi8-r", "user"}));
  // These bytes are valid UTF-8 with Cyrillic letters under a koi8-r label. The label is still
  // obeyed, but the mismatch header becomes "true" so that a client can warn.
  ASSERT_TRUE(docencoding::WriteSidecar(at("mismatch.txt"), {1, "koi8-r", "user"}));
  // Plain ASCII reads the same under windows-1251 and UTF-8, so it gives no ground for a mismatch.
  ASSERT_TRUE(docencoding::WriteSidecar(at("asciilabel.txt"), {1, "windows-1251", "auto"}));
  // C0 and C1 never occur in valid UTF-8, so this label cannot be honoured. The reply says
  // "unknown", names no source and carries the stored bytes.
  ASSERT_TRUE(docencoding::WriteSidecar(at("badutf8.txt"), {1, "utf-8", "user"}));

  // An empty field means that header must read as empty. The two raw rows show that the flag has
  // one accepted spelling: raw=1 returns the stored bytes without a label, while raw=true is
  // ignored and the text is decoded as usual.
  struct Case {
    std::string query;
    std::string type, encoding, source, mismatch;
    std::string body;
  } cases[] = {
      {"cp.txt", "text/plain", "windows-1251", "auto", "", kRussian},
      {"koi.txt", "text/plain", "koi8-r", "auto", "", kRussian},
      {"u16.txt", "text/plain", "utf-16le", "auto", "", "При"},
      {"u32.txt", "text/plain", "", "", "", std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8)},
      {"zero.txt", "text/plain", "", "", "", std::string("ab\0cd", 5)},
      {"utf8.txt", "text/plain", "", "", "", kRussian},
      {"user.txt", "text/plain", "koi8-r", "user", "",
       *docencoding::Decode("koi8-r", encoded("windows-1251", kRussian))},
      {"mismatch.txt", "text/plain", "koi8-r", "user", "true", *docencoding::Decode("koi8-r", kRussian)},
      {"asciilabel.txt", "text/plain", "windows-1251", "auto", "", "plain words"},
      {"badutf8.txt", "text/plain", "unknown", "", "", "\xC0\xC1 broken"},
      {"cp.txt&raw=1", "text/plain", "", "", "", encoded("windows-1251", kRussian)},
      {"cp.txt&raw=true", "text/plain", "windows-1251", "auto", "", kRussian},
      {"page.html", "text/html", "", "", "", "<p>hi</p>"},
      {"noext", "application/octet-stream", "", "", "", "<p>hi</p>"},
      {"pic.png", "image/png", "", "", "", "\x89PNG\r\n"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/api/files/read?path=" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.query;
    EXPECT_EQ(r.header("X-Content-Encoding"), c.encoding) << c.query;
    EXPECT_EQ(r.header("X-Encoding-Source"), c.source) << c.query;
    EXPECT_EQ(r.header("X-Encoding-Mismatch"), c.mismatch) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    // Opened directly, a stored page or picture cannot run script against the API.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.query;
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox") << c.query;
  }

  // A missing file gets the same 400 as a folder or a path outside the library, not a 404. An
  // absent path and an empty one are both answered as a missing parameter.
  struct Refusal {
    std::string method, target;
    int status;
    std::string body;
  } refusals[] = {
      {"POST", "/api/files/read?path=cp.txt", 405, "Method not allowed\n"},
      {"GET", "/api/files/read", 400, "Path parameter required\n"},
      {"GET", "/api/files/read?path=", 400, "Path parameter required\n"},
      {"GET", "/api/files/read?path=Folder", 400, "Invalid path\n"},
      {"GET", "/api/files/read?path=missing.txt", 400, "Invalid path\n"},
      {"GET", "/api/files/read?path=../etc/passwd", 400, "Invalid path\n"},
      {"GET", "/api/files/read?path=.", 400, "Invalid path\n"},
  };
  for (const auto& c : refusals) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(Files, ReadStreamsLargeTextAsStored) {
  // 33 MiB is past the size up to which text is decoded. One E9 followed by "a" is enough to make
  // the whole text invalid as UTF-8.
  std::string big(33u << 20, 'a');
  big[1000] = '\xE9';  // not UTF-8: would be decoded if it were small
  put("big.txt", big);
  auto r = call("GET", "/api/files/read?path=big.txt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Content-Encoding"), "unknown");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 33 MiB strings on a failure.
  EXPECT_TRUE(r.body == big);
}

// The steps share doc.txt and its sidecar, and each starts from what the one before left behind,
// so their order matters.
TEST_F(Files, SaveEncodingsAndSidecars) {
  const std::string sidecar = ".doc.txt/encoding.json";
  put("doc.txt", "old");
  // Sixty characters KOI8-R cannot hold, the first one three times.
  std::string alien;
  // E4 B8 80 is U+4E00 and the last byte grows by i. At i = 59 it is BB, still within the 80 to BF
  // range of a continuation byte, so the result is sixty different characters of three bytes each.
  for (int i = 0; i < 60; ++i) alien += std::string("\xE4\xB8") + static_cast<char>(0x80 + i);  // U+4E00..
  std::string first = alien.substr(0, 3);
  std::string text = "Привет " + first + first + alien;

  auto r = save("doc.txt", text, "&encoding=koi8-r");
  ASSERT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto j = js(r);
  EXPECT_EQ(j["code"], "encoding_lossy");
  EXPECT_EQ(j["encoding"], "koi8-r");
  // The total counts occurrences: 60 characters plus two extra copies of the first make 62. The
  // list names different characters and stops at 50 of the 60, so a client must take the number
  // from total and not from the length of the list.
  EXPECT_EQ(j["total"], 62);
  EXPECT_EQ(j["runes"].size(), 50u);
  EXPECT_EQ(j["runes"][0]["rune"], first);
  EXPECT_EQ(j["runes"][0]["count"], 3);
  EXPECT_TRUE(r.body.starts_with(R"({"code":"encoding_lossy","encoding":"koi8-r","total":62,"runes":[{"rune":")"))
      << r.body;
  // The refusal comes before anything is written: the old text stays and no companion folder
  // appears.
  EXPECT_EQ(readText(at("doc.txt")), "old");
  EXPECT_FALSE(exists(at(sidecar)));

  r = save("doc.txt", text, "&encoding=KOI8-R&lossy=replace&encoding_source=auto");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "File saved successfully\n");
  // Seven bytes for "Привет " and then one "?" for each lost occurrence, 62 in all. The request
  // said KOI8-R, but the sidecar keeps the lower-case name.
  EXPECT_EQ(readText(at("doc.txt")), encoded("koi8-r", "Привет ") + std::string(62, '?'));
  EXPECT_EQ(readText(at(sidecar)), R"({"version":1,"encoding":"koi8-r","source":"auto"})");

  // A user's choice survives later automatic saves; an absent source is a user's choice.
  r = save("doc.txt", "Привет", "&encoding=cp1251");
  ASSERT_EQ(r.status, 200);
  // The alias cp1251 is stored under its full name, windows-1251, so readers of the sidecar need
  // not know aliases.
  EXPECT_EQ(readText(at(sidecar)), R"({"version":1,"encoding":"windows-1251","source":"user"})");
  r = save("doc.txt", "Привет", "&encoding=windows-1251&encoding_source=auto");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(readText(at(sidecar)), R"({"version":1,"encoding":"windows-1251","source":"user"})");
  EXPECT_EQ(readText(at("doc.txt")), encoded("windows-1251", "Привет"));

  // Without an encoding the body goes to disk as sent and the sidecar stays.
  r = save("doc.txt", "\xCF\xF0\xE8 raw");
  ASSERT_EQ(r.status, 200);
  // CF F0 E8 is "При" in windows-1251, the encoding the sidecar still names, so keeping the label
  // leaves this text readable.
  EXPECT_EQ(readText(at("doc.txt")), "\xCF\xF0\xE8 raw");
  EXPECT_TRUE(exists(at(sidecar)));

  // UTF-8 removes the sidecar; a body that is not UTF-8 writes nothing.
  r = save("doc.txt", "\xCF\xF0\xE8", "&encoding=UTF-8");
  // CF opens a two-byte sequence but F0 cannot continue it, so the body is refused. The sidecar
  // has to survive this, or the stored windows-1251 text would lose its label.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":\"invalid_request_body\"}\n");
  EXPECT_TRUE(exists(at(sidecar)));
  r = save("doc.txt", "Привет", "&encoding=UTF-8");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(readText(at("doc.txt")), "Привет");
  EXPECT_FALSE(exists(at(sidecar)));
  EXPECT_FALSE(exists(at(".doc.txt")));  // the emptied companion goes too

  // A document at the root without extension uses ".notes".
  r = save("notes", "Привет", "&encoding=koi8-r");
  ASSERT_EQ(r.status, 200);
  // The companion's name is a dot put before the whole file name, so it works without an extension
  // too.
  EXPECT_TRUE(exists(at(".notes/encoding.json")));

  // UTF-16 output carries its mark and reads back with its label.
  r = save("wide.txt", "Привет", "&encoding=utf-16le&encoding_source=auto");
  ASSERT_EQ(r.status, 200);
  r = call("GET", "/api/files/read?path=wide.txt");
  EXPECT_EQ(r.body, "Привет");
  EXPECT_EQ(r.header("X-Content-Encoding"), "utf-16le");
  EXPECT_EQ(r.header("X-Encoding-Source"), "auto");
}

// Each row sends the body "new", and the state of the library is compared once after the loop, so
// a row that wrote something before refusing would still be caught. The link and the pipe are
// there to be written through or replaced by mistake.
TEST_F(Files, SaveRefusalsChangeNothing) {
  put("doc.txt", "old");
  put("pic.png", "png");
  fs::create_directories(at("real"));
  fs::create_symlink(at("real"), at("linked"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  // Present but empty is not the same as absent: "encoding=" and "lossy=" are refused, while
  // leaving encoding out is an ordinary raw save. The lossy option needs an encoding that can lose
  // characters, so it is refused both with utf-8 and with no encoding.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/files/write?path=doc.txt", 405, "Method not allowed\n"},
      {"POST", "/api/files/write", 400, "Path parameter required\n"},
      {"POST", "/api/files/write?path=.", 400, "Invalid path: must be within documents directory\n"},
      {"POST", "/api/files/write?path=../doc.txt", 400, "Invalid path: must be within documents directory\n"},
      {"POST", "/api/files/write?path=/etc/x", 400, "Invalid path: must be within documents directory\n"},
      {"POST", "/api/files/write?path=a%5Cb", 400, "Invalid path: must be within documents directory\n"},
      {"POST", "/api/files/write?path=CON.txt", 400, "Invalid path: must be within documents directory\n"},
      {"POST", "/api/files/write?path=.git/config", 400, "Invalid path: must be within documents directory\n"},
      {"POST", "/api/files/write?path=.quorvel-tmp-1", 400, "Invalid path: must be within documents directory\n"},
      {"POST", "/api/files/write?path=linked/x.txt", 400, "Invalid path: must be within documents directory\n"},
      {"POST", "/api/files/write?path=pic.png&encoding=koi8-r", 400, "{\"code\":\"encoding_for_media\"}\n"},
      {"POST", "/api/files/write?path=doc.txt&encoding=", 400, "{\"code\":\"unknown_encoding\"}\n"},
      {"POST", "/api/files/write?path=doc.txt&encoding=klingon", 400, "{\"code\":\"unknown_encoding\"}\n"},
      {"POST", "/api/files/write?path=doc.txt&encoding=koi8-r&lossy=yes", 400, "{\"code\":\"invalid_lossy\"}\n"},
      {"POST", "/api/files/write?path=doc.txt&encoding=koi8-r&lossy=", 400, "{\"code\":\"invalid_lossy\"}\n"},
      {"POST", "/api/files/write?path=doc.txt&encoding=koi8-r&encoding_source=manual", 400,
       "{\"code\":\"invalid_encoding_source\"}\n"},
      {"POST", "/api/files/write?path=doc.txt&encoding=utf-8&lossy=replace", 400,
       "{\"code\":\"lossy_requires_encoding\"}\n"},
      {"POST", "/api/files/write?path=doc.txt&lossy=replace", 400, "{\"code\":\"lossy_requires_encoding\"}\n"},
      // Read refuses a pipe; so does a save, which would put a file in its place.
      {"POST", "/api/files/write?path=pipe", 400, std::string(handlers::kNotOrdinaryFileText) + "\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, "new");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(readText(at("doc.txt")), "old");
  EXPECT_EQ(readText(at("pic.png")), "png");
  // The exact listing also catches leftover scratch files and companion folders, which a check of
  // the two documents would miss.
  EXPECT_EQ(listDir(lib_.path()), (std::vector<std::string>{"doc.txt", "linked", "pic.png", "pipe", "real"}));
  EXPECT_EQ(listDir(at("real")), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_fifo(at("pipe")));

  HttpReply r0;
  // An image for a document whose name is not UTF-8 is refused like every
  // other path that is not: no folder is made for it.
  r0 = upload("Book/\xff.html", "a.png", "png");
  EXPECT_EQ(r0.status, 400);
  EXPECT_EQ(r0.body, std::string(handlers::kNotUTF8Text) + "\n");
  EXPECT_EQ(listDir(lib_.path()), (std::vector<std::string>{"doc.txt", "linked", "pic.png", "pipe", "real"}));

  // Over the body limit: a clear 413, nothing written.
  auto r = call("POST", "/api/files/write?path=doc.txt", std::string((64u << 20) + 1, 'x'));
  // The body is 67108865 bytes, one more than 64 MiB.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(readText(at("doc.txt")), "old");
}

TEST_F(Files, NewFileFolderAndDelete) {
  auto r = call("POST", "/api/files/new?path=book/new/ch.html");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "File created successfully\n");
  EXPECT_EQ(readText(at("book/new/ch.html")), "");
  // This is mode 0644. The mask with perms::all leaves just the nine read, write and execute bits
  // in the comparison.
  EXPECT_EQ(fs::status(at("book/new/ch.html")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  put("book/ch1.html", "keep me");
  r = call("POST", "/api/files/new?path=book/ch1.html");
  // A name already taken by a file or by a folder gives 409, and what is there stays as it was.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(readText(at("book/ch1.html")), "keep me");
  r = call("POST", "/api/files/new?path=book/new");
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(fs::is_directory(at("book/new")));

  r = call("POST", "/api/folders/new?path=a/b/c");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "Folder created successfully\n");
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  r = call("POST", "/api/folders/new?path=a/b/c");
  // Making a folder that exists succeeds again, unlike making a file, because nothing can be lost
  // by it.
  EXPECT_EQ(r.status, 201);
  r = call("POST", "/api/folders/new?path=book/ch1.html/sub");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, std::string(handlers::kNotFolderText) + "\n");

  // Deleting a document takes its companion with it, images and sidecar included. A label left
  // behind would be applied to a later document of the same name.
  put("book/.ch1.html/1-a.png", "img");
  put("book/.ch1.html/encoding.json", R"({"version":1,"encoding":"koi8-r","source":"user"})");
  r = call("DELETE", "/api/files/delete?path=book/ch1.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Deleted successfully\n");
  EXPECT_FALSE(exists(at("book/ch1.html")));
  EXPECT_FALSE(exists(at("book/.ch1.html")));
  r = call("DELETE", "/api/files/delete?path=book");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(exists(at("book")));

  // The first row needs book to be gone already. The name rules apply to the last part of the path
  // even under a folder that does not exist: "aux.html" is a reserved device name on Windows
  // despite its extension, and "git~1" is a short form of ".git" there.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"DELETE", "/api/files/delete?path=book", 404, "File not found\n"},
      {"DELETE", "/api/files/delete?path=.", 400, "Invalid path: must be within documents directory\n"},
      {"DELETE", "/api/files/delete?path=", 400, "Path parameter required\n"},
      {"POST", "/api/files/delete?path=a", 405, "Method not allowed\n"},
      {"GET", "/api/files/new?path=x", 405, "Method not allowed\n"},
      {"POST", "/api/files/new", 400, "Path parameter required\n"},
      {"POST", "/api/files/new?path=..", 400, std::string(handlers::kNameDotsText) + "\n"},
      {"POST", "/api/files/new?path=.quorvel.lock", 400, std::string(handlers::kNameProgramText) + "\n"},
      {"POST", "/api/files/new?path=" + escapePath("Книга/Глава 5."), 400, std::string(handlers::kNameTrailingText) + "\n"},
      {"POST", "/api/folders/new?path=" + escapePath("Книга/Часть 2 "), 400, std::string(handlers::kNameTrailingText) + "\n"},
      {"POST", "/api/files/new?path=" + escapePath("Книга/aux.html"), 400, std::string(handlers::kNameSystemText) + "\n"},
      {"PUT", "/api/folders/new?path=x", 405, "Method not allowed\n"},
      {"POST", "/api/folders/new?path=.", 400, std::string(handlers::kNameDotsText) + "\n"},
      {"POST", "/api/files/new?path=" + escapePath("Книга/."), 400, std::string(handlers::kNameDotsText) + "\n"},
      {"POST", "/api/folders/new?path=x/git~1", 400, std::string(handlers::kNameSystemText) + "\n"},
  };
  for (const auto& c : cases) {
    r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // The refused POST to the delete address named "a", so the folder must still be here.
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
}

TEST_F(Files, UploadStoresImageInCompanion) {
  // Stored names begin with the upload time in milliseconds, so a time taken before the request is
  // a lower bound for that number.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = upload("book/ch1.html", "a.PNG", "PNGDATA");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::string url = js(r)["url"];
  const std::string prefix = "/api/files/read?path=book%2F.ch1.html%2F";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  std::string name = url.substr(prefix.size());
  // The ending is lower-cased in the stored name, while the upper-case ".PNG" stays in the stem
  // with its dot turned into an underscore: a.PNG becomes a_PNG.png.
  ASSERT_TRUE(name.ends_with("-a_PNG.png")) << name;
  // stoll reads the leading digits and stops at the dash.
  EXPECT_GE(std::stoll(name), before);
  EXPECT_EQ(readText(at("book/.ch1.html/" + name)), "PNGDATA");
  EXPECT_FALSE(exists(at("book/ch1.html")));  // the document itself is not made
  r = call("GET", url);
  EXPECT_EQ(r.body, "PNGDATA");

  // Cyrillic letters and spaces each become one underscore.
  r = upload("book/ch1.html", "Фото 1.png", "x");
  ASSERT_EQ(r.status, 200);
  // Four letters and one space make five underscores, then come "1" and the ending. Counting bytes
  // would give nine, as each of these letters takes two in UTF-8.
  EXPECT_TRUE(std::string(js(r)["url"]).ends_with("-_____1.png"));

  // The same name in one millisecond: the same bytes leave one file, other
  // bytes never replace an image already stored.
  std::set<std::string> names;
  // The set folds equal addresses into one, so these twenty uploads may add fewer than twenty
  // names, depending on how many share a millisecond.
  for (int i = 0; i < 20; ++i) names.insert(js(upload("book/ch2.html", "b.png", "same"))["url"]);
  for (int i = 0; i < 20; ++i) names.insert(js(upload("book/ch2.html", "b.png", "v" + std::to_string(i)))["url"]);
  // One file per different address: a file without an address or an address without a file would
  // make the counts differ. Twenty different contents need at least twenty names, since replacing
  // an image would return an address already seen.
  EXPECT_EQ(listDir(at("book/.ch2.html")).size(), names.size());
  EXPECT_GE(names.size(), 20u);

  // "book/../ch.html" would end up inside the library, yet it is refused for containing "..", not
  // for where it leads.
  struct Case {
    std::string docPath, filename;
    int status;
    std::string body;
  } cases[] = {
      {"book/ch1.html", "notes.txt", 400, "File type not allowed. Allowed: jpg, jpeg, png, gif, webp, svg, bmp, ico\n"},
      {"book/ch1.html", "noext", 400, "File type not allowed. Allowed: jpg, jpeg, png, gif, webp, svg, bmp, ico\n"},
      {".", "a.png", 400, "Invalid path\n"},
      {"book/../ch.html", "a.png", 400, "Invalid path\n"},
      {"../x.html", "a.png", 400, "Invalid path\n"},
      {"/etc/x.html", "a.png", 400, "Invalid path\n"},
      {"", "a.png", 400, "docPath is required\n"},
  };
  for (const auto& c : cases) {
    r = upload(c.docPath, c.filename, "x");
    EXPECT_EQ(r.status, c.status) << c.docPath << " " << c.filename;
    EXPECT_EQ(r.body, c.body) << c.docPath << " " << c.filename;
  }
  r = call("POST", "/api/files/upload-image", "docPath=x", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Failed to parse form: ")) << r.body;
  r = call("GET", "/api/files/upload-image");
  EXPECT_EQ(r.status, 405);
  r = upload("book/ch1.html", "huge.png", std::string(21u << 20, 'x'));
  EXPECT_EQ(r.status, 413);
}

TEST_F(Files, SaveRemovesOnlyOrphanedImagesOfTheDocument) {
  const std::string c = "book/.ch.html/";
  put("book/ch.html", "");
  // Two unmentioned names are of the kinds the cleanup takes, a number with a dash and "image-"
  // with a number. The others test its limits: photo.png lacks such a prefix, notes.txt is no
  // image, and 300-%D0%B0.gif has percent signs in its real name.
  for (const char* n : {"100-kept.png", "200-gone.png", "image-3.jpg", "300-%D0%B0.gif", "photo.png",
                        "notes.txt", ".quorvel-tmp-42"}) {
    put(c + n, "x");
    // With all of these made old, the name and the text decide what stays, not the age.
    backdate(at(c + n));
  }
  put(c + "sub/400-inner.png", "x");
  put(c + "encoding.json", R"({"version":1,"encoding":"utf-8","source":"user"})");
  backdate(at(c + "encoding.json"));

  auto r = save("book/ch.html", "<img src=\"/api/files/read?path=book%2F.ch.html%2F100-kept.png\">");
  ASSERT_EQ(r.status, 200);
  // Unmentioned stored images go; the sidecar, folders, files the program
  // did not store there and scratch files of its own are handled apart.
  EXPECT_EQ(listDir(at(c)), (std::vector<std::string>{"100-kept.png", "300-%D0%B0.gif", "encoding.json",
                                                       "notes.txt", "photo.png", "sub"}));

  // A percent-encoded mention counts.
  put(c + "500-a b.png", "x");
  backdate(at(c + "500-a b.png"));
  // The folder in this address is wrong and 100-kept.png stands outside a tag, so what counts is
  // the file name in the text, not a full address or an img element.
  r = save("book/ch.html", "<img src=\"x/500-a%20b.png\"> 100-kept.png");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(exists(at(c + "500-a b.png")));

  // A companion left holding only images goes away with them; one with a
  // sidecar stays.
  put("book/.bare.html/600-a.png", "x");
  backdate(at("book/.bare.html/600-a.png"));
  r = save("book/bare.html", "no pictures");
  ASSERT_EQ(r.status, 200);
  // The folder goes because removing the image left it empty. The document was first created by
  // this very save, so the cleanup does not depend on an earlier version of it.
  EXPECT_FALSE(exists(at("book/.bare.html")));
  r = save("book/lbl.html", "no pictures", "&encoding=koi8-r");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(listDir(at("book/.lbl.html")), std::vector<std::string>{"encoding.json"});

  // The mention is searched in the text as the editor wrote it, not in the
  // stored bytes.
  put("book/.enc.html/700-Фото.png", "x");
  // The name on disk is UTF-8 while the document is stored as windows-1251, where "Фото" has
  // different bytes. A search in the stored bytes would find no mention and delete the picture.
  backdate(at("book/.enc.html/700-Фото.png"));
  r = save("book/enc.html", "<img src=\"700-Фото.png\">", "&encoding=windows-1251");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(exists(at("book/.enc.html/700-Фото.png")));

  // A companion that is a link is never followed.
  fs::create_directories(at("elsewhere"));
  put("elsewhere/800-x.png", "x");
  backdate(at("elsewhere/800-x.png"));
  fs::create_symlink(at("elsewhere"), at("book/.linked.html"));
  r = save("book/linked.html", "nothing");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(exists(at("elsewhere/800-x.png")));
  // Neither a sidecar nor an upload goes through it; the document itself is saved.
  r = save("book/linked.html", "Привет", "&encoding=koi8-r");
  // The document is written before its sidecar, so this 500 does not mean that nothing was saved:
  // the koi8-r bytes are on disk and just the label is missing. A client has to tell this code
  // apart from a failed save.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"code\":\"encoding_label_lost\"}\n");
  EXPECT_EQ(readText(at("book/linked.html")), encoded("koi8-r", "Привет"));
  r = upload("book/linked.html", "a.png", "x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(listDir(at("elsewhere")), std::vector<std::string>{"800-x.png"});
}

TEST_F(Files, SaveBuiltBeforeUploadKeepsTheImage) {
  put("book/ch.html", "<p>start</p>");
  put("book/.ch.html/1-old.png", "x");
  backdate(at("book/.ch.html/1-old.png"));

  // The page's queued save carries text from before the upload finished.
  auto r = upload("book/ch.html", "new.png", "fresh");
  ASSERT_EQ(r.status, 200);
  std::string url = js(r)["url"];
  // The address escapes slashes, so the name starts after the last "%2F", three characters long.
  std::string name = url.substr(url.rfind("%2F") + 3);
  r = save("book/ch.html", "<p>text without the picture</p>");
  ASSERT_EQ(r.status, 200);
  // The text mentions neither image. The old one is backdated and the new one is not, and that
  // difference decides which stays.
  EXPECT_TRUE(exists(at("book/.ch.html/" + name)));
  EXPECT_FALSE(exists(at("book/.ch.html/1-old.png")));  // a genuine orphan still goes

  // A save that arrived while the upload still waited for the document's
  // lock: whichever runs first, the new image stays.
  for (int round = 0; round < 5; ++round) {
    // The server shares this lock table with the test, so holding the document's path here stops
    // both requests at a known point.
    auto held = handlers::PathLocks().LockManyCtx(Context::background(), {"book/ch.html"});
    ASSERT_TRUE(held);
    auto saving = std::async(std::launch::async, [&] { return save("book/ch.html", "<p>old text</p>"); });
    // The pause lets the save reach the lock before the upload is sent. It makes that order
    // likely, not certain, and so the check below has to hold for either order.
    std::this_thread::sleep_for(50ms);
    auto uploading = std::async(std::launch::async, [&] { return upload("book/ch.html", "race.png", "r"); });
    std::this_thread::sleep_for(100ms);
    held->release();
    auto s = saving.get();
    auto u = uploading.get();
    ASSERT_EQ(s.status, 200);
    ASSERT_EQ(u.status, 200);
    std::string got = js(u)["url"];
    EXPECT_TRUE(exists(at("book/.ch.html/" + got.substr(got.rfind("%2F") + 3)))) << round;
  }
}

// Sends a request on a raw socket and half-closes it: the server sees the
// client leave while the handler still runs and can still answer.
std::string sendAndLeave(int port, const std::string& raw) {
  const int fd = connectLoopback(port);
  // A failed connection returns an empty reply, which then fails the caller's check of the status
  // line.
  if (fd < 0) return {};
  (void)::write(fd, raw.data(), raw.size());
  // Gives the server time to read the request and start waiting for the lock. Closing earlier
  // could end the request before it gets there.
  std::this_thread::sleep_for(100ms);
  ::shutdown(fd, SHUT_WR);
  // Limits each read to ten seconds, so a server that never answers ends the loop with what has
  // arrived instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the server closing the connection; a negative value is an error or the timeout. Both
    // end the reply.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST_F(Files, ContendingSavesWaitForTheLock) {
  put("book/ch.html", "v0");
  // The lock is taken on a path in the companion folder, yet it must hold up saves of
  // book/ch.html. A document and its companion share one lock, otherwise a cleanup could run
  // beside an upload.
  auto held = handlers::PathLocks().LockManyCtx(Context::background(), {"book/.ch.html/x.png"});
  ASSERT_TRUE(held);

  // One client waits its turn; another gives up while waiting and is
  // answered 503 without writing anything.
  auto patient = std::async(std::launch::async, [&] { return save("book/ch.html", "patient"); });
  std::string body = "leaver";
  std::string raw = "POST /api/files/write?path=book/ch.html HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(appServer().port()) + "\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // This returns while the lock is still held, so the 503 can come just from the handler giving
  // up, not from its turn arriving.
  std::string reply = sendAndLeave(appServer().port(), raw);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
  EXPECT_NE(reply.find("Хранилище занято, повторите попытку\n"), std::string::npos);
  // A wait of zero asks whether the save has finished. This needs launch::async above, because a
  // deferred task would report another status. Keep to EXPECT until the release: an early return
  // would make the futures wait in their destructors for requests that the still living lock is
  // blocking.
  EXPECT_EQ(patient.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(readText(at("book/ch.html")), "v0");

  // Deleting and uploading wait behind the same lock too.
  auto uploading = std::async(std::launch::async, [&] { return upload("book/ch.html", "p.png", "x"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(uploading.wait_for(0ms), std::future_status::timeout);
  held->release();
  EXPECT_EQ(patient.get().status, 200);
  EXPECT_EQ(uploading.get().status, 200);
  // Neither the upload nor the client that left may change the text, whichever waiter ran first
  // after the release.
  EXPECT_EQ(readText(at("book/ch.html")), "patient");

  // Many writers of one document: every save lands whole.
  std::vector<std::future<HttpReply>> saves;
  for (int i = 0; i < 8; ++i)
    saves.push_back(std::async(std::launch::async, [&, i] {
      // Each writer sends 200000 copies of its own letter, "a" to "h", so a mix of two saves shows
      // up as a second letter.
      return save("book/ch.html", std::string(200000, static_cast<char>('a' + i)));
    }));
  std::set<char> seen;
  for (auto& s : saves) EXPECT_EQ(s.get().status, 200);
  std::string final = readText(at("book/ch.html"));
  ASSERT_EQ(final.size(), 200000u);
  // npos means that no byte differs from the first one. Any of the eight may have won, but its
  // text has to be whole.
  EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
}

// Four threads save to four documents until the program is killed, then the files are read from
// disk without it. The test asks that each document is one complete generation, not that it is the
// newest one sent.
TEST(FilesCrash, KilledDuringSavesLeavesWholeDocuments) {
  TempDir root;
  const std::string exe = root / "quorvel.editor";
  fs::copy_file(QUORVEL_BINARY, exe);
  const std::string lib = root / "library";
  fs::create_directories(lib);
  constexpr int kDocs = 4;
  // The text follows from the document and generation numbers alone, so the first line of a file
  // is enough to rebuild what the rest must be. Generation 0 of document 0 has 19-byte lines, and
  // 15790 of them make 300010 bytes.
  auto textOf = [](int doc, int gen) {
    std::string head = "doc " + std::to_string(doc) + " generation " + std::to_string(gen) + "\n";
    std::string out;
    while (out.size() < 300000) out += head;
    return out;
  };
  // Generation 0 is in place before the start, so a document is valid even if no save of it ever
  // lands.
  for (int d = 0; d < kDocs; ++d) writeText(lib + "/d" + std::to_string(d) + ".html", textOf(d, 0));

  int port = freePort();
  ProcessSpec spec;
  spec.argv = {exe};
  spec.env = {"QUORVEL_NO_WINDOW=1", "QUORVEL_NO_DIALOGS=1", "PORT=" + std::to_string(port),
              "DOCUMENTS_DIR=" + lib};
  spec.unset = {"AUTO_SAVE", "USE_AI", "LOCALAPPDATA"};
  spec.cwd = root.path();
  Child child(spec);
  ASSERT_TRUE(waitForPort(port, kStartLimit));

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  // One writer per document keeps its generations in order. Both d and gen go into the text, so a
  // save that reached the wrong file would be noticed as well.
  for (int d = 0; d < kDocs; ++d)
    writers.emplace_back([&, d] {
      for (int gen = 1; !stop && gen < 100000; ++gen) {
        HttpReply r;
        try {
          r = request(port, "POST", "/api/files/write?path=d" + std::to_string(d) + ".html", {}, textOf(d, gen));
        } catch (const std::exception&) {
          break;  // the program is gone
        }
        // A reply other than 200 ends this writer, and the count below then falls short if that
        // happened early on.
        if (r.status != 200) break;
        ++written;
      }
    });
  // Waits for forty acknowledged saves so that the kill falls into steady work; the deadline keeps
  // a stuck program from blocking the test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (written < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Signal 9 cannot be caught, so the program gets no chance to finish or tidy up. stop is set
  // after it, not before, so that the writers are still sending at that moment.
  child.kill(9);
  // The program must be gone before the files are read, or a late save could change them during
  // the check.
  child.wait(5s);
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GE(written.load(), 40);

  for (int d = 0; d < kDocs; ++d) {
    std::string text = readText(lib + "/d" + std::to_string(d) + ".html");
    // Without a newline find gives npos, and npos + 1 wraps to 0, so head is empty and the next
    // check fails cleanly before stoi sees it.
    std::string head = text.substr(0, text.find('\n') + 1);
    ASSERT_TRUE(head.starts_with("doc " + std::to_string(d) + " generation ")) << head;
    // The number follows the last space of the line, and stoi stops at the newline after it.
    int gen = std::stoi(head.substr(head.rfind(' ') + 1));
    EXPECT_TRUE(text == textOf(d, gen)) << "d" << d << " holds a torn text of generation " << gen;
  }
}

// The rows follow the order of work. "&amp;lt;" becomes "&lt;" and then "<", so that sign can come
// out of the function. "a < b" has no closing bracket and is kept, a tag may span lines, no-break
// spaces count as spaces for joining and trimming, and an entity outside the known few, such as
// "&copy;", stays as written.
TEST(StripHTMLTags, PlainTextOnOneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<p>A&nbsp;&amp;&nbsp;B</p>\n<p>C</p>", "A & B C"},
      {"a < b", "a < b"},
      {"&amp;lt;", "<"},
      {"\u00a0 x\t\ty \u00a0", "x y"},
      {"<a\nhref='x'>link</a>&#39;&quot;&copy;", "link'\"&copy;"},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::stripHTMLTags(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::testing
