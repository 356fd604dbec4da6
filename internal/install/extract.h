// The steps of unpacking a release archive, public for their tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/install/install.h"

namespace quorvel::install {

// Checks an entry name exactly as the archive stores it and gives the path
// it names relative to the unpacking folder, "." segments dropped ("" for
// the folder itself). Refusals wrap kUnsafe.
Result<std::string> safeTarget(std::string_view name);

// Unpacks a gzip-compressed tar or a zip archive, told apart by their first
// bytes only, into `folder`, within `maxEntries` entries and `maxBytes`
// bytes of file content.
Status extractArchive(const std::string& archivePath, const std::string& folder,
                      int64_t maxEntries, int64_t maxBytes);

// The VERSION file in `folder` names `v` (white space at both ends aside).
Status checkArchiveVersion(const std::string& folder, const std::string& v);

// `path` lies strictly inside `folder` (both made absolute, not resolved).
bool withinDir(const std::string& folder, const std::string& path);

}  // namespace quorvel::install
