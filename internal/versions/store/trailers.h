// Commit-message trailers and titles: every version the program writes is a
// commit whose message carries a one-line title and a block of trailer
// lines (format version, kind, path, shape, exclusions, links to other
// versions). The trailers are how the store recognises its own versions; a
// commit without them, or whose block does not parse, is a foreign one.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvel::versions {

// Version kinds.
inline constexpr std::string_view kKindManual = "manual";
inline constexpr std::string_view kKindImport = "import";
inline constexpr std::string_view kKindPrune = "prune";
inline constexpr std::string_view kKindDiscard = "discard";
inline constexpr std::string_view kKindRestore = "restore";
inline constexpr std::string_view kKindExternal = "external";
inline constexpr std::string_view kKindPreDiscard = "pre-discard";
inline constexpr std::string_view kKindPreRestore = "pre-restore";
inline constexpr std::string_view kKindRestoreFile = "restore-file";

// The format every writer writes; format 1 is the legacy one.
inline constexpr int kTrailerFormat = 2;

bool validKind(std::string_view kind);
// "file" or "dir".
bool validPathKind(std::string_view kind);

// The trailers of one version, parsed or to be written.
struct Metadata {
  std::string Title;
  int Version = 0;
  std::string Kind;
  std::string Path;
  std::string PathKind;
  std::vector<std::string> Exclude;
  std::vector<std::string> ExcludeMedia;  // "images", "video"
  std::string ParentVersion;
  std::string RestoredFile;
  std::string RestoredFrom;
  std::vector<std::string> RemoteHeads;

  Status validate() const;
  // The whole message: the flattened title (or the date title of now when it
  // is empty), an empty line and the trailer lines in their fixed order.
  Result<std::string> encode(std::string_view title) const;
};

// Reads a message's title and trailers; any deviation fails.
Result<Metadata> parseMetadata(std::string_view message);
// The reader every listing uses: kNotOurCommit at once when no line begins
// with "Quorvel-Version:", else parseMetadata.
Result<Metadata> commitMetadata(std::string_view message);
bool hasVersionTrailer(std::string_view message);

// The title of a foreign commit: its first line, flattened.
std::string ExternalTitle(std::string_view message);
// The text on one line: runs of spaces, line breaks and control characters
// (TAB excepted) become one space, none at the edges.
std::string flattenTitle(std::string_view text);
// "Версия от 5 марта 2026, 09:07" for a broken-down time in its own zone.
std::string generatedTitle(const std::tm& t);

}  // namespace quorvel::versions
