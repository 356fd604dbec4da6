/*
 * Resolves a label to a converter and runs text through it in either direction. A label is
 * trimmed, lower-cased and reduced to a canonical one, then to the name codecFor understands,
 * before any byte is converted. Strict and replacing encoding share one loop that tallies the
 * characters the target cannot hold; strict mode drops the output when there are any, while
 * replacing mode writes substitutes as it goes. The remaining functions judge bytes or decoded
 * text by NUL bytes, UTF-8 validity and stray control characters.
 */
#include "internal/docencoding/docencoding.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/docencoding/codecs.h"
#include "internal/docencoding/internal.h"
#include "internal/docencoding/tables.h"

namespace quorvel::docencoding {
namespace docenc_detail {

// Entries must be lower-case, because CanonicalLabel lower-cases its input before comparing.
// CanonicalLabels hands them out in this order.
const char* const kCanonical[] = {
    "utf-8",       "utf-16le",    "utf-16be",    "koi8-r",       "koi8-u",      "windows-1251",
    "cp866",       "iso-8859-5",  "x-mac-cyrillic", "windows-1250", "windows-1252", "iso-8859-1",
    "iso-8859-2",  "iso-8859-15", "iso-8859-16", "iso-8859-4",   "iso-8859-13", "cp1257",
    "cp1253",      "iso-8859-7",  "cp1254",      "iso-8859-9",   "cp1255",      "iso-8859-8",
    "cp1256",      "iso-8859-6",  "gbk",         "big5",         "shift_jis",   "euc-kr",
};

// The Standard's names that the program spells its own way.
const std::pair<std::string_view, std::string_view> kAliases[] = {
    {"ibm866", "cp866"},        {"windows-1253", "cp1253"}, {"windows-1254", "cp1254"},
    {"windows-1255", "cp1255"}, {"windows-1256", "cp1256"}, {"windows-1257", "cp1257"},
};

bool isCanonical(std::string_view s) {
  for (const char* c : kCanonical)
    if (s == c) return true;
  return false;
}

// The Standard's encoding name for a label, nullptr when the index has none.
const char* indexLookup(std::string_view label) {
  // The binary search relies on kLabels being sorted by label in byte order; an entry out of place
  // could be missed.
  const auto* begin = tables::kLabels;
  const auto* end = begin + tables::kLabelCount;
  const auto* it = std::lower_bound(begin, end, label, [](const tables::LabelEntry& e, std::string_view l) {
    return std::string_view(e.label) < l;
  });
  // lower_bound gives the first label not less than the one sought, so equality still has to be
  // checked.
  if (it == end || std::string_view(it->label) != label) return nullptr;
  return it->encoding;
}

Error unknownLabel(std::string_view label) {
  return Error(kUnknownLabel).rewrap(std::string(kUnknownLabel.text) + ": " + quote(label));
}

// The converter behind a canonical label: the index's encoding for its text.
Result<Codec> codecOf(std::string_view canonical) {
  Codec c;
  std::string_view name = canonical;
  // Several canonical labels can share a converter: the Standard files iso-8859-1 under
  // windows-1252. A label the index lacks goes to codecFor as it is.
  if (const char* enc = indexLookup(canonical)) name = enc;
  if (codecFor(name, c)) return c;
  return fail(Error(kUnknownLabel)
                  .rewrap(std::string(kUnknownLabel.text) + ": " + quote(canonical) + ": unsupported encoding"));
}

std::string encodingOfRune(char32_t cp) {
  std::string s;
  appendUTF8(s, cp);
  return s;
}

// The failure travels in `status` instead of a Result, so that a strict refusal can still carry
// the total and the report.
Encoded encode(std::string_view label, std::string_view text, bool replacing) {
  Encoded r;
  auto canon = CanonicalLabel(label);
  if (!canon) {
    r.status = fail(unknownLabel(label));
    return r;
  }
  auto codec = codecOf(*canon);
  if (!codec) {
    r.status = fail(codec.error());
    return r;
  }
  // Returns before any validation, so malformed text is copied even in strict mode, with an empty
  // report.
  if (codec->family == Family::UTF8) {
    r.bytes.assign(text);
    return r;
  }
  // After this check the loop meets invalid bytes only in replacing mode.
  if (!replacing && !validUTF8(text)) {
    r.status = fail(Error(kInvalidUTF8)
                        .rewrap("docencoding: input is not valid UTF-8 (target " + *canon + "): " +
                                kInvalidUTF8.text));
    return r;
  }

  std::string out;
  out.reserve(text.size() + 8);
  // Maps a character to its index in r.lossy, which keeps first-seen order. Three misses, A, B, A,
  // give A with 2, B with 1 and a total of 3.
  std::unordered_map<char32_t, std::size_t> seen;
  auto record = [&](char32_t cp) {
    r.total++;
    auto [it, added] = seen.emplace(cp, r.lossy.size());
    if (added) r.lossy.push_back(RuneCount{encodingOfRune(cp), 0});
    r.lossy[it->second].count++;
    // The character itself is tried first for the sake of invalid runs: UTF-16 can hold their
    // U+FFFD. Next comes "?" in the target's own form, two bytes in UTF-16, and a raw byte only as
    // the last resort.
    if (replacing && !encodeCodePoint(*codec, cp, out) && !encodeCodePoint(*codec, U'?', out)) out.push_back('?');
  };
  bool inInvalidRun = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    int n = nextUTF8(text, i, cp);
    if (n == 0) {
      // Neighbouring invalid bytes are recorded once: "a", FF, FE, "b" encoded to koi8-r becomes
      // "a?b" with a total of 1.
      if (!inInvalidRun) record(0xFFFD);
      inInvalidRun = true;
      i++;
      continue;
    }
    inInvalidRun = false;
    if (!encodeCodePoint(*codec, cp, out)) record(cp);
    i += static_cast<std::size_t>(n);
  }

  // r.bytes is still empty here, so the partly filled `out` is dropped while the total and report
  // stay.
  if (r.total > 0 && !replacing) {
    r.status = fail(Error(kNotRepresentable)
                        .rewrap(fmt::format("docencoding: {} rune(s) not representable in {}: {}", r.total, *canon,
                                            kNotRepresentable.text)));
    return r;
  }
  // encodeCodePoint writes no mark, so it is added here, even for an empty text. A text that
  // begins with U+FEFF gets a second one, and Decode removes just one.
  if (codec->family == Family::UTF16LE)
    r.bytes = "\xFF\xFE" + out;
  else if (codec->family == Family::UTF16BE)
    r.bytes = "\xFE\xFF" + out;
  else
    r.bytes = std::move(out);
  return r;
}

bool startsWithUTF16Mark(std::string_view b) {
  if (b.size() < 2) return false;
  bool le = b[0] == '\xFF' && b[1] == '\xFE';
  bool be = b[0] == '\xFE' && b[1] == '\xFF';
  if (!le && !be) return false;
  return b.size() < 4 || b[2] != '\0' || b[3] != '\0';
}

}  // namespace docenc_detail

const std::vector<std::string>& CanonicalLabels() {
  static const std::vector<std::string> labels(std::begin(docenc_detail::kCanonical),
                                               std::end(docenc_detail::kCanonical));
  return labels;
}

std::optional<std::string> CanonicalLabel(std::string_view label) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  std::string s(label);
  // Touches ASCII letters only, independent of the locale.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Must come before the index, which would turn iso-8859-1 into windows-1252.
  if (docenc_detail::isCanonical(s)) return s;
  const char* enc = docenc_detail::indexLookup(s);
  if (!enc) return std::nullopt;
  std::string name = enc;
  // "windows-1253" is not canonical itself, passes through the index and becomes "cp1253" here.
  for (const auto& [from, to] : docenc_detail::kAliases)
    if (name == from) name = to;
  // Refuses encodings the Standard knows but the program does not accept, such as windows-1258.
  if (docenc_detail::isCanonical(name)) return name;
  return std::nullopt;
}

Result<std::string> Decode(std::string_view label, std::string_view bytes) {
  auto canon = CanonicalLabel(label);
  if (!canon) return fail(docenc_detail::unknownLabel(label));
  auto codec = docenc_detail::codecOf(*canon);
  if (!codec) return fail(codec.error());
  // decodeBytes handles no marks. One of the opposite byte order is kept and decodes to U+FFFE.
  if (codec->family == Family::UTF16LE && bytes.starts_with("\xFF\xFE")) bytes.remove_prefix(2);
  if (codec->family == Family::UTF16BE && bytes.starts_with("\xFE\xFF")) bytes.remove_prefix(2);
  std::string out;
  decodeBytes(*codec, bytes, out);
  return out;
}

void to_json(OrderedJson& j, const RuneCount& r) {
  j = OrderedJson::object();
  j["rune"] = r.rune;
  j["count"] = r.count;
}

Encoded Encode(std::string_view label, std::string_view text) { return docenc_detail::encode(label, text, false); }

Encoded EncodeLossy(std::string_view label, std::string_view text) {
  return docenc_detail::encode(label, text, true);
}

bool IsBinaryPreview(std::string_view bytes) {
  // UTF-16 stores each ASCII character with a NUL byte, so the mark has to be looked for first.
  if (docenc_detail::startsWithUTF16Mark(bytes)) return false;
  return bytes.substr(0, 65536).find('\0') != std::string_view::npos;
}

bool IsConfidentUTF8(std::string_view bytes) {
  // Pure ASCII is valid UTF-8 but no evidence for it, so a high byte is required.
  bool high = std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return high && validUTF8(bytes);
}

bool UTF16BodySane(std::string_view text) {
  auto c = internal::countPenalized(text);
  // Avoids dividing by zero. Below, 2 penalised characters in 100 still pass and 3 do not.
  if (c.chars == 0) return true;
  return static_cast<double>(c.penalized) / static_cast<double>(c.chars) <= 0.02;
}

namespace internal {

bool isPenalizedControl(char32_t c) {
  // NUL is included; U+0080 to U+009F are not.
  return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D) || c == 0x7F;
}

CharCounts countPenalized(std::string_view text) {
  CharCounts r;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    int n = nextUTF8(text, i, cp);
    // A length of 0 would leave the loop in place, so it steps over one byte.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    r.chars++;
    if (cp == 0xFFFD || isPenalizedControl(cp)) r.penalized++;
    i += static_cast<std::size_t>(n);
  }
  return r;
}

}  // namespace internal
}  // namespace quorvel::docencoding
