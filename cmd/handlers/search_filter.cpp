#include "cmd/handlers/search_filter.h"

#include <array>
#include <cstring>
#include <string>

#include <emmintrin.h>

#include "internal/docencoding/docencoding.h"

namespace quorvel::handlers::search_detail {

namespace {

// A byte-wise folding that gives every case pair the search knows in the
// letters the filter looks for the same bytes: ASCII capitals as small
// letters, and Cyrillic U+0400..U+045F, whose capital and small forms differ
// in the lead byte (D0/D1) and in the upper bits of the second byte only.
// It folds more than that (all continuation bytes by their low four bits),
// which only lets more files through to the full search.
constexpr std::array<unsigned char, 256> makeFold() {
  std::array<unsigned char, 256> f{};
  for (int b = 0; b < 256; ++b) {
    unsigned char v = static_cast<unsigned char>(b);
    if (b >= 'A' && b <= 'Z') v = static_cast<unsigned char>(b + 32);
    if (b >= 0x80 && b <= 0xBF) v = static_cast<unsigned char>(0x80 | (b & 0x0F));
    if (b == 0xD1) v = 0xD0;
    f[b] = v;
  }
  return f;
}
constexpr std::array<unsigned char, 256> kFold = makeFold();

// Characters of a lower-cased query that only a character of the same
// letter can give after lower-casing, and that no preparation step makes:
// ASCII letters and digits, and small Cyrillic letters of U+0430..U+045F.
// "i" and "k" stay out: U+0130 and the Kelvin sign lower-case to them.
bool runChar(char32_t cp) {
  if (cp >= '0' && cp <= '9') return true;
  if (cp >= 'a' && cp <= 'z') return cp != 'i' && cp != 'k';
  return cp >= 0x430 && cp <= 0x45F;
}

bool letterByte(unsigned char b) {
  return b >= 0x80 || (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// How common a small letter is in running text, roughly per thousand
// letters (Russian for Cyrillic, English for Latin): the rarest letter of
// the query is the one the search scans for.
int commonness(char32_t cp) {
  static constexpr std::string_view kRussian = "оеаинтсрвлкмдпуяыьгзбчйхжшюцщэфъ";
  static constexpr int kRussianFreq[] = {110, 85, 80, 74, 67, 63, 55, 47, 45, 44, 35, 32, 30, 28, 26, 20,
                                         19,  17, 17, 16, 16, 15, 12, 10, 9,  7,  6,  5,  4,  3,  3,  1};
  static constexpr std::string_view kEnglish = "etaonrshdlucmwfgypbvjxqz";
  static constexpr int kEnglishFreq[] = {127, 91, 82, 75, 67, 60, 63, 61, 43, 40, 28, 28, 24,
                                         24,  22, 20, 20, 19, 15, 10, 2,  2,  1,  1};
  if (cp >= '0' && cp <= '9') return 5;
  if (cp < 0x80) {
    auto at = kEnglish.find(static_cast<char>(cp));
    return at == std::string_view::npos ? 50 : kEnglishFreq[at];
  }
  if (cp == 0x451) return 2;  // ё
  std::string small;
  docencoding::appendUTF8(small, cp);
  auto at = kRussian.find(small);
  return at == std::string_view::npos ? 50 : kRussianFreq[at / 2];
}

// The capital of a letter runChar accepts (digits have none).
char32_t capitalOf(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
  if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;
  return cp;
}

}  // namespace

RawFilter::RawFilter(std::string_view lowerQuery) {
  // The longest run of runChar characters.
  std::size_t bestFrom = 0, bestLen = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < lowerQuery.size();) {
    char32_t cp = 0;
    int len = docencoding::nextUTF8(lowerQuery, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    std::size_t next = i + static_cast<std::size_t>(len);
    if (!runChar(cp)) {
      from = next;
    } else if (next - from > bestLen) {
      bestFrom = from;
      bestLen = next - from;
    }
    i = next;
  }
  for (std::size_t i = 0; i < bestLen; ++i)
    run_.push_back(static_cast<char>(kFold[static_cast<unsigned char>(lowerQuery[bestFrom + i])]));
  // The rarest letter of the run, in its two letter cases, is what the
  // search scans for; the run is then compared around each place found.
  int rarest = 1 << 30;
  for (std::size_t i = bestFrom; i < bestFrom + bestLen;) {
    char32_t cp = 0;
    const int len = docencoding::nextUTF8(lowerQuery, i, cp);
    if (const int c = commonness(cp); c < rarest) {
      rarest = c;
      anchorAt_ = i - bestFrom;
      anchorLen_ = static_cast<unsigned>(len);
      std::string small, capital;
      docencoding::appendUTF8(small, cp);
      docencoding::appendUTF8(capital, capitalOf(cp));
      for (unsigned k = 0; k < anchorLen_; ++k) {
        small_[k] = static_cast<unsigned char>(small[k]);
        capital_[k] = static_cast<unsigned char>(capital[k]);
      }
    }
    i += static_cast<std::size_t>(len);
  }
}

// Whether the folded run stands in the text with its anchor letter at
// byte `at`.
bool RawFilter::runAt(std::string_view text, std::size_t at) const {
  if (at < anchorAt_) return false;
  const std::size_t start = at - anchorAt_;
  if (start + run_.size() > text.size()) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data()) + start;
  for (std::size_t k = 0; k < run_.size(); ++k)
    if (kFold[t[k]] != static_cast<unsigned char>(run_[k])) return false;
  return true;
}

// Every place of the anchor letter, in either case, sixteen bytes at a
// time; the run is compared only there.
bool RawFilter::findRun(std::string_view text) const {
  if (run_.empty()) return true;
  const std::size_t n = text.size();
  if (n < run_.size()) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const __m128i s0 = _mm_set1_epi8(static_cast<char>(small_[0]));
  const __m128i c0 = _mm_set1_epi8(static_cast<char>(capital_[0]));
  const __m128i s1 = _mm_set1_epi8(static_cast<char>(small_[1]));
  const __m128i c1 = _mm_set1_epi8(static_cast<char>(capital_[1]));
  const bool two = anchorLen_ == 2;
  while (i + 17 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    __m128i hit;
    if (two) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + 1));
      hit = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, s0), _mm_cmpeq_epi8(b, s1)),
                         _mm_and_si128(_mm_cmpeq_epi8(a, c0), _mm_cmpeq_epi8(b, c1)));
    } else {
      hit = _mm_or_si128(_mm_cmpeq_epi8(a, s0), _mm_cmpeq_epi8(a, c0));
    }
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask; mask &= mask - 1)
      if (runAt(text, i + static_cast<unsigned>(__builtin_ctz(mask)))) return true;
    i += 16;
  }
  for (; i + anchorLen_ <= n; ++i) {
    const bool small = t[i] == small_[0] && (!two || t[i + 1] == small_[1]);
    const bool capital = t[i] == capital_[0] && (!two || t[i + 1] == capital_[1]);
    if ((small || capital) && runAt(text, i)) return true;
  }
  return false;
}

// Removing tags joins the text on their two sides. A hit that the raw text
// does not show must lie across such a join of two letters; each join is
// checked on the text around it. Short pieces between tags (a bold letter
// inside a word) are let through rather than followed further.
bool RawFilter::tagJoinsMayHold(std::string_view text) const {
  const std::size_t n = text.size();
  const std::size_t want = run_.size();
  const char* d = text.data();
  // The last piece of text seen before the current run of tags.
  std::size_t prevFrom = 0, prevTo = 0;
  bool havePrev = false;
  std::size_t pos = 0;
  std::string joined;
  for (;;) {
    const void* ltp = std::memchr(d + pos, '<', n - pos);
    const std::size_t lt = ltp ? static_cast<std::size_t>(static_cast<const char*>(ltp) - d) : n;
    // Tags are short: the end is looked for byte by byte rather than by
    // another call.
    const char* gtp = nullptr;
    for (std::size_t k = lt + 1; k < n; ++k)
      if (d[k] == '>') {
        gtp = d + k;
        break;
      }
    // Without a closing ">" the "<" and all after it are plain text.
    const std::size_t pieceTo = gtp ? lt : n;
    if (pieceTo > pos) {
      // A piece of text follows the tags since the previous piece.
      if (havePrev && letterByte(static_cast<unsigned char>(d[prevTo - 1])) &&
          letterByte(static_cast<unsigned char>(d[pos]))) {
        const std::size_t before = prevTo - prevFrom, after = pieceTo - pos;
        if (before < want || after < want) return true;
        joined.assign(d + prevTo - want, want);
        joined.append(d + pos, want);
        if (findRun(joined)) return true;
      }
      prevFrom = pos;
      prevTo = pieceTo;
      havePrev = true;
    }
    if (!gtp) return false;
    pos = static_cast<std::size_t>(gtp - d) + 1;
  }
}

bool RawFilter::mayContain(std::string_view text, Preparation prep) const {
  if (run_.empty()) return true;
  if (findRun(text)) return true;
  if (prep == Preparation::kNone) return false;
  // A removed U+FFFD joins its neighbours too; it is rare enough to let the
  // file through.
  if (text.find(kReplacementChar) != std::string_view::npos) return true;
  return tagJoinsMayHold(text);
}

}  // namespace quorvel::handlers::search_detail
