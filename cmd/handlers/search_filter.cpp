#include "cmd/handlers/search_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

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

// The key of the two bytes ending at a position: a whole Cyrillic letter
// (lead byte D0/D1 and its continuation) by its small form, anything else
// by the folded bytes. A text and a query that match under the folding
// have the same keys at the same places, so the keys can steer Horspool's
// shifts; being finer than the folding, they shift further.
std::uint16_t pairKey(unsigned char a, unsigned char b) {
  if ((a == 0xD0 || a == 0xD1) && b >= 0x80 && b <= 0xBF) {
    char32_t cp = ((a & 0x1Fu) << 6) | (b & 0x3Fu);
    if (cp >= 0x410 && cp <= 0x42F)
      cp += 0x20;
    else if (cp >= 0x400 && cp <= 0x40F)
      cp += 0x50;
    return static_cast<std::uint16_t>(0xD000 | (cp & 0x3FF));
  }
  return static_cast<std::uint16_t>((kFold[a] << 8) | kFold[b]);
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
  // Keys are taken from the query's own bytes (not the folded run), as the
  // text's are from its raw bytes.
  const std::string raw(lowerQuery.substr(bestFrom, bestLen));
  const std::size_t m = raw.size();
  if (m < 2) return;
  const auto* q = reinterpret_cast<const unsigned char*>(raw.data());
  const auto longest = static_cast<std::uint8_t>(std::min<std::size_t>(m - 1, 255));
  std::vector<std::uint8_t> byKey(1u << 16, longest);
  lastShift_ = longest;
  const std::uint16_t lastKey = pairKey(q[m - 2], q[m - 1]);
  for (std::size_t j = 1; j + 1 < m; ++j) {
    const auto d = static_cast<std::uint8_t>(std::min<std::size_t>(m - 1 - j, 255));
    byKey[pairKey(q[j - 1], q[j])] = d;
    if (pairKey(q[j - 1], q[j]) == lastKey) lastShift_ = std::min<unsigned>(lastShift_, d);
  }
  byKey[lastKey] = 0;
  // The shifts by the two raw bytes themselves, so the search does no
  // folding until a window may match.
  shift_.resize(1u << 16);
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b)
      shift_[(a << 8) | b] = byKey[pairKey(static_cast<unsigned char>(a), static_cast<unsigned char>(b))];
}

// Horspool's search of the run in the folded text, shifting by the key of
// the last two bytes under the window.
bool RawFilter::findRun(std::string_view text) const {
  const std::size_t m = run_.size();
  const std::size_t n = text.size();
  if (m == 0) return true;
  if (n < m) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = reinterpret_cast<const unsigned char*>(run_.data());
  if (m == 1) return std::memchr(text.data(), run_[0], n) != nullptr || [&] {
    for (std::size_t i = 0; i < n; ++i)
      if (kFold[t[i]] == p[0]) return true;
    return false;
  }();
  for (std::size_t i = m - 1; i < n;) {
    const unsigned shift = shift_[(static_cast<unsigned>(t[i - 1]) << 8) | t[i]];
    if (shift == 0) {
      const std::size_t start = i + 1 - m;
      std::size_t k = 0;
      while (k < m && kFold[t[start + k]] == p[k]) ++k;
      if (k == m) return true;
      i += lastShift_;
    } else {
      i += shift;
    }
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
