// Web-page capture: POST /api/links/scrape starts a background task that
// fetches a page, keeps its main content (optionally with its images) and
// writes it as a new document; GET /api/links/scrape/progress follows the
// task's progress record as a server-sent event stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "internal/htmldom/dom.h"
#include "internal/httpserver/http.h"
#include "internal/webfetch/webfetch.h"

namespace quorvel::handlers {

void HandleLinkScrape(http::Request& r, http::Response& w);
void HandleLinkScrapeProgress(http::Request& r, http::Response& w);

// --- progress records --------------------------------------------------------

struct ProgressUpdate {
  std::string status;
  std::string error;
  bool complete = false;
};

// The progress of one capture, shared by its task and any number of streams.
class downloadProgress {
 public:
  void SetStatus(std::string status);
  std::string GetStatus() const;
  // Also marks the record complete.
  void SetError(std::string error);
  std::string GetError() const;
  void SetComplete();
  bool IsComplete() const;
  // The three fields read together.
  ProgressUpdate Snapshot() const;

 private:
  mutable std::shared_mutex mu;
  std::string status_;
  std::string error_;
  bool complete_ = false;
};

// The process-wide registry. Registering a present identifier replaces its
// record.
void setDownloadProgress(const std::string& id, std::shared_ptr<downloadProgress> record);
std::shared_ptr<downloadProgress> getDownloadProgress(const std::string& id);
// Removes the identifier's record; with `only`, only while it is still that
// record (a capture's late clean-up must not remove a newer capture's
// record registered under the same identifier).
void deleteDownloadProgress(const std::string& id, const downloadProgress* only = nullptr);

// One event: "data: " + the update as JSON + "\n\n". Empty fields and a
// false `complete` are left out.
std::string progressEvent(const ProgressUpdate& u);

// --- the capture -------------------------------------------------------------

// Limits and pauses of captures and progress streams. Tests shorten them.
struct ScrapeSettings {
  std::chrono::milliseconds budget{60000};        // one capture, start to end
  webfetch::Limits page{std::chrono::milliseconds(30000), 10, 16u << 20};
  webfetch::Limits image{std::chrono::milliseconds(30000), 10, 32u << 20};
  std::chrono::milliseconds recordLinger{5000};   // record kept after the end
  std::chrono::milliseconds streamWait{5000};     // a stream waits this long for its record
  std::chrono::milliseconds streamLookup{50};
  std::chrono::milliseconds streamTick{500};
  // Tests only: a fake site on loopback stands for outside hosts.
  bool allowLoopbackForTesting = false;
};
ScrapeSettings scrapeSettings();
void setScrapeSettingsForTesting(const ScrapeSettings& s);

// Runs one capture; gives the operating-system path of the new document.
// Every failure's text is one of the capture's messages.
Result<std::string> scrapePage(const Context& ctx, const std::string& address, const std::string& root,
                               const std::string& folderPath, bool withImages, downloadProgress& record);

// The capture's failure for a page over the size limit.
std::string pageTooLargeText(std::size_t limit);

// --- steps, exposed for tests ---------------------------------------------------

// Bytes of a page to UTF-8 by its declared character set; on a decoding
// failure the bytes come back unchanged with the failure.
std::pair<std::string, std::optional<Error>> convertToUTF8(std::string_view bytes, std::string_view contentType);
// The title of a parsed page; "" when it has none (the slug is then a
// random one and the document's header reads "Web Page").
std::string pageTitle(htmldom::Node& page);
inline constexpr const char* kUntitledPage = "Web Page";
std::string generateSlug(std::string_view title);
std::string generateRandomString(int length);
// Removes the page's chrome and gives its main content element.
htmldom::Node* extractMainContent(htmldom::Document& page);
void convertLinksToAbsolute(htmldom::Node& content, const std::string& address);
std::string generateImageFilename(const std::string& address, int k);
// The document: header panel (title, source link) and the content's HTML.
std::string capturedDocument(std::string_view title, std::string_view address, std::string_view html);
// Go-style lenient check of an address text (relative and scheme-less
// texts pass).
bool lenientURLOK(std::string_view text);

}  // namespace quorvel::handlers
