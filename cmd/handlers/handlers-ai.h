// The AI text check endpoint and the check guidance: texts the user keeps in
// marked files beside a document, sent with every check of its passages.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// Longest passage a check takes, in code points.
inline constexpr std::size_t kAICheckMaxChars = 10000;

// POST /api/ai/check {text, filePath}: {original, corrected[, error][, code]}.
void CheckTextWithAI(http::Request& r, http::Response& w);

// The code and Russian message of a failed check: "ai_not_configured" for
// the provider named in the settings not being configured, else no code and
// the error's own text.
std::pair<std::string, std::string> aiCheckError(const Error& err);

// The marks that make a file beside a document a guidance file, compared
// with the lower-cased name.
extern const std::vector<std::string> kGuidanceMarkers;

// The guidance of the document at the library path `docPath`: the texts of
// its folder's guidance files joined by a divider; "" when there is none or
// anything fails.
std::string GetGuidanceForFile(const std::string& root, const std::string& docPath);
// The guidance files beside the document, in byte order of their names.
Result<std::vector<std::string>> FindGuidanceFiles(const std::string& root, const std::string& docPath);
// The files' plain texts (markup removed, white space collapsed), the empty
// ones dropped, joined by "\n\n---\n\n". Unreadable files are skipped.
Result<std::string> ReadGuidanceContent(const std::vector<std::string>& files);

}  // namespace quorvel::handlers
