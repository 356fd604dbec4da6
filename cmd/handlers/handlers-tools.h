// Library tools: downloads with byte ranges, folder archives, manuscript
// assembly and the library search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// --- downloads ----------------------------------------------------------------

// "invalid range": the one failure of a Range header that cannot be served.
extern const ErrorKind kInvalidRange;

// One byte range; end is inclusive and length = end - start + 1.
struct rangeSpec {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t length = 0;
};

// A single "bytes=" range against a file of `size` bytes. An end beyond the
// last byte is refused, not shortened.
Result<rangeSpec> parseRange(std::string_view header, std::int64_t size);

// GET /api/files/download?path= | ?archive=  a library file, a folder's
// summary or a prepared folder archive; single ranges answered with 206.
void HandleFileDownload(http::Request& r, http::Response& w);

// --- folder archives ----------------------------------------------------------

// POST /api/folders/download?path=&includeImages=&includeBinary=&includeAll=
// builds the archive and answers {"archiveKey": ...}.
void HandleFolderDownload(http::Request& r, http::Response& w);

// --- manuscript assembly --------------------------------------------------------

inline constexpr const char* kBuildSubfolder = "Готовый текст";

// POST /api/files/build {folderPath, files, buildLocation} joins the files
// into "<folder>.<YYYY-MM-DD>" and answers {"path": ...}.
void HandleBuildText(http::Request& r, http::Response& w);

// --- search -------------------------------------------------------------------

struct SearchResult {
  std::string relativePath;
  std::int64_t position = 0;  // in code points of the prepared text
  std::int64_t occurrence = 0;
  std::string context;
  std::string query;
};

// Results beyond this many are dropped and the reply says so.
inline constexpr std::size_t kSearchResultLimit = 2000;
inline constexpr std::int64_t kSearchReadLimit = 32 << 20;
inline constexpr const char* kSearchTruncatedHeader = "X-Search-Truncated";

// POST /api/search {"query"}  every occurrence in the library's text files.
void HandleSearch(http::Request& r, http::Response& w);

// Searches the library at `root` for the trimmed `query`; stops after
// `limit` results and sets `truncated` when more were there.
std::vector<SearchResult> searchLibrary(const std::string& root, std::string_view query,
                                        std::size_t limit, bool* truncated);

bool isSkippableDir(std::string_view name);
bool isSearchableFile(std::string_view name);
std::string stripMarkdown(std::string text);
// Lower case code point by code point (simple case mapping), so indices in
// code points stay the same; bytes that are not UTF-8 stay as they are.
std::string lowerCodePoints(std::string_view text);
// Trims Unicode white space at both ends.
std::string trimSpace(std::string_view text);

}  // namespace quorvel::handlers
