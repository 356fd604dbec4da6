// Helpers shared by the files of docencoding and visible to its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvel::docencoding::internal {

// A control character below U+0020 other than tab, line feed, form feed and
// carriage return, or U+007F. U+FFFD is counted as penalised by the callers.
bool isPenalizedControl(char32_t c);

struct CharCounts {
  std::int64_t chars = 0;
  std::int64_t penalized = 0;
};
// Counts characters and penalised ones (U+FFFD included); each byte that does
// not start a valid UTF-8 sequence counts as one U+FFFD.
CharCounts countPenalized(std::string_view text);

// Ordered pairs of lower-case letters, each packed as (first << 32) | second.
using BigramSet = std::vector<std::uint64_t>;
// Builds the set from space-separated two-letter entries; fails naming the
// first entry that is not exactly two characters.
Result<BigramSet> newBigramSet(std::string_view list);

// How Cyrillic, Russian-looking and clean a decoded sample is, 0 to 1.
double scoreDecoded(std::string_view decoded);

// The best candidate code page for a sample, if it is good enough and clearly
// better than the best different reading.
std::optional<std::string> detectAmongCandidates(std::string_view sample);

}  // namespace quorvel::docencoding::internal
