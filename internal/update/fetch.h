// Fetching the release manifest from the update channel: the manifest and
// its ".sig" under tight size and time limits, the signature checked before
// a byte of the manifest is parsed, and the override file that remembers a
// channel that announced a move.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/update/manifest.h"

namespace quorvel::update {

inline constexpr std::size_t kManifestLimit = 1048576;
inline constexpr std::size_t kSignatureLimit = 1024;
// One request of a manifest fetch: connection, head and body together.
inline constexpr std::chrono::seconds kRequestTimeout{10};

// One GET of `url` whose body may hold at most `limit` bytes; any status but
// 200 fails ("update: get <url>: 404 Not Found").
Result<std::string> getBody(const Context& ctx, const std::string& url, std::size_t limit,
                            std::string_view runningVersion);

struct FetchedManifest {
  Manifest manifest;
  std::string raw;  // the bytes as served, which the signature covers
};

// Fetches the manifest at `url` and its signature at `url` + ".sig",
// verifies the signature over the raw bytes, then parses them.
Result<FetchedManifest> fetchManifestRoots(const Context& ctx, const std::string& url,
                                           std::string_view runningVersion);

// The address in the override file, trimmed; none when the file cannot be
// read or holds no valid http(s) address.
std::optional<std::string> readSourceURL(const std::string& path);
// Replaces the override file's content with `address` (no line end, 0644).
Status writeSourceFile(const std::string& path, std::string_view address);

}  // namespace quorvel::update
