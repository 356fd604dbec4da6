// Web capture: its content steps, whole captures from a fake site on
// 127.0.0.1 into a temporary library, and the two endpoints with their
// progress stream.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-scraper.h"
#include "tests/support/fake_site.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::handlers {
namespace {

using namespace std::chrono_literals;
using testing::FakeSite;
using testing::TempDir;
namespace fs = std::filesystem;

// --- content steps ---------------------------------------------------------

TEST(ScrapeContent, ConvertToUTF8) {
  // The charset in the header decides first, a meta tag in the page second. The bytes cf f0 e8
  // read as "При" in windows-1251, and f0 d2 c9 are the same letters in koi8-r. With an unknown
  // label, windows-1251 is used only when there are bytes above ASCII; with no label at all the
  // bytes pass through unchanged, valid UTF-8 or not.
  struct Case {
    std::string bytes, contentType, want;
  } cases[] = {
      {"\xcf\xf0\xe8\xe2\xe5\xf2", "text/html; charset=windows-1251", "Привет"},
      {"\xcf\xf0\xe8", "text/html; charset=\"CP1251\"; x=y", "При"},
      {"caf\xe9", "text/html; charset=latin1", "café"},
      {"<meta charset='koi8-r'>\xf0\xd2\xc9", "text/html", "<meta charset='koi8-r'>При"},
      {"<META http-equiv=Content-Type content=\"text/html; charset = windows-1251\">\xcf",
       "", "<META http-equiv=Content-Type content=\"text/html; charset = windows-1251\">П"},
      {"\xcf\xf0\xe8", "text/html; charset=iso-8859-15", "При"},  // unknown label, high bytes: cp1251
      {"plain ascii", "text/html; charset=iso-8859-15", "plain ascii"},
      {"\xcf\xf0\xe8", "text/html", "\xcf\xf0\xe8"},               // nothing declared: as sent
      {"\xd0\x9f", "text/html; charset=UTF-8", "\xd0\x9f"},
  };
  for (const auto& c : cases) {
    // The second value is an optional error. An unknown or missing label is not one.
    auto [text, err] = convertToUTF8(c.bytes, c.contentType);
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(text, c.want) << c.contentType;
  }
}

TEST(ScrapeContent, SlugsAndTitles) {
  // Letters are lowered, and each run of other characters becomes a single hyphen, with none at
  // the ends. The limit is 50 bytes, not letters: 25 Cyrillic letters of two bytes each fill it.
  // The fox title is cut to 49, because byte 50 falls on the hyphen after "again" and a hyphen at
  // the end is dropped.
  struct SlugCase {
    std::string title, want;
  } slugs[] = {
      {"Hello, World!", "hello-world"},
      {"  Привет — мир № 5  ", "привет-мир-5"},
      {"Ёлка ЁЖИК", "ёлка-ёжик"},
      {"The quick brown fox jumps over the lazy dog again and again",
       "the-quick-brown-fox-jumps-over-the-lazy-dog-again"},
      {std::string(60, 'a'), std::string(50, 'a')},
      // 30 Cyrillic letters are 60 bytes: the cut keeps whole letters.
      {"абвгдеёжзийклмнопрстуфхцчшщъыь", "абвгдеёжзийклмнопрстуфхцч"},
  };
  for (const auto& c : slugs) EXPECT_EQ(generateSlug(c.title), c.want) << c.title;
  // Titles that leave fewer than three characters get a made-up name: "page-" and five hexadecimal
  // digits, ten bytes in all. The digits are not fixed, so only their form is checked.
  for (const char* tiny : {"!!", "ab", ""}) {
    std::string s = generateSlug(tiny);
    EXPECT_EQ(s.size(), 10u) << s;
    EXPECT_TRUE(s.starts_with("page-")) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 5), std::string::npos) << s;
  }

  // The title element is asked first, then headings by level and not by their order in the page,
  // then a paragraph. Texts that are blank or too short, such as "ab" or "x", are passed over. A
  // long paragraph is cut to 30 letters and three dots. When nothing fits the result is empty, and
  // the caller has to supply a title.
  struct TitleCase {
    const char* html;
    std::string want;
  } titles[] = {
      {"<title> Page  </title><h1>Head</h1>", "Page"},
      {"<title>ab</title><h1>Heading one</h1>", "Heading one"},
      {"<h1>x</h1><h3>Third</h3><h2>Second</h2>", "Second"},
      {"<h2>  </h2><h4>Fourth</h4>", "Fourth"},
      {"<p>Short para</p>", "Short para"},
      {"<p>Абвгдеёжзийклмнопрстуфхцчшщъыьэюя абвгдеёжзийклмнопрстуфхцчшщъыьэюя</p>",
       "Абвгдеёжзийклмнопрстуфхцчшщъыь..."},
      {"<div>no title</div>", ""},
  };
  for (const auto& c : titles) {
    auto doc = htmldom::Parse(c.html);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(pageTitle(doc->root()), c.want) << c.html;
  }
}

TEST(ScrapeContent, ImageFileNamesTakeOnlyImageExtensions) {
  // The number comes from the caller and only the extension from the address. It is lowered, jpeg
  // becomes jpg, and the query is ignored. A dot in a folder name, as in "a.b/photo", is no
  // extension. Anything that is not an image type, html included, falls back to jpg, so a remote
  // address cannot choose another type for the saved file.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://h/a/photo.PNG", "image-3.png"},   {"http://h/a/photo.jpeg?x=1", "image-3.jpg"},
      {"http://h/a/photo", "image-3.jpg"},       {"http://h/a.b/photo", "image-3.jpg"},
      {"http://h/x/page.html", "image-3.jpg"},   {"http://h/x/icon.SVG", "image-3.svg"},
      {"http://h/x/pic.webp", "image-3.webp"},   {"http://h/x/evil.php%2Fa.gif", "image-3.gif"},
      {"not a url", "image-3.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(generateImageFilename(c.url, 3), c.want) << c.url;
}

TEST(ScrapeContent, MainContentIsChosenAndCleaned) {
  // The main element comes first in the page, yet the article is chosen. The script link is
  // written with a leading space, mixed case and a tab inside, forms that browsers still accept as
  // javascript and a plain prefix comparison would miss.
  auto doc = htmldom::Parse(
      "<body><nav>menu</nav><main class=m><p>main text</p></main>"
      "<article id=art class=wrap><div class='ads'>buy</div><p style='x' class=c id=i onclick='a()' "
      "onmouseover='b()'>text <a href='rel/page.html' onfocus=x>rel</a> <a href='#top'>top</a> "
      "<a href=' JaVa\tScript:alert(1)'>js</a> <a href='mailto:a@b'>mail</a></p>"
      "<img src=a.png onerror='steal()'><script>evil()</script><iframe src=x></iframe>"
      "<form><input></form><footer>f</footer></article></body>");
  ASSERT_TRUE(doc.has_value());
  htmldom::Node* main = extractMainContent(*doc);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->name, "article");
  // "rel/page.html" is resolved against the folder of the page, so "doc?x=1" drops out of the
  // result. Anchors and mail links stay as written, and so does the image's src: this step changes
  // only links.
  convertLinksToAbsolute(*main, "https://site.example/dir/doc?x=1");
  // The script link loses its href but keeps its text. Of the attributes in this sample only href
  // and src are left; class, id, style and the event handlers are gone.
  EXPECT_EQ(htmldom::InnerHTML(*main),
            "<p>text <a href=\"https://site.example/dir/rel/page.html\">rel</a> <a href=\"#top\">top</a> "
            "<a>js</a> <a href=\"mailto:a@b\">mail</a></p><img src=\"a.png\">");
  EXPECT_EQ(*main->attr("class"), "wrap") << "the main element keeps its own attributes";
}

TEST(ScrapeContent, DocumentHeaderAndAddressChecks) {
  // The title and the address come from outside and are escaped, the address both in the attribute
  // and in the visible text. The body goes in as it is, so it has to be cleaned before this call.
  EXPECT_EQ(capturedDocument("A & <B> \"q\" 'r'", "http://h/?a=1&b=2", "<p>x</p>"),
            "\n<div class=\"header-panel\">\n    <h1>A &amp; &lt;B&gt; &#34;q&#34; &#39;r&#39;</h1>\n"
            "    <div>Источник: <a href=\"http://h/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener noreferrer\">"
            "http://h/?a=1&amp;b=2</a></div>\n</div>\n<hr>\n<p>x</p>");
  // Only the form of the address is judged, not whether it can be fetched: ftp and relative
  // addresses pass here and fail later, at the fetch. A bad percent code is allowed in the query
  // but not in the path, and a space is allowed in the path but not in the host.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/a b?x=%zz", true}, {"example.com/page", true}, {"/relative", true},
      {"ftp://host/page", true},               {"http://[::1]:80/", true}, {"http://a b/", false},
      {"http://h:8o/", false},                 {":nothing", false},        {"a:b/c", true},
      {"1a:b", false},                         {"http://h/%zz", false},    {"http://h/\x01", false},
      {"http://[::1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lenientURLOK(c.url), c.ok) << c.url;
}

// --- whole captures -----------------------------------------------------------

const char* kArticle = R"HTML(<!doctype html><html><head><title>Статья о лесе</title>
<style>p{}</style><script>track()</script></head><body>
<header>Site header</header><nav><a href="/">Home</a></nav>
<article><h2 class="t">Лес</h2><p id="p1" onclick="x()">Текст <a href="other.html">ссылка</a>
<a href="javascript:alert(1)">js</a></p>
<img src="/img/one.png" onload="evil()"><img src="data:image/png;base64,AAAA">
<img src="/img/missing.png"><img src="pics/two.JPEG"><img src="/img/page.html"><img src="">
<script>inline()</script></article><aside>ads</aside><footer>foot</footer></body></html>)HTML";

// Sets up a fake site, a temporary library and short time limits for captures that run directly in
// the test's thread, without the endpoints. The settings are global to the process, so each test
// starts from the saved ones and TearDown puts them back.
class Capture : public ::testing::Test {
 protected:
  FakeSite site;
  TempDir lib;
  // Filled in when the fixture is constructed, before SetUp changes anything.
  ScrapeSettings saved = scrapeSettings();
  void SetUp() override {
    // Starts from a copy, so limits not named here, such as the page size, keep their usual
    // values.
    ScrapeSettings s = saved;
    s.budget = 10s;
    s.page.timeout = s.image.timeout = 3s;
    // The endpoint tests depend on this: one of them sleeps 400 ms and then expects the finished
    // record to be gone.
    s.recordLinger = 200ms;
    s.streamWait = 300ms;
    s.streamTick = 100ms;
    setScrapeSettingsForTesting(s);
    site.page("/article", kArticle);
    // Each body names its own path, so a test can tell which address was really fetched.
    // "pics/two.JPEG" on the page "/article" means "/pics/two.JPEG"; the copy under "/img" would
    // reveal a wrong base. "/img/missing.png" is left out on purpose.
    for (const char* p : {"/img/one.png", "/img/pics/two.JPEG", "/pics/two.JPEG", "/img/page.html"})
      site.page(p, std::string("bytes of ") + p, "image/png");
  }
  void TearDown() override { setScrapeSettingsForTesting(saved); }
  // Runs the whole capture and returns the path of the saved document or the error. Without a
  // record from the caller, the progress goes into a local one that is thrown away.
  Result<std::string> capture(const std::string& url, const std::string& folder, bool images,
                              downloadProgress* record = nullptr) {
    downloadProgress own;
    return scrapePage(Context::background().withTimeout(scrapeSettings().budget), url, lib.path(), folder, images,
                      record ? *record : own);
  }
};

TEST_F(Capture, PageWithImages) {
  downloadProgress record;
  auto path = capture(site.url("/article"), "Книги/Лес", true, &record);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // The file name is the slug of the page title, without an extension.
  EXPECT_EQ(*path, lib / "Книги/Лес/статья-о-лесе");
  const std::string doc = testing::readText(*path);
  // The companion folder "Книги/Лес/.статья-о-лесе/" escaped for a query, with its slashes as
  // "%2F" too.
  const std::string folderQ = "%D0%9A%D0%BD%D0%B8%D0%B3%D0%B8%2F%D0%9B%D0%B5%D1%81%2F.%D1%81%D1%82%D0%B0%D1%82%D1%8C%D1%8F-%D0%BE-%D0%BB%D0%B5%D1%81%D0%B5%2F";
  // The embedded data image and the missing one vanish from the document and use up no number:
  // one.png becomes image-0, two.JPEG image-1 and page.html image-2. The image with an empty src
  // stays in place.
  EXPECT_EQ(doc, capturedDocument("Статья о лесе", site.url("/article"),
                                  "<h2>Лес</h2><p>Текст <a href=\"" + site.url("/other.html") +
                                      "\">ссылка</a>\n<a>js</a></p>\n<img src=\"/api/files/read?path=" + folderQ +
                                      "image-0.png\">\n<img src=\"/api/files/read?path=" + folderQ +
                                      "image-1.jpg\"><img src=\"/api/files/read?path=" + folderQ +
                                      "image-2.jpg\"><img src=\"\">\n"));
  const std::string images = lib / "Книги/Лес/.статья-о-лесе";
  EXPECT_EQ(testing::readText(images + "/image-0.png"), "bytes of /img/one.png");
  EXPECT_EQ(testing::readText(images + "/image-1.jpg"), "bytes of /pics/two.JPEG");
  EXPECT_EQ(testing::readText(images + "/image-2.jpg"), "bytes of /img/page.html") << "never saved as .html";
  // The capture itself stops at this status. The closing "Сохранено: ..." seen in the endpoint
  // tests is set outside scrapePage.
  EXPECT_EQ(record.GetStatus(), "Создание файла...");
  // The page is requested with the headers of a browser that opens an address. The remaining
  // requests are for images, and each carries its own address as the Referer, not that of the
  // page.
  for (const auto& seen : site.requests()) {
    if (seen.target == "/article") {
      EXPECT_EQ(seen.header("Accept-Language"), "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7");
      EXPECT_EQ(seen.header("Sec-Fetch-Mode"), "navigate");
    } else {
      EXPECT_EQ(seen.header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
      EXPECT_EQ(seen.header("Referer"), site.url(seen.target));
    }
  }

  // The same page again: the next free name, and its own companion folder.
  auto second = capture(site.url("/article"), "Книги/Лес", true);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, lib / "Книги/Лес/статья-о-лесе-1");
  EXPECT_TRUE(testing::exists(lib / "Книги/Лес/.статья-о-лесе-1/image-0.png"));
}

TEST_F(Capture, PageWithoutImages) {
  // There is no title, heading or paragraph here, so pageTitle finds nothing.
  site.page("/bare", "<div><img src=/img/one.png><b>!!</b></div>");
  auto path = capture(site.url("/bare"), "Web", false);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  const std::string name = fs::path(*path).filename().string();
  EXPECT_TRUE(name.starts_with("page-") && name.size() == 10) << name;
  EXPECT_EQ(testing::readText(*path), capturedDocument("Web Page", site.url("/bare"), "<div><b>!!</b></div>"));
  EXPECT_FALSE(testing::exists(lib / ("Web/." + name)));
  // With images switched off they are taken out of the document and not even requested.
  EXPECT_EQ(site.count("/img"), 0);
}

TEST_F(Capture, ImagesOfOtherLocalSitesAreDropped) {
  FakeSite other;
  other.page("/x.png", "png");
  site.page("/cross", "<title>Cross site</title><img src='" + other.url("/x.png") + "'><img src=/img/one.png>");
  auto path = capture(site.url("/cross"), "W", true);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(other.count("/"), 0);
  const std::string doc = testing::readText(*path);
  EXPECT_EQ(doc.find(other.url("")), std::string::npos);
  // The dropped image came first on the page, yet the one that was saved is still number 0.
  EXPECT_TRUE(testing::exists(lib / "W/.cross-site/image-0.png"));
}

TEST_F(Capture, FailuresAndTheirMessages) {
  ScrapeSettings s = scrapeSettings();
  // Shorter than the five seconds of the stalled page and well within the capture's budget, so it
  // is the page limit that ends that case.
  s.page.timeout = 1s;
  setScrapeSettingsForTesting(s);
  FakeSite other;
  // A page that can be captured, so the cases that use it fail because of their folder alone.
  site.page("/tiny", "<p>x</p>");
  struct Case {
    // Only the start of the message is compared, as its end may hold system wording. The redirect
    // to the other site must fail like a direct request to it would, and the 500 bytes that arrive
    // before the stall are too few to be used as a page.
    std::string url, folder, prefix;
  } cases[] = {
      {"ftp://127.0.0.1/page", "W", "failed to fetch page: Get \"ftp://127.0.0.1/page\": unsupported protocol scheme"},
      {"127.0.0.1/page", "W", "failed to fetch page: "},
      {site.url("/nothing"), "W", "HTTP 404: 404 Not Found"},
      {site.url("/status?code=500"), "W", "HTTP 500: 500 Internal Server Error"},
      {site.url("/redirect?n=10"), "W", "failed to fetch page: Get \""},
      {site.url("/to?url=" + other.url("/")), "W", "failed to fetch page: Get \""},
      {site.url("/stall?n=500&ms=5000"), "W", "failed to read response body: "},
      {site.url("/tiny"), "../outside", "invalid folder path"},
      {site.url("/tiny"), ".", "invalid folder path"},
      {site.url("/tiny"), "a/.git", "invalid folder path"},
  };
  for (const auto& c : cases) {
    auto r = capture(c.url, c.folder, false);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
  // A name in the library is taken only after the page has been fetched, so these failures do not
  // even create the folder.
  EXPECT_FALSE(testing::exists(lib / "W")) << "nothing was reserved";
}

TEST_F(Capture, PartialBodyOverAThousandBytesIsUsed) {
  ScrapeSettings s = scrapeSettings();
  s.page.timeout = 500ms;
  setScrapeSettingsForTesting(s);
  // The page limit of 500 ms strikes while the site is still stalling. By then 1500 bytes have
  // arrived, above the threshold of a thousand, so the capture goes on with what it has.
  auto r = capture(site.url("/stall?n=1500&ms=3000"), "W", false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(testing::readText(*r).find(std::string(1500, 'x')), std::string::npos);
}

// A page over the size limit is refused with a text the writer reads, and
// nothing is written; one at the limit is kept whole.
TEST_F(Capture, PageOverTheSizeLimitIsRefused) {
  ScrapeSettings s = scrapeSettings();
  s.page.maxBody = 64 << 10;
  setScrapeSettingsForTesting(s);
  // Builds a page of exactly the given size. The opening part takes 26 bytes and the closing tag
  // 4, so a page of 65536 bytes holds 65506 letters, the count that the last check looks for.
  auto pageOf = [](std::size_t size) {
    std::string html = "<title>Big page</title><p>";
    html += std::string(size - html.size() - 4, 'x');
    return html + "</p>";
  };
  site.page("/limit", pageOf(64 << 10));
  // A single byte too many, which pins the limit down exactly; the page of 4 MB goes far beyond
  // it.
  site.page("/over", pageOf((64 << 10) + 1));
  site.page("/huge", pageOf(4 << 20));
  for (const char* over : {"/over", "/huge"}) {
    auto r = capture(site.url(over), "Big", false);
    ASSERT_FALSE(r.has_value()) << over;
    EXPECT_EQ(r.error().message(), "Страница больше 64 КБ и не сохранена.");
  }
  EXPECT_FALSE(testing::exists(lib / "Big")) << "nothing was reserved";
  auto whole = capture(site.url("/limit"), "Big", false);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_NE(testing::readText(*whole).find(std::string((64 << 10) - 30, 'x') + "</p>"), std::string::npos);
  // The text gives whole megabytes for a limit of that size, where the limit of 65536 bytes above
  // was given in kilobytes.
  EXPECT_EQ(pageTooLargeText(16u << 20), "Страница больше 16 МБ и не сохранена.");
}

// A capture that fails after reserving its name deletes the empty file, but
// not one the user has written into meanwhile.
TEST_F(Capture, FailedCaptureDropsOnlyItsEmptyReservation) {
  // The image never comes, so the capture's budget ends it. The test holds
  // the folder from just after the reservation: the capture meets it once
  // to write its document (and gives up with its budget spent), then once
  // more to drop its reservation, which is when the test lets go. Steps go
  // by those meetings, not by time, so a slow machine changes nothing.
  site.page("/slowimg", "<title>Slow image</title><img src='/slow?ms=60000'>");
  for (bool userWrites : {false, true}) {
    ScrapeSettings s = scrapeSettings();
    // The budget also bounds the wait for the folder lock, which is why the capture ends with
    // "folder is busy" and not with an image error.
    s.budget = 5s;
    setScrapeSettingsForTesting(s);
    const std::string folder = userWrites ? "B" : "A";
    // The slug of the title "Slow image" in this round's folder. Each round has its own folder, so
    // the second does not find the first one's files.
    const std::string reserved = lib / (folder + "/slow-image");
    Result<std::string> result;
    // Lets both waiting loops below stop if the capture ends early; otherwise they would spin for
    // ever. The result itself is read only after join().
    std::atomic<bool> ended = false;
    std::thread t([&] {
      result = capture(site.url("/slowimg"), folder, true);
      ended = true;
    });
    while (!testing::exists(reserved) && !ended) std::this_thread::sleep_for(5ms);
    auto lock = PathLocks().SubtreeCtx(Context::background(), folder);
    ASSERT_TRUE(lock.has_value());
    // Read once the lock is held, so the two further meetings counted below are those of the
    // capture running into this holder.
    const auto met = PathLocks().CallsThatMetAHolder();
    if (userWrites) testing::writeText(reserved, "my own words");
    while (PathLocks().CallsThatMetAHolder() < met + 2 && !ended) std::this_thread::sleep_for(5ms);
    // Released before join(), because the capture still needs the lock to drop its reservation.
    lock->release();
    t.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("folder is busy: ")) << result.error().message();
    EXPECT_EQ(testing::exists(reserved), userWrites);
    if (userWrites) {
      EXPECT_EQ(testing::readText(reserved), "my own words");
    }
  }
}

// --- the endpoints -----------------------------------------------------------------

class ScrapeAPI : public Capture {
 protected:
  // Runs the base set-up first, since the library and the short limits have to be in place before
  // the endpoints are used.
  void SetUp() override {
    Capture::SetUp();
    SetDocumentsDir(lib.path());
    // The router and the server are built once per process and never deleted, so all tests of this
    // fixture share them. Only the documents directory changes from test to test.
    static http::Router* router = [] {
      auto* r = new http::Router;
      app::registerRoutes(*r);
      return r;
    }();
    static testing::TestServer* server = new testing::TestServer(*router);
    port = server->port();
    // Taken last, so threads that already run, the server's among them, do not count as started by
    // the test.
    before = threadIds();
  }
  // A capture runs on a thread of its own that outlives its request by the
  // record's linger. The test waits for every thread it started to end, so no
  // capture writes into the next test's library or is still running (with
  // the state its libraries keep for it) when the process exits.
  void TearDown() override {
    auto started = [&] {
      std::vector<std::string> out;
      for (const auto& id : threadIds())
        if (std::find(before.begin(), before.end(), id) == before.end()) out.push_back(id);
      return out;
    };
    // The limit keeps a stuck thread from hanging the whole run; the check after the loop then
    // reports it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!started().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(started().empty()) << "a thread the test started is still running";
    // The settings go back only after the wait, so a capture still running keeps the short limits
    // to its end.
    Capture::TearDown();
  }
  // Linux lists each thread of the process as a folder in /proc/self/task, named after its id.
  static std::vector<std::string> threadIds() {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.push_back(e.path().filename().string());
    return ids;
  }
  std::vector<std::string> before;
  int port = 0;
  // A 200 here means that the capture was accepted, not that it worked: a page that answers 404
  // gets it too. The outcome arrives only through the progress stream.
  testing::HttpReply post(const std::string& body) {
    return testing::request(port, "POST", "/api/links/scrape", {{"Content-Type", "application/json"}}, body);
  }
  // Reads the whole stream, so it returns when the server closes it, and gives back the events in
  // order. Each event is "data: ", a JSON object and an empty line; the 6 below is the length of
  // that prefix.
  std::vector<nlohmann::json> events(const std::string& id) {
    auto reply = testing::request(port, "GET", "/api/links/scrape/progress?id=" + id);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
    std::vector<nlohmann::json> out;
    std::size_t at = 0;
    while ((at = reply.body.find("data: ", at)) != std::string::npos) {
      std::size_t end = reply.body.find("\n\n", at);
      out.push_back(nlohmann::json::parse(reply.body.substr(at + 6, end - at - 6)));
      // The next search starts behind this event, so text inside its JSON cannot be taken for a
      // new one.
      at = end;
    }
    return out;
  }
};

// The table shows the order of the checks: the method, then the JSON and the types of its fields,
// then whether an address is there, then its form. A field of the wrong type counts as invalid
// JSON.
TEST_F(ScrapeAPI, RequestChecks) {
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "", 405, "Method not allowed\n"},
      {"POST", "{", 400, "Invalid JSON\n"},
      {"POST", "{\"url\": 5}", 400, "Invalid JSON\n"},
      {"POST", "{\"url\": \"http://x/\", \"withImages\": \"yes\"}", 400, "Invalid JSON\n"},
      {"POST", "{}", 400, "URL is required\n"},
      {"POST", "{\"url\": \"http://a b/\"}", 400, "Invalid URL\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::request(port, c.method, "/api/links/scrape", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  auto r = testing::request(port, "GET", "/api/links/scrape/progress");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Download ID required\n");
  r = testing::request(port, "POST", "/api/links/scrape/progress?id=1");
  EXPECT_EQ(r.status, 405);
}

TEST_F(ScrapeAPI, SuccessfulCaptureStreamsToCompletion) {
  auto reply = post(R"({"url":")" + site.url("/article") + R"(","folderPath":"Лес","withImages":true,"downloadId":"ok-1"})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"success\":true}\n");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // Two streams on one identifier both follow it to the end.
  std::vector<nlohmann::json> a, b;
  // The second stream runs beside the first, so neither may use up events that the other needs.
  std::thread other([&] { b = events("ok-1"); });
  a = events("ok-1");
  other.join();
  for (const auto* evs : {&a, &b}) {
    // How many steps a stream sees depends on timing, so only the last event is fixed. There are
    // at least two, because the finished state is sent twice.
    ASSERT_GE(evs->size(), 2u);
    EXPECT_EQ(evs->back(), (nlohmann::json{{"status", "Сохранено: статья-о-лесе"}, {"complete", true}}));
  }
  EXPECT_TRUE(testing::exists(lib / "Лес/статья-о-лесе"));
  // The record goes away after its linger; a late stream reports it missing.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(getDownloadProgress("ok-1"), nullptr);
  auto late = events("ok-1");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0], (nlohmann::json{{"error", "Download not found"}}));
}

TEST_F(ScrapeAPI, FailedCaptureEndsWithItsError) {
  // withImages is left out here, and the request is still accepted.
  auto reply = post(R"({"url":")" + site.url("/nothing") + R"(","folderPath":"Лес","downloadId":"bad-1"})");
  ASSERT_EQ(reply.status, 200);
  auto evs = events("bad-1");
  ASSERT_FALSE(evs.empty());
  // The last event keeps the status reached before the failure, so the reader sees at which step
  // it ended.
  EXPECT_EQ(evs.back(), (nlohmann::json{{"status", "Загрузка страницы..."},
                                        {"error", "HTTP 404: 404 Not Found"},
                                        {"complete", true}}));
}

TEST_F(ScrapeAPI, PageOverTheSizeLimitEndsWithItsError) {
  ScrapeSettings s = scrapeSettings();
  s.page.maxBody = 64 << 10;
  setScrapeSettingsForTesting(s);
  // A body of 1 MB against a limit of 64 KB, so the page is over the limit whatever its markup
  // adds.
  site.page("/long", "<title>Big page</title><p>" + std::string(1 << 20, 'x') + "</p>");
  auto reply = post(R"({"url":")" + site.url("/long") + R"(","folderPath":"Лес","downloadId":"big-1"})");
  ASSERT_EQ(reply.status, 200);
  auto evs = events("big-1");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back(), (nlohmann::json{{"status", "Загрузка страницы..."},
                                        {"error", "Страница больше 64 КБ и не сохранена."},
                                        {"complete", true}}));
  EXPECT_FALSE(testing::exists(lib / "Лес"));
}

// A captured SVG keeps its name and type, and the file API serves it inert.
TEST_F(ScrapeAPI, CapturedSvgIsServedAsSvg) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
  site.page("/vector", "<title>Vector page</title><p>x</p><img src='/img/logo.svg'>");
  site.page("/img/logo.svg", svg, "image/svg+xml");
  auto path = capture(site.url("/vector"), "W", true);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // The address in the document is the one requested below, so the test follows the path a
  // reader's browser would take.
  EXPECT_NE(testing::readText(*path).find("<img src=\"/api/files/read?path=W%2F.vector-page%2Fimage-0.svg\">"),
            std::string::npos)
      << testing::readText(*path);
  auto r = testing::request(port, "GET", "/api/files/read?path=W%2F.vector-page%2Fimage-0.svg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, svg);
  EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // A sandbox policy without exceptions keeps scripts inside the SVG from running when it is
  // opened as a page of its own, and nosniff holds the browser to the declared type.
  EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
}

// A later capture under the same identifier keeps its record when the
// earlier capture's clean-up comes.
TEST_F(ScrapeAPI, CompleteRecordIsSentTwice) {
  // The record is put in place by hand and is already complete when the stream opens, so no
  // capture runs and nothing depends on timing.
  auto done = std::make_shared<downloadProgress>();
  done->SetStatus("Сохранено: x");
  done->SetComplete();
  setDownloadProgress("done-1", done);
  auto evs = events("done-1");
  nlohmann::json want = {{"status", "Сохранено: x"}, {"complete", true}};
  EXPECT_EQ(evs, (std::vector<nlohmann::json>{want, want}));
  // No capture owns this record, so none would remove it after a linger, and the table of records
  // outlives the test.
  deleteDownloadProgress("done-1");
}

TEST_F(ScrapeAPI, LateCleanupLeavesANewerRecord) {
  auto first = std::make_shared<downloadProgress>();
  auto second = std::make_shared<downloadProgress>();
  setDownloadProgress("same", first);
  setDownloadProgress("same", second);
  // With a pointer given, the record is removed only if it is still the one stored. The table
  // already holds second, so the clean-up for first changes nothing.
  deleteDownloadProgress("same", first.get());
  EXPECT_EQ(getDownloadProgress("same"), second);
  // Without a pointer whatever is stored under the name is removed.
  deleteDownloadProgress("same");
  EXPECT_EQ(getDownloadProgress("same"), nullptr);
}

}  // namespace
}  // namespace quorvel::handlers
