/*
 * Turns a web address into a document in the library, as a background task behind an HTTP handler.
 * HandleLinkScrape checks the request, registers a progress record and starts a detached thread,
 * so the client has its answer before the page is fetched. That thread goes through runCapture
 * into scrapePage, which fetches and parses the page, reserves a file name with an empty file,
 * reduces the page to its main content, optionally stores its images and then writes the document
 * over the reservation. The progress record is the state the task shares with its watchers, and
 * outcomes after the answer reach the client through it.
 */
#include "cmd/handlers/handlers-scraper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/reply.h"
#include "core/log.h"
#include "internal/library/atomic.h"
#include "internal/library/paths.h"

namespace quorvel::handlers {

namespace scraper_detail {

const webfetch::Headers kPageHeaders = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
    {"Accept-Language", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"},
    {"Connection", "keep-alive"},
    {"Upgrade-Insecure-Requests", "1"},
    {"Sec-Fetch-Dest", "document"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-Site", "none"},
    {"Cache-Control", "max-age=0"},
};

constexpr const char* kImageUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// The defaults are what an absent or null field leaves behind, so an empty url means that none was
// sent.
struct ScrapeRequest {
  std::string url;
  std::string folderPath;
  bool withImages = false;
  std::string downloadId;
};

// Decodes the body as the capture request; nullopt for anything that is
// not an object with fields of the right types (null counts as absent).
std::optional<ScrapeRequest> decodeRequest(std::string_view body) {
  auto parsed = parseJSON(body);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  ScrapeRequest req;
  // A body that is just null decodes to an all-default request, so the handler answers "URL is
  // required" rather than "Invalid JSON".
  if (j.is_null()) return req;
  if (!j.is_object()) return std::nullopt;
  // Gives false only for a value of the wrong type; an absent or null key leaves the output at its
  // default and counts as success.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("url", req.url) || !text("folderPath", req.folderPath) || !text("downloadId", req.downloadId))
    return std::nullopt;
  if (auto it = j.find("withImages"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    req.withImages = it->get<bool>();
  }
  return req;
}

// The address as the capture fetches and cites it: the normalised form of
// an absolute address, else the text as given.
std::string normalizedAddress(const std::string& url) {
  if (auto parts = webfetch::ParseURL(url)) return parts->normalized;
  return url;
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Uses lstat, so a symbolic link counts as taken even when its target is gone.
bool entryExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;  // cannot tell: counts as taken
}

// The search and the creation of the empty file happen under one subtree lock, so two captures of
// pages with the same title cannot settle on the same name. With "news" and "news-1" taken, the
// loop tries "news", then "news-1", and reserves "news-2". The lock ends on return; from then on
// the file itself holds the name while images are downloaded.
Result<std::string> reserveScrapeName(const Context& ctx, const std::string& folderPath, const std::string& folder,
                                      const std::string& slug) {
  auto lock = PathLocks().SubtreeCtx(ctx, folderPath);
  if (!lock) return fail(wrap(lock.error(), "folder is busy"));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error("failed to create folder: mkdir " + folder + ": " + ec.message()));
  ::chmod(folder.c_str(), 0755);
  std::string name = slug;
  // A name the library's path rules refuse (a device name such as "con")
  // could never be opened again: skip it like a taken one. The budget ends
  // a search that never finds a free name.
  for (int n = 1; entryExists(folder + "/" + name) || !library::ValidSegment(name); ++n) {
    if (ctx.done()) return fail(wrap(ctx.err(), "failed to reserve name"));
    name = slug + "-" + std::to_string(n);
  }
  const std::string candidate = folder + "/" + name;
  if (auto st = library::WriteAtomic(candidate, ""); !st) return fail(wrap(st.error(), "failed to reserve name"));
  return candidate;
}

// Deletes the reserved file of a failed capture, but only while it is still
// the empty file we wrote: the user may have opened and saved it meanwhile.
void dropReservation(const std::string& folderPath, const std::string& path) {
  // Takes a fresh five-second context because the capture's own may already have expired, which
  // can be the very reason for the clean-up. If the lock is not obtained in that time, the empty
  // file stays.
  auto lock = PathLocks().SubtreeCtx(Context::background().withTimeout(std::chrono::seconds(5)), folderPath);
  if (!lock) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

// The file is written only after status 200 and a complete read; unlike a page, a partly read
// image is not used.
Status downloadImage(const Context& ctx, const std::string& address, const std::string& path, webfetch::Client& client) {
  auto reply = client.get(ctx, address, {{"User-Agent", kImageUserAgent}, {"Referer", address}}, webfetch::Origin::Page);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(errorf("HTTP {}", reply->status));
  if (reply->readError) return fail(*reply->readError);
  return library::WriteAtomic(path, reply->body);
}

// An image that cannot be fetched or stored is taken out of the page and the loop goes on. Only a
// failure to create the folder or a finished context ends the whole step, and images not yet
// reached then keep their src.
Status downloadImages(const Context& ctx, htmldom::Document& page, htmldom::Node& content, const std::string& imageDir,
                      const std::string& folderPath, const std::string& docName, const std::string& address,
                      webfetch::Client& client, downloadProgress& record) {
  std::error_code ec;
  std::filesystem::create_directories(imageDir, ec);
  if (ec) return fail(Error("failed to create image folder: mkdir " + imageDir + ": " + ec.message()));
  ::chmod(imageDir.c_str(), 0755);
  std::vector<htmldom::Node*> images;
  for (htmldom::Node* img : htmldom::Find(content, "img")) {
    const std::string* src = img->attr("src");
    if (src && !src->empty()) images.push_back(img);
  }
  const int n = static_cast<int>(images.size());
  int k = 0;
  for (htmldom::Node* img : images) {
    if (ctx.done()) return fail(ctx.err());
    auto resolved = webfetch::ResolveReference(address, *img->attr("src"));
    if (!resolved || resolved->starts_with("data:")) {
      page.remove(img);
      continue;
    }
    // k counts saved images only, so a failed one does not use up an index: with three images of
    // which the second fails, the files get 0 and 1 and the status ends at (2/3).
    const std::string file = generateImageFilename(*resolved, k);
    if (!downloadImage(ctx, *resolved, imageDir + "/" + file, client)) {
      page.remove(img);
      continue;
    }
    // The link holds the library-relative path, query-escaped, not the operating-system path. Its
    // "." + docName part must name the same directory that scrapePage builds with
    // DerivedHiddenName, or the saved document would point at nothing.
    img->setAttr("src", "/api/files/read?path=" + webfetch::QueryEscape(folderPath + "/." + docName + "/" + file));
    ++k;
    record.SetStatus(fmt::format("Загрузка изображений ({}/{})...", k, n));
  }
  return {};
}

// "16 МБ" for the program's limit; tests set smaller ones.
std::string sizeText(std::size_t bytes) {
  // A larger unit is used only when it divides exactly: 2048 gives "2 КБ", while 1536 stays "1536
  // байт".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " МБ";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " КБ";
  return std::to_string(bytes) + " байт";
}

void runCapture(const std::string& id, const std::string& address, const std::string& root, const ScrapeRequest& req,
                const std::shared_ptr<downloadProgress>& record) {
  const ScrapeSettings s = scrapeSettings();
  // One budget covers the whole capture, including waits for folder locks and all image downloads.
  Context ctx = Context::background().withTimeout(s.budget);
  auto path = scrapePage(ctx, address, root, req.folderPath, req.withImages, *record);
  if (!path) {
    log::warnStdout(fmt::format("ERROR: Download failed for {}: {}", address, path.error().message()));
    record->SetError(path.error().message());
  } else {
    // The final status is set before completion, so a watcher that sees the record complete also
    // finds this text in it.
    record->SetStatus("Сохранено: " + baseName(*path));
    record->SetComplete();
  }
  // The finished record stays registered for a while so that a stream which polls at intervals, or
  // connects late, can still read the outcome.
  std::this_thread::sleep_for(s.recordLinger);
  deleteDownloadProgress(id, record.get());
}

}  // namespace scraper_detail

// Success in the answer means only that the task was started.
void HandleLinkScrape(http::Request& r, http::Response& w) {
  using namespace scraper_detail;  // NOLINT: local helpers
  if (!requireMethod(r, w, "POST")) return;
  auto req = decodeRequest(r.body);
  if (!req) {
    w.text(400, "Invalid JSON");
    return;
  }
  if (req->url.empty()) {
    w.text(400, "URL is required");
    return;
  }
  // Relative and scheme-less texts pass this check; if they cannot be fetched, the failure appears
  // in the progress record.
  if (!lenientURLOK(req->url)) {
    w.text(400, "Invalid URL");
    return;
  }
  if (req->downloadId.empty())
    req->downloadId = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  auto record = std::make_shared<downloadProgress>();
  // Must come before the thread starts: the task removes the record at its end, and a client may
  // open the progress stream as soon as it has the answer.
  setDownloadProgress(req->downloadId, record);
  // Everything is captured by value because the request and this function's locals are gone while
  // the thread runs; the shared pointer keeps the record alive even after it leaves the registry.
  std::thread([id = req->downloadId, address = normalizedAddress(req->url), root = DocumentsDir(), request = *req,
               record] { runCapture(id, address, root, request, record); })
      .detach();
  writeJSON(w, Json{{"success", true}});
}

std::string pageTooLargeText(std::size_t limit) {
  return "Страница больше " + scraper_detail::sizeText(limit) + " и не сохранена.";
}

// Failures before the name is reserved leave no file behind; later ones go through Cleanup.
Result<std::string> scrapePage(const Context& ctx, const std::string& address, const std::string& root,
                               const std::string& folderPath, bool withImages, downloadProgress& record) {
  using namespace scraper_detail;  // NOLINT: local helpers
  const ScrapeSettings s = scrapeSettings();
  record.SetStatus("Загрузка страницы...");
  std::string scheme = webfetch::SchemeOf(address);
  if ((scheme == "http" || scheme == "https") && !webfetch::ParseURL(address))
    return fail(Error("failed to create request: parse " + quote(address) + ": invalid address"));
  webfetch::Client client(s.page);
  client.allowLoopbackForTesting(s.allowLoopbackForTesting);
  auto reply = client.get(ctx, address, kPageHeaders, webfetch::Origin::User);
  if (!reply) return fail(wrap(reply.error(), "failed to fetch page"));
  if (reply->status != 200) return fail(errorf("HTTP {}: {}", reply->status, reply->statusText));
  if (reply->readError) {
    // A page over the size limit is refused whole: what came before the
    // limit ends mid-paragraph (even mid-tag), and a capture that reports
    // "Сохранено" must have kept the page the writer asked for.
    if (is(*reply->readError, webfetch::kBodyTooLarge)) return fail(Error(pageTooLargeText(s.page.maxBody)));
    // A broken transfer is accepted only above 1000 bytes: 1000 fails the capture, 1001 goes on
    // with a warning. The size-limit case is tested first because its body would pass this
    // threshold.
    if (reply->body.size() <= 1000) return fail(wrap(*reply->readError, "failed to read response body"));
    log::warnStdout(fmt::format("Warning: Partial read for {}: {}, using {} bytes", address,
                                reply->readError->message(), reply->body.size()));
  }
  auto [text, convError] = convertToUTF8(reply->body, reply->contentType);
  if (convError)
    log::warnStdout(fmt::format("Warning: Failed to convert encoding for {}: {}", address, convError->message()));
  auto page = htmldom::Parse(text);
  if (!page) return fail(wrap(page.error(), "failed to parse HTML"));

  record.SetStatus("Извлечение контента...");
  // An untitled page is named "page-" and random digits, its header reading
  // "Web Page": the slug comes from the title before that fallback.
  std::string title = pageTitle(page->root());
  const std::string slug = generateSlug(title);
  if (title.empty()) title = kUntitledPage;
  // No library folder known: an empty root would resolve against the
  // working directory.
  if (root.empty()) return fail(Error("invalid folder path"));
  // The resolved path is used for disk access, while folderPath itself remains the key for locks
  // and the base of image links.
  auto folder = library::ResolveMutationPath(root, folderPath);
  if (!folder) return fail(Error("invalid folder path"));
  auto reserved = reserveScrapeName(ctx, folderPath, *folder, slug);
  if (!reserved) return fail(reserved.error());
  const std::string docPath = *reserved;
  const std::string docName = baseName(docPath);
  bool kept = false;
  // Covers every return after the reservation. It holds a reference to kept, so it sees the value
  // at scope exit. The lock taken further down is declared later and so destroyed earlier, which
  // matters because dropReservation locks the same subtree.
  struct Cleanup {
    const bool& kept;
    const std::string& folderPath;
    const std::string& path;
    ~Cleanup() {
      if (!kept) dropReservation(folderPath, path);
    }
  } cleanup{kept, folderPath, docPath};

  htmldom::Node* content = extractMainContent(*page);
  if (!content) return fail(Error("failed to get HTML content: the page has no body"));
  // Runs before the image step, so the local addresses set there do not pass through it.
  convertLinksToAbsolute(*content, address);
  if (withImages) {
    record.SetStatus("Загрузка изображений...");
    client.setLimits(s.image);
    // The directory name derives from the reserved document name, so the reservation has to come
    // first.
    const std::string imageDir = *folder + "/" + library::DerivedHiddenName(docName);
    if (auto st = downloadImages(ctx, *page, *content, imageDir, folderPath, docName, address, client, record); !st)
      log::warnStdout("Warning: some images failed to download: " + st.error().message());
    ::rmdir(imageDir.c_str());  // only when it stayed empty
  } else {
    for (htmldom::Node* img : htmldom::Find(*content, "img")) page->remove(img);
  }

  record.SetStatus("Создание файла...");
  const std::string html = htmldom::InnerHTML(*content);
  const std::string document = capturedDocument(title, address, html);
  // The lock is taken again only for the final write, leaving the folder free for other work
  // during the downloads.
  auto lock = PathLocks().SubtreeCtx(ctx, folderPath);
  if (!lock) return fail(wrap(lock.error(), "folder is busy"));
  if (auto st = library::WriteAtomic(docPath, document); !st) return fail(wrap(st.error(), "failed to write file"));
  lock->release();
  // Set only after the write succeeded; from here Cleanup leaves the file alone.
  kept = true;
  return docPath;
}

}  // namespace quorvel::handlers
