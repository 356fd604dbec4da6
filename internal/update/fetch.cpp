/*
 * Gets a manifest together with its signature, and reads or writes the file that holds a channel
 * address. getBody collects a whole reply in memory under a byte limit; fetchVia calls it twice,
 * passes the raw bytes to Verify and only then to ParseManifest, so a failed signature ends the
 * attempt before any parsing. The raw bytes are returned beside the parsed manifest.
 */
#include "internal/update/fetch.h"

#include <filesystem>

#include "core/files.h"
#include "internal/update/signature.h"
#include "internal/update/transport.h"
#include "internal/update/url.h"

namespace quorvel::update {

Result<std::string> getBody(const Context& ctx, const std::string& url, std::size_t limit,
                            std::string_view runningVersion) {
  std::string body;
  bool tooLarge = false;
  auto status = httpGet(ctx, url, userAgentFor(runningVersion), [&](std::string_view chunk) -> Status {
    // Keep at most limit + 1 bytes: one more than allowed tells "too large".
    if (body.size() + chunk.size() > limit) {
      // The piece is refused before it is appended: with limit 1024 and 1000 bytes held, one of 25
      // makes 1025 and ends the transfer.
      tooLarge = true;
      return fail(Error("body too large"));
    }
    body.append(chunk);
    return {};
  });
  // Tested first because httpGet hands the sink's error back as a failed status, and this message
  // names the limit.
  if (tooLarge) return fail(errorf("update: get {}: body exceeds {} bytes", url, limit));
  if (!status) return fail(wrapf(status.error(), "update: get {}: {}", url, status.error().message()));
  if (*status != 200) return fail(errorf("update: get {}: {}", url, statusText(*status)));
  return body;
}

namespace {

// One attempt: both requests, each with its own 10-second limit.
Result<FetchedManifest> fetchVia(const Context& ctx, const std::string& url, std::string_view runningVersion) {
  auto raw = getBody(ctx.withTimeout(kRequestTimeout), url, kManifestLimit, runningVersion);
  if (!raw) return fail(raw.error());
  // Whatever redirects the manifest took, its signature lies beside the
  // address that was asked for.
  auto sig = getBody(ctx.withTimeout(kRequestTimeout), url + ".sig", kSignatureLimit, runningVersion);
  if (!sig) return fail(sig.error());
  if (auto st = Verify(*raw, *sig); !st) return fail(st.error());
  auto m = ParseManifest(*raw);
  if (!m) return fail(m.error());
  return FetchedManifest{std::move(*m), std::move(*raw)};
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A non-blank character exists here, so the second search cannot fail: for " ab" and a line end,
  // b is 1, the last is 2 and the length 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<FetchedManifest> fetchManifestRoots(const Context& ctx, const std::string& url,
                                           std::string_view runningVersion) {
  return fetchVia(ctx, url, runningVersion);
}

std::optional<std::string> readSourceURL(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  std::string_view addr = trimSpace(*text);
  if (!validHTTPURL(addr)) return std::nullopt;
  return std::string(addr);
}

Status writeSourceFile(const std::string& path, std::string_view address) {
  const std::string prefix = std::filesystem::path(path).filename().string() + ".tmp";
  if (auto st = replaceFileAtomic(path, address, prefix, 0644); !st)
    return fail(wrapf(st.error(), "update: replace {}: {}", path, st.error().message()));
  return {};
}

}  // namespace quorvel::update
