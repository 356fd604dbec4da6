// Guessing the code page of a document without a sidecar. Tuned for Russian
// prose: each candidate reading is scored by how Cyrillic, how Russian-looking
// (common letter pairs) and how clean it is, and the best reading wins only
// when it is good enough and clearly ahead of the best different reading.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "internal/docencoding/codecs.h"
#include "internal/docencoding/docencoding.h"
#include "internal/docencoding/internal.h"

namespace quorvel::docencoding {
namespace detect_detail {

// Tried in this order; the order decides ties.
const char* const kCandidates[] = {
    "koi8-r",       "koi8-u",       "cp866",      "iso-8859-5", "x-mac-cyrillic", "windows-1251",
    "windows-1250", "windows-1252", "iso-8859-1", "iso-8859-2", "iso-8859-15",    "iso-8859-16",
};

// The most frequent letter pairs of Russian prose.
constexpr std::string_view kBigrams =
    "ст но то на по ко ен ов ни ра во ле ер ат до ва ал ре ол ли ан ас ес ро та от ос ть ло ом ма го ор ты "
    "ит ин ны не де ри ла ка пр пе за ед ча ль бо со ми са хо ыл ый им ам ет ну лу бе гд ше чк ёл мо ку "
    "вл дл нь сл бр гр дн лн мн";

// Cuts only what is scored. The candidates are single-byte code pages, so the cut cannot split a
// character.
constexpr std::size_t kSampleBytes = 65536;

// Built on the first call and then shared by all threads. An entry of kBigrams that is not exactly
// two characters aborts the process at that moment, so edits to the list need a run to prove them.
const internal::BigramSet& bigrams() {
  static const internal::BigramSet set = [] {
    auto s = internal::newBigramSet(kBigrams);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().what());
      std::abort();
    }
    return *s;
  }();
  return set;
}

// The first letter fills the high half, so order matters: U+0441 then U+0442 gives
// 0x0000044100000442, the reverse pair another key.
std::uint64_t pairKey(char32_t a, char32_t b) { return (std::uint64_t(a) << 32) | b; }

struct Reading {
  std::string label;
  double score = 0;
  std::string decoded;
};

}  // namespace detect_detail

namespace internal {

Result<BigramSet> newBigramSet(std::string_view list) {
  BigramSet set;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n')) i++;
    std::size_t start = i;
    while (i < list.size() && list[i] != ' ' && list[i] != '\t' && list[i] != '\n') i++;
    // Only trailing white space was left, so there is no further entry.
    if (start == i) break;
    std::string_view entry = list.substr(start, i - start);
    char32_t cps[3] = {0, 0, 0};
    int count = 0;
    // Stops at the third character, which is enough to refuse an entry that is too long.
    for (std::size_t k = 0; k < entry.size() && count < 3;) {
      char32_t cp = 0xFFFD;
      int n = nextUTF8(entry, k, cp);
      if (n == 0) {
        cp = 0xFFFD;
        n = 1;
      }
      cps[count++] = cp;
      k += static_cast<std::size_t>(n);
    }
    if (count != 2) return fail(Error("docencoding: bad bigram entry: " + std::string(entry)));
    set.push_back(detect_detail::pairKey(cps[0], cps[1]));
  }
  // scoreDecoded looks pairs up by binary search, which needs this order.
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// Multiplies four factors, so one that is zero vetoes the reading. With only Cyrillic letters, 40
// hits in 80 pairs, nothing penalised and normal case, the score is 1 * 0.5 * 1 * 1 = 0.5.
double scoreDecoded(std::string_view decoded) {
  const auto& bigrams = detect_detail::bigrams();
  std::int64_t chars = 0, penalized = 0, letters = 0, cyrillic = 0, capitals = 0, lower = 0, caseBreaks = 0,
               pairs = 0, hits = 0;
  char32_t prev = 0;  // 0: none
  bool prevLower = false;
  for (std::size_t i = 0; i < decoded.size();) {
    char32_t c = 0;
    int n = nextUTF8(decoded, i, c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    i += static_cast<std::size_t>(n);
    chars++;
    if (c == 0xFFFD || isPenalizedControl(c)) penalized++;
    UChar32 u = static_cast<UChar32>(c);
    // A space, digit or sign ends the word, so no pair spans two words.
    if (!u_isalpha(u)) {
      prev = 0;
      prevLower = false;
      continue;
    }
    letters++;
    UErrorCode err = U_ZERO_ERROR;
    // A letter of another script still counts in `letters` and so lowers the Cyrillic share.
    if (uscript_getScript(u, &err) != USCRIPT_CYRILLIC || U_FAILURE(err)) {
      prev = 0;
      prevLower = false;
      continue;
    }
    cyrillic++;
    bool isLower = false;
    // A capital straight after a small letter is a case break. U+0401 lies outside this range and
    // counts as neither capital nor lower.
    if (c >= 0x0410 && c <= 0x042F) {
      capitals++;
      if (prevLower) caseBreaks++;
    } else if (!u_isupper(u)) {
      lower++;
      isLower = true;
    }
    char32_t lc = static_cast<char32_t>(u_tolower(u));
    if (prev != 0) {
      pairs++;
      if (std::binary_search(bigrams.begin(), bigrams.end(), detect_detail::pairKey(prev, lc))) hits++;
    }
    prev = lc;
    prevLower = isLower;
  }
  // Too little evidence; this also keeps the divisors below from being zero.
  if (cyrillic < 10) return 0;
  double share = double(cyrillic) / double(letters);
  double bigramRate = pairs < 10 ? 0 : double(hits) / double(pairs);
  // Falls in a straight line: 5 % penalised characters give 0.5, 10 % or more give 0.
  double clean = std::max(0.0, 1 - (double(penalized) / double(chars)) / 0.1);
  // This halving and the next exclude each other, because a case break needs a capital; the factor
  // is 1 or 0.5.
  double caseFactor = (lower >= 40 && capitals == 0) ? 0.5 : 1;
  if (caseBreaks > 2) caseFactor /= 2;
  return share * bigramRate * clean * caseFactor;
}

std::optional<std::string> detectAmongCandidates(std::string_view sample) {
  std::vector<detect_detail::Reading> readings;
  for (const char* label : detect_detail::kCandidates) {
    auto decoded = Decode(label, sample);
    if (!decoded) continue;
    double score = scoreDecoded(*decoded);
    readings.push_back({label, score, std::move(*decoded)});
  }
  if (readings.empty()) return std::nullopt;
  std::size_t best = 0;
  // The strict comparison leaves a tie with the earlier candidate.
  for (std::size_t i = 1; i < readings.size(); i++)
    if (readings[i].score > readings[best].score) best = i;
  // Candidates that decode to the same text are not rivals. KOI8-R and KOI8-U agree on Russian
  // letters, and counting one against the other would reject both.
  double runnerUp = 0;
  for (const auto& r : readings)
    if (r.decoded != readings[best].decoded) runnerUp = std::max(runnerUp, r.score);
  const auto& b = readings[best];
  // With a runner-up at 0.30 the best must reach 0.45; without a rival 0.25 is enough.
  if (b.score >= 0.25 && b.score >= 1.5 * runnerUp) return b.label;
  return std::nullopt;
}

}  // namespace internal

std::optional<std::string> Detect(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // FF FE 00 00 is the UTF-32 little-endian mark, so a mark followed by two NUL bytes is not taken
  // for UTF-16.
  if (bytes.size() >= 2 && (bytes.size() < 4 || bytes[2] != '\0' || bytes[3] != '\0')) {
    if (bytes[0] == '\xFF' && bytes[1] == '\xFE') return "utf-16le";
    if (bytes[0] == '\xFE' && bytes[1] == '\xFF') return "utf-16be";
  }
  // Checked on the whole input, since the sample's end could split a UTF-8 sequence. Plain ASCII
  // ends here too.
  if (validUTF8(bytes)) return std::nullopt;
  return internal::detectAmongCandidates(bytes.substr(0, detect_detail::kSampleBytes));
}

}  // namespace quorvel::docencoding
