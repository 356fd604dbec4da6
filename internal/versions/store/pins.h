// Facts recorded about versions outside the commits: whether the user
// pinned a version (pinned versions survive pruning) and its word delta.
// Both live in one JSON file of the store folder, keyed by commit hash.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::versions {

inline constexpr std::string_view kMetaFileName = "quorvel-meta.json";

struct VersionMeta {
  bool pinned = false;
  int64_t words = 0;
  bool empty() const { return !pinned && words == 0; }
};

// The version-metadata file: {"meta":{"<hash>":{"pinned":true,"words":n}}},
// members sorted by name, `pinned` omitted when false and `words` when 0.
class OpinionStore {
 public:
  std::map<std::string, VersionMeta> meta;
  std::string file;  // not serialised

  // Writes the file compactly and atomically.
  Status save() const;
};

// The file in `storeDir`; a missing, unreadable or damaged file reads as an
// empty record. Never fails.
OpinionStore loadMeta(const std::string& storeDir);

// True for 40 hexadecimal digits in either letter case.
bool isHashText(std::string_view text);
// The hash text in lower case.
std::string lowerHash(std::string_view text);

using HashRemap = std::map<std::string, std::string>;  // old hash text -> new hash text
using HashSet = std::set<std::string>;

}  // namespace quorvel::versions
