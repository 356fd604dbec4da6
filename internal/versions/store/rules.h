// Exclusion rules: which files below a versioned path the store leaves out
// of versions, of the change status and of the size estimate. A rule set
// names excluded paths relative to the path it belongs to and carries two
// media switches and one legacy switch.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::versions {

class Exclusion;

struct Rules {
  // The library-relative path the rules belong to; never serialised.
  std::string Path;
  // Excluded paths relative to Path, in the order entered; an entry excludes
  // itself and everything below it.
  std::vector<std::string> Exclude;
  bool MediaImages = false;
  bool MediaVideo = false;
  // Legacy: the image rule also covers images inside hidden segments (only
  // in rules rebuilt from versions of the first trailer format).
  bool PreCarve = false;

  // Whether the rules may be stored in the watch list.
  Status Validate() const;
  // Whether every exclusion can be written into a version's trailers.
  Status wireSafe() const;
  Exclusion compile() const;
  // compile() then covers(); `path` is library-relative.
  bool IsExcluded(std::string_view path) const;
  // Both rule sets at once: exclusions of both without duplicates, each
  // switch on when on in either.
  Rules Merge(const Rules& other) const;

  bool operator==(const Rules&) const = default;
};

// The compiled form a walk tests every path against.
class Exclusion {
 public:
  // True when the library-relative `path` lies strictly below the rules'
  // root and is excluded.
  bool covers(std::string_view path) const;

 private:
  friend struct Rules;
  std::string root_;
  std::unordered_set<std::string> set_;
  bool images_ = false, video_ = false, legacy_ = false;
};

// The JSON form {"exclude":[...],"mediaImages":b,"mediaVideo":b} plus
// "preCarve":true when set. Path is not written.
OrderedJson rulesToJSON(const Rules& r);
// Reads the JSON form leniently (null or missing fields are empty); Path is
// left empty for the caller to set.
Rules rulesFromJSON(const Json& j);

// A segment that begins with "." and is not one of the store's own names.
bool hiddenSegment(std::string_view rel);
// Each character lower-cased by the Unicode mapping; invalid bytes become
// U+FFFD.
std::string lowerText(std::string_view text);
// The lower-cased text begins with the lower-cased prefix.
bool hasFoldPrefix(std::string_view text, std::string_view prefix);
// The rules widened by every disk path (relative to the rules' Path) that
// lies in a hidden segment and that the version's tree does not hold.
Rules guardLegacyCompanion(const Rules& rules, const std::unordered_set<std::string>& tree,
                           const std::vector<std::string>& disk);

bool isImageExtension(std::string_view lowerExt);
bool isVideoExtension(std::string_view lowerExt);

}  // namespace quorvel::versions
