// A quick test on a file's raw text that tells the library search which
// files cannot hold the query, so that only the few that may are stripped of
// tags, lower-cased and searched in full. Most files of a library never hold
// a rare word; for them the search then costs little more than reading them.
//
// The test may say "maybe" for a file that holds no hit (the full search
// then finds none), but never "no" for a file that holds one: it looks only
// for the query's longest run of letters that no preparation step can make
// or break, in a byte-wise case folding coarser than the real one.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::handlers::search_detail {

// How a file's text is prepared before matching, as far as the test cares.
enum class Preparation {
  kNone,  // searched as it is (plain text, or markdown already stripped)
  kHTML,  // tags removed without a space, entities decoded, U+FFFD removed
};

class RawFilter {
 public:
  // lowerQuery: the trimmed query, lower-cased as the search does.
  explicit RawFilter(std::string_view lowerQuery);

  // False only when `text` (UTF-8, or raw bytes taken as such), prepared as
  // `prep` and lower-cased, certainly does not contain the query.
  bool mayContain(std::string_view text, Preparation prep) const;

  // Whether the test can reject anything for this query; when not, every
  // file is searched in full.
  bool active() const { return !run_.empty(); }

 private:
  bool findRun(std::string_view text) const;
  bool runAt(std::string_view text, std::size_t at) const;
  bool tagJoinsMayHold(std::string_view text) const;

  std::string run_;  // the run of letters, folded byte by byte
  // The run's rarest letter: its byte offset in the run, its length (1 or
  // 2 bytes) and its small and capital forms.
  std::size_t anchorAt_ = 0;
  unsigned anchorLen_ = 1;
  unsigned char small_[2] = {0, 0};
  unsigned char capital_[2] = {0, 0};
};

}  // namespace quorvel::handlers::search_detail
