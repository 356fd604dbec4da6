// Decoders and encoders written after the WHATWG Encoding Standard, so that
// what the server decodes and writes is what the page's TextDecoder shows.
#include "internal/docencoding/codecs.h"

#include <algorithm>
#include <iterator>
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/docencoding/tables.h"

namespace quorvel::docencoding {
namespace codecs_detail {

constexpr char32_t kReplacement = 0xFFFD;

// Reads bytes of the input with the Standard's "prepend to stream": bytes
// pushed back are read again before the rest of the input.
class ByteStream {
 public:
  explicit ByteStream(std::string_view in) : in_(in) {}
  bool next(unsigned& b) {
    if (!back_.empty()) {
      b = back_.back();
      back_.pop_back();
      return true;
    }
    if (pos_ >= in_.size()) return false;
    b = static_cast<unsigned char>(in_[pos_++]);
    return true;
  }
  // Prepends one byte; call in reverse order for several.
  void prepend(unsigned b) { back_.push_back(static_cast<unsigned char>(b)); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<unsigned char> back_;
};

void decodeSingleByte(const std::uint16_t* high, std::string_view in, std::string& out) {
  for (unsigned char c : in) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      appendUTF8(out, high[c - 0x80]);
  }
}

// Pairs bytes into 16-bit units and holds back a high surrogate until the next unit shows whether
// it is paired. leadByte uses -1 for none because 0 is a valid byte, while 0 can mark an absent
// surrogate.
void decodeUTF16(bool little, std::string_view in, std::string& out) {
  int leadByte = -1;
  char32_t leadSurrogate = 0;
  for (unsigned char b : in) {
    if (leadByte < 0) {
      leadByte = b;
      continue;
    }
    char32_t cu = little ? (char32_t(b) << 8) | char32_t(leadByte) : (char32_t(leadByte) << 8) | b;
    leadByte = -1;
    if (leadSurrogate != 0) {
      char32_t ls = leadSurrogate;
      leadSurrogate = 0;
      if (cu >= 0xDC00 && cu <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((ls - 0xD800) << 10) + (cu - 0xDC00));
        continue;
      }
      // The unit is read again on its own after the error.
      appendUTF8(out, kReplacement);
    }
    if (cu >= 0xD800 && cu <= 0xDBFF) {
      leadSurrogate = cu;
    } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
      appendUTF8(out, kReplacement);
    } else {
      appendUTF8(out, cu);
    }
  }
  // An odd last byte and an unpaired high surrogate at the end together produce one replacement,
  // not two.
  if (leadByte >= 0 || leadSurrogate != 0) appendUTF8(out, kReplacement);
}

// "index gb18030 ranges code point"; 0 when there is none.
char32_t gbRangesCodePoint(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto* begin = tables::kGB18030Ranges;
  const auto* end = begin + tables::kGB18030RangesCount;
  // Finds the first range that starts after the pointer; the one before it holds the pointer, and
  // the distance from its start is added to its first code point.
  const auto* it = std::upper_bound(begin, end, pointer,
                                    [](std::uint32_t p, const std::uint32_t(&r)[2]) { return p < r[0]; });
  --it;  // the first range starts at pointer 0
  return (*it)[1] + pointer - (*it)[0];
}

// A character takes one, two or four bytes, and first, second and third hold the bytes collected
// so far, with 0 for none. They fill in order, so testing third, then second, then first tells how
// far a sequence has come.
void decodeGB18030(std::string_view in, std::string& out) {
  ByteStream s(in);
  unsigned first = 0, second = 0, third = 0, b = 0;
  while (s.next(b)) {
    if (third != 0) {
      if (b < 0x30 || b > 0x39) {
        // Only the first byte is given up; the others are read again. 81 30 81 41 thus yields a
        // replacement, then the digit 0, then the pair 81 41.
        s.prepend(b);
        s.prepend(third);
        s.prepend(second);
        first = second = third = 0;
        appendUTF8(out, kReplacement);
        continue;
      }
      // Bytes two and four have 10 values and byte three has 126, so the pointer is a mixed-radix
      // number: 84 31 A4 37 gives ((3 * 10 + 1) * 126 + 35) * 10 + 7 = 39417.
      std::uint32_t pointer = (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30;
      first = second = third = 0;
      char32_t cp = gbRangesCodePoint(pointer);
      appendUTF8(out, cp ? cp : kReplacement);
      continue;
    }
    if (second != 0) {
      if (b >= 0x81 && b <= 0xFE) {
        third = b;
        continue;
      }
      s.prepend(b);
      s.prepend(second);
      first = second = 0;
      appendUTF8(out, kReplacement);
      continue;
    }
    if (first != 0) {
      if (b >= 0x30 && b <= 0x39) {
        second = b;
        continue;
      }
      unsigned lead = first;
      first = 0;
      char32_t cp = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
        // Each lead byte has 190 trail bytes and 0x7F is not one of them, so the offset grows by
        // one after it: 0x7E gives 62 and 0x80 gives 63.
        unsigned offset = b < 0x7F ? 0x40 : 0x41;
        cp = tables::kGB18030[(lead - 0x81) * 190 + (b - offset)];
      }
      if (cp) {
        appendUTF8(out, cp);
        continue;
      }
      // An ASCII byte after a bad lead is kept as text, so a damaged character cannot swallow a
      // quote or line feed; a higher byte is consumed with the lead.
      if (b < 0x80) s.prepend(b);
      appendUTF8(out, kReplacement);
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b == 0x80) {
      appendUTF8(out, 0x20AC);
    } else if (b <= 0xFE) {
      first = b;
    } else {
      appendUTF8(out, kReplacement);
    }
  }
  // Input that ends inside a sequence yields one replacement, however many bytes were pending.
  if (first || second || third) appendUTF8(out, kReplacement);
}

// The loop shared by the double-byte decoders whose lead bytes are 0x81 to
// 0xFE: `pair(lead, byte, out)` appends the pair's characters and answers
// true, or answers false for an error (an ASCII byte is then read again).
template <class Pair>
void decodeLeadTrail(std::string_view in, std::string& out, Pair pair) {
  ByteStream s(in);
  unsigned lead = 0, b = 0;
  while (s.next(b)) {
    if (lead != 0) {
      const unsigned l = lead;
      lead = 0;
      if (pair(l, b, out)) continue;
      if (b < 0x80) s.prepend(b);
      appendUTF8(out, kReplacement);
      continue;
    }
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else if (b >= 0x81 && b <= 0xFE)
      lead = b;
    else
      appendUTF8(out, kReplacement);
  }
  if (lead) appendUTF8(out, kReplacement);
}

void decodeBig5(std::string_view in, std::string& out) {
  decodeLeadTrail(in, out, [](unsigned lead, unsigned b, std::string& o) {
    int pointer = -1;
    // Trail bytes form two runs, 63 values from 0x40 and 94 from 0xA1, hence 157 per lead byte;
    // 0xA1 - 0x62 is 63, which continues the first run.
    unsigned offset = b < 0x7F ? 0x40 : 0x62;
    if ((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE))
      pointer = static_cast<int>((lead - 0x81) * 157 + (b - offset));
    // The bytes 88 62, for example, give 7 * 157 + 34 = 1133.
    switch (pointer) {  // the four pointers that stand for two code points
      case 1133: appendUTF8(o, 0x00CA); appendUTF8(o, 0x0304); return true;
      case 1135: appendUTF8(o, 0x00CA); appendUTF8(o, 0x030C); return true;
      case 1164: appendUTF8(o, 0x00EA); appendUTF8(o, 0x0304); return true;
      case 1166: appendUTF8(o, 0x00EA); appendUTF8(o, 0x030C); return true;
      default: break;
    }
    char32_t cp = pointer >= 0 ? tables::kBig5[pointer] : 0;
    if (cp) appendUTF8(o, cp);
    return cp != 0;
  });
}

// Has its own loop because bytes 0xA1 to 0xDF are whole characters here, not lead bytes.
void decodeShiftJIS(std::string_view in, std::string& out) {
  ByteStream s(in);
  unsigned lead = 0, b = 0;
  while (s.next(b)) {
    if (lead != 0) {
      int pointer = -1;
      unsigned offset = b < 0x7F ? 0x40 : 0x41;
      // Lead bytes skip 0xA0 to 0xDF; the two offsets close that gap, so 0x9F gives 30 and 0xE0
      // gives 31.
      unsigned leadOffset = lead < 0xA0 ? 0x81 : 0xC1;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC))
        pointer = static_cast<int>((lead - leadOffset) * 188 + b - offset);
      lead = 0;
      // These pointers are mapped by arithmetic, before the table is tried: F0 40 is 47 * 188 =
      // 8836 and becomes U+E000, and the last one, 10715, becomes U+E757.
      if (pointer >= 8836 && pointer <= 10715) {  // end-user-defined characters
        appendUTF8(out, 0xE000 - 8836 + pointer);
        continue;
      }
      // Lead bytes up to 0xFC can reach pointer 11279, past the 11104 entries, so the upper bound
      // is needed.
      char32_t cp = pointer >= 0 && pointer < 11104 ? tables::kJIS0208[pointer] : 0;
      if (cp) {
        appendUTF8(out, cp);
        continue;
      }
      if (b < 0x80) s.prepend(b);
      appendUTF8(out, kReplacement);
      continue;
    }
    if (b <= 0x80)
      appendUTF8(out, b);
    else if (b >= 0xA1 && b <= 0xDF)
      appendUTF8(out, 0xFF61 - 0xA1 + b);
    else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC))
      lead = b;
    else
      appendUTF8(out, kReplacement);
  }
  if (lead) appendUTF8(out, kReplacement);
}

void decodeEUCKR(std::string_view in, std::string& out) {
  decodeLeadTrail(in, out, [](unsigned lead, unsigned b, std::string& o) {
    // The index ends before the last lead bytes' pairs: a pointer past its
    // end names no character.
    const unsigned pointer = (lead - 0x81) * 190 + (b - 0x41);
    char32_t cp = 0;
    // The range test comes first because a b below 0x41 gives a pointer that belongs to the
    // previous lead byte or has wrapped around.
    if (b >= 0x41 && b <= 0xFE && pointer < std::size(tables::kEUCKR)) cp = tables::kEUCKR[pointer];
    if (cp) appendUTF8(o, cp);
    return cp != 0;
  });
}

// --- encoders ---------------------------------------------------------------

// Code point -> pointer of one index, sorted by code point then pointer, so
// the first entry of a code point is its first pointer.
class ReverseIndex {
 public:
  // Zero entries are left out, as they mark pointers without a character, and pointers below from
  // are never found.
  template <class T>
  ReverseIndex(const T* index, std::size_t n, std::size_t from = 0) {
    for (std::size_t p = from; p < n; p++)
      if (index[p]) pairs_.emplace_back(static_cast<char32_t>(index[p]), static_cast<std::uint32_t>(p));
    std::sort(pairs_.begin(), pairs_.end());
  }
  // Removing entries keeps the others in order, so find still works without another sort.
  void exclude(std::uint32_t lo, std::uint32_t hi) {
    std::erase_if(pairs_, [&](const auto& e) { return e.second >= lo && e.second <= hi; });
  }
  // The first (or last) pointer of cp, -1 when the index has none.
  long find(char32_t cp, bool last = false) const {
    // Pointer 0 is the smallest, so this lands on the first entry of cp if there is one; with
    // last, the greatest pointer value bounds the search from the other side.
    auto lo = std::lower_bound(pairs_.begin(), pairs_.end(), std::pair<char32_t, std::uint32_t>(cp, 0));
    if (lo == pairs_.end() || lo->first != cp) return -1;
    if (!last) return lo->second;
    auto hi = std::upper_bound(pairs_.begin(), pairs_.end(), std::pair<char32_t, std::uint32_t>(cp, UINT32_MAX));
    return (hi - 1)->second;
  }

 private:
  std::vector<std::pair<char32_t, std::uint32_t>> pairs_;
};

// The reverse tables are built on first use, once even with several threads, and are only read
// afterwards, so the shared references need no lock.
const ReverseIndex& reverseGB18030() {
  static const ReverseIndex r(tables::kGB18030, 23940);
  return r;
}
const ReverseIndex& reverseBig5() {
  // Pointers below (0xA1 - 0x81) * 157 are never produced by the encoder.
  static const ReverseIndex r(tables::kBig5, 19782, (0xA1 - 0x81) * 157);
  return r;
}
const ReverseIndex& reverseShiftJIS() {
  static const ReverseIndex r = [] {
    ReverseIndex x(tables::kJIS0208, 11104);
    // These pointers are the pairs with lead bytes 0xED to 0xEF. Without them find returns a
    // pointer the character has elsewhere, or -1 if it has none.
    x.exclude(8272, 8835);
    return x;
  }();
  return r;
}
const ReverseIndex& reverseEUCKR() {
  static const ReverseIndex r(tables::kEUCKR, 23750);
  return r;
}

// Byte of a code point in each single-byte table (0 = none), sorted pairs.
struct SingleByteReverse {
  std::vector<std::vector<std::pair<char32_t, unsigned char>>> tables;
  SingleByteReverse() {
    tables.resize(tables::kSingleByteCount);
    for (std::size_t t = 0; t < tables::kSingleByteCount; t++) {
      for (int i = 0; i < 128; i++) {
        char32_t cp = tables::kSingleByte[t].high[i];
        // U+FFFD stands for an unassigned byte; storing it would let the encoder write such a byte
        // for a real U+FFFD instead of failing.
        if (cp != 0xFFFD) tables[t].emplace_back(cp, static_cast<unsigned char>(0x80 + i));
      }
      std::sort(tables[t].begin(), tables[t].end());
    }
  }
};

const SingleByteReverse& singleByteReverse() {
  static const SingleByteReverse r;
  return r;
}

void put2(std::string& out, unsigned a, unsigned b) {
  out.push_back(static_cast<char>(a));
  out.push_back(static_cast<char>(b));
}

// Writes one or two bytes, or nothing when it returns false. The fixed cases come before the index
// search, so they override whatever it holds.
bool encodeGBK(char32_t cp, std::string& out) {
  if (cp == 0xE5E5) return false;
  if (cp == 0x20AC) {
    out.push_back(static_cast<char>(0x80));
    return true;
  }
  // Private-use code points whose characters moved to two-byte codes.
  static const std::pair<char32_t, unsigned> kSpecial[] = {
      {0xE78D, 0xA6D9}, {0xE78E, 0xA6DA}, {0xE78F, 0xA6DB}, {0xE790, 0xA6DC}, {0xE791, 0xA6DD},
      {0xE792, 0xA6DE}, {0xE793, 0xA6DF}, {0xE794, 0xA6EC}, {0xE795, 0xA6ED}, {0xE796, 0xA6F3},
      {0xE81E, 0xFE59}, {0xE826, 0xFE61}, {0xE82B, 0xFE66}, {0xE82C, 0xFE67}, {0xE832, 0xFE6D},
      {0xE843, 0xFE7E}, {0xE854, 0xFE90}, {0xE864, 0xFEA0},
  };
  for (const auto& [c, bytes] : kSpecial) {
    if (c == cp) {
      put2(out, bytes >> 8, bytes & 0xFF);
      return true;
    }
  }
  long pointer = reverseGB18030().find(cp);
  if (pointer < 0) return false;  // four-byte forms are not GBK
  // Reverses the decoder's arithmetic: pointer 63 has trail 63, which is not below 0x3F, so it
  // becomes 81 80 and 0x7F is skipped.
  unsigned trail = static_cast<unsigned>(pointer % 190);
  put2(out, static_cast<unsigned>(pointer / 190) + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
  return true;
}

bool encodeBig5(char32_t cp, std::string& out) {
  // These six characters take their last pointer in the index, the others their first.
  bool last = cp == 0x2550 || cp == 0x255E || cp == 0x2561 || cp == 0x256A || cp == 0x5341 || cp == 0x5345;
  long pointer = reverseBig5().find(cp, last);
  if (pointer < 0) return false;
  unsigned trail = static_cast<unsigned>(pointer % 157);
  put2(out, static_cast<unsigned>(pointer / 157) + 0x81, trail + (trail < 0x3F ? 0x40 : 0x62));
  return true;
}

bool encodeShiftJIS(char32_t cp, std::string& out) {
  if (cp == 0x80) {
    out.push_back(static_cast<char>(0x80));
    return true;
  }
  // The yen sign and the overline share bytes with the backslash and the tilde, and decodeShiftJIS
  // reads 0x5C and 0x7E as the latter, so these two do not survive a round trip.
  if (cp == 0xA5) {
    out.push_back(0x5C);
    return true;
  }
  if (cp == 0x203E) {
    out.push_back(0x7E);
    return true;
  }
  if (cp >= 0xFF61 && cp <= 0xFF9F) {
    out.push_back(static_cast<char>(cp - 0xFF61 + 0xA1));
    return true;
  }
  // The minus sign is looked up as the fullwidth hyphen-minus, so both produce the same bytes.
  if (cp == 0x2212) cp = 0xFF0D;
  long pointer = reverseShiftJIS().find(cp);
  if (pointer < 0) return false;
  unsigned lead = static_cast<unsigned>(pointer / 188);
  unsigned trail = static_cast<unsigned>(pointer % 188);
  put2(out, lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
  return true;
}

bool encodeEUCKR(char32_t cp, std::string& out) {
  long pointer = reverseEUCKR().find(cp);
  if (pointer < 0) return false;
  // Trail bytes run from 0x41 without a gap, so one offset is enough.
  put2(out, static_cast<unsigned>(pointer / 190) + 0x81, static_cast<unsigned>(pointer % 190) + 0x41);
  return true;
}

}  // namespace codecs_detail

// Compares the name as it stands, case included, and leaves out untouched when it returns false. A
// single-byte codec carries its table's index, which decoding and encoding use to pick the table;
// the others carry -1.
bool codecFor(std::string_view name, Codec& out) {
  static const std::pair<std::string_view, Family> kMulti[] = {
      {"utf-8", Family::UTF8},    {"utf-16le", Family::UTF16LE},    {"utf-16be", Family::UTF16BE},
      {"gbk", Family::GBK},       {"big5", Family::Big5},           {"shift_jis", Family::ShiftJIS},
      {"euc-kr", Family::EUCKR},
  };
  for (const auto& [n, f] : kMulti) {
    if (n == name) {
      out = Codec{f, -1};
      return true;
    }
  }
  for (std::size_t i = 0; i < tables::kSingleByteCount; i++) {
    if (name == tables::kSingleByte[i].name) {
      out = Codec{Family::SingleByte, static_cast<int>(i)};
      return true;
    }
  }
  return false;
}

void decodeBytes(const Codec& codec, std::string_view in, std::string& out) {
  using namespace codecs_detail;
  out.reserve(out.size() + in.size() + in.size() / 2);
  switch (codec.family) {
    // Copied without a check, so an invalid sequence stays in out; validUTF8 is the function that
    // detects one.
    case Family::UTF8: out.append(in); return;
    case Family::UTF16LE: decodeUTF16(true, in, out); return;
    case Family::UTF16BE: decodeUTF16(false, in, out); return;
    case Family::SingleByte: decodeSingleByte(tables::kSingleByte[codec.single].high, in, out); return;
    // GBK input goes through the GB18030 decoder, which also takes the four-byte forms that
    // encodeGBK does not write.
    case Family::GBK: decodeGB18030(in, out); return;
    case Family::Big5: decodeBig5(in, out); return;
    case Family::ShiftJIS: decodeShiftJIS(in, out); return;
    case Family::EUCKR: decodeEUCKR(in, out); return;
  }
}

// Appends the bytes of one character and returns true, or returns false with out unchanged when
// the encoding has none for it. cp is expected to be a Unicode scalar value, as the UTF branches
// write it unchecked.
bool encodeCodePoint(const Codec& codec, char32_t cp, std::string& out) {
  using namespace codecs_detail;
  switch (codec.family) {
    case Family::UTF8: appendUTF8(out, cp); return true;
    case Family::UTF16LE:
    case Family::UTF16BE: {
      auto unit = [&](char32_t u) {
        if (codec.family == Family::UTF16LE)
          put2(out, u & 0xFF, u >> 8);
        else
          put2(out, u >> 8, u & 0xFF);
      };
      // U+1F600 less 0x10000 is 0xF600: the top ten bits give D83D and the low ten DE00, so
      // UTF-16LE writes 3D D8 00 DE.
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
      return true;
    }
    default: break;
  }
  // This must follow the UTF-16 cases, where an ASCII character takes two bytes.
  if (cp < 0x80) {  // every other encoding here is an ASCII superset
    out.push_back(static_cast<char>(cp));
    return true;
  }
  switch (codec.family) {
    case Family::SingleByte: {
      const auto& t = singleByteReverse().tables[codec.single];
      auto it = std::lower_bound(t.begin(), t.end(), std::pair<char32_t, unsigned char>(cp, 0));
      if (it == t.end() || it->first != cp) return false;
      out.push_back(static_cast<char>(it->second));
      return true;
    }
    case Family::GBK: return encodeGBK(cp, out);
    case Family::Big5: return encodeBig5(cp, out);
    case Family::ShiftJIS: return encodeShiftJIS(cp, out);
    case Family::EUCKR: return encodeEUCKR(cp, out);
    default: return false;
  }
}

// Decodes the character that starts at i, which must be inside s, and returns its length in bytes.
// An invalid or cut-off sequence returns 0 and leaves cp unchanged, so the caller decides how far
// to skip.
int nextUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t n = s.size();
  unsigned c = at(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int len;
  char32_t v;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    // The narrowed second byte keeps out overlong forms after E0 and F0, surrogates after ED and
    // values above U+10FFFF after F4; ED A0 80, for instance, would be U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (int k = 1; k < len; k++) {
    unsigned b = at(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  cp = v;
  return len;
}

// Picks the shortest form by size and does no validation. U+20AC takes three bytes, E2 82 AC.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Checks the characters that start in [i, until) one by one; returns the
// index after the last one, or npos at an invalid sequence.
std::size_t validUTF8Scalar(std::string_view s, std::size_t i, std::size_t until) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  char32_t cp;
  // i must be at the start of a character. The last one may run past until, so sequences are
  // bounded by the end of the text and the result can exceed until by up to three.
  while (i < until) {
    if (i + 8 <= until) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    // Settles two-byte sequences without the call; C2 to DF put no extra limit on the second byte.
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return std::string_view::npos;
      i += 2;
      continue;
    }
    int len = nextUTF8(s, i, cp);
    if (len == 0) return std::string_view::npos;
    i += static_cast<std::size_t>(len);
  }
  return i;
}

}  // namespace

bool validUTF8(std::string_view s) { return scanUTF8(s, 0).valid; }

// Reports whether s is valid UTF-8 and whether a NUL occurs in its first nulWithin bytes. A NUL
// found there ends the scan before validity is settled, so valid means something only when nul is
// false.
UTF8Scan scanUTF8(std::string_view s, std::size_t nulWithin) {
  // The library search checks every file it reads, so the common blocks go
  // sixteen bytes at a time: ASCII alone, and ASCII with two-byte sequences
  // (all of Cyrillic), where each continuation byte must follow a lead byte
  // and each lead byte be followed by one. A block holding anything else is
  // checked character by character.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  unsigned carry = 0;  // the previous block ended with a lead byte
  const __m128i contBelow = _mm_set1_epi8(static_cast<char>(0xC0));  // signed -64
  const __m128i leadAbove = _mm_set1_epi8(static_cast<char>(0xC1));  // signed -63
  const __m128i leadBelow = _mm_set1_epi8(static_cast<char>(0xE0));  // signed -32
  const __m128i zero = _mm_setzero_si128();
  UTF8Scan bad;
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (i < nulWithin) {
      unsigned nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
      // When the range ends inside this block, later bytes are masked off: nulWithin 20 at i 16
      // keeps the low four bits.
      if (i + 16 > nulWithin) nuls &= (1u << (nulWithin - i)) - 1;
      if (nuls) return {false, true};
    }
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    // A pending lead byte blocks this shortcut, since ASCII after it is an error that the
    // comparison below must catch.
    if (high == 0 && carry == 0) {
      i += 16;
      continue;
    }
    // As signed bytes, 0x80..0xBF are -128..-65 and 0xC2..0xDF are -62..-33.
    const unsigned cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(contBelow, v)));
    const unsigned lead = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(v, leadAbove), _mm_cmpgt_epi8(leadBelow, v))));
    if ((cont | lead) == high) {
      // Lead bits moved up one place must match the continuation bits exactly: leads 0101 need
      // continuations 1010. carry fills bit 0 for a lead that ended the previous block, and the
      // mask drops bit 16, which passes into carry for the next block.
      if (cont != (((lead << 1) | carry) & 0xFFFFu)) {
        // The blocks so far had no NUL in range; the rest is still searched so that nul is right
        // for invalid text too. The comparison keeps the subtraction from wrapping.
        bad.nul = s.substr(i + 16, nulWithin > i + 16 ? nulWithin - i - 16 : 0).find('\0') != std::string_view::npos;
        return bad;
      }
      carry = lead >> 15;
      i += 16;
      continue;
    }
    // Longer sequences or bad bytes: this block one character at a time,
    // from the lead byte the previous block ended with.
    const std::size_t blockEnd = i + 16;
    // Starting at the carried lead byte checks it with its continuation. The result may lie past
    // blockEnd when a character crosses it, and the next block then begins there.
    i = validUTF8Scalar(s, carry ? i - 1 : i, blockEnd);
    if (i == std::string_view::npos) {
      bad.nul = s.substr(blockEnd, nulWithin > blockEnd ? nulWithin - blockEnd : 0).find('\0') != std::string_view::npos;
      return bad;
    }
    carry = 0;
  }
  // The tail (under sixteen bytes, or after a block that ran past its end).
  const std::size_t tail = carry ? i - 1 : i;
  UTF8Scan r;
  r.nul = tail < nulWithin && s.substr(tail, nulWithin - tail).find('\0') != std::string_view::npos;
  if (r.nul) return r;
  // A lead byte carried to the very end has no follower, so checking from it makes the text
  // invalid.
  r.valid = validUTF8Scalar(s, tail, n) != std::string_view::npos;
  return r;
}

}  // namespace quorvel::docencoding
