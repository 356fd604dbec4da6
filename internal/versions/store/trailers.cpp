/*
 * Turns a version's metadata into a commit message and back: a title, a blank line, then one "Key:
 * value" trailer per line. `Metadata::encode` validates before it writes and leaves out optional
 * fields that are empty. `parseMetadata` accepts the trailers in any order but refuses unknown,
 * repeated and malformed ones, and checks what depends on several trailers only after the last
 * line. `commitMetadata` first asks `hasVersionTrailer`, so that a foreign commit is told apart
 * from a damaged one of ours. Titles are brought to a single line by `flattenTitle` before they
 * are written.
 */
#include "internal/versions/store/trailers.h"

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/json.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

namespace {

// These keys are stored in commits: if one is renamed, `parseMetadata` refuses the commits that
// carry the old name.
constexpr std::string_view kTrVersion = "Quorvel-Version";
constexpr std::string_view kTrKind = "Quorvel-Kind";
constexpr std::string_view kTrPath = "Quorvel-Path";
constexpr std::string_view kTrPathKind = "Quorvel-Path-Kind";
constexpr std::string_view kTrExclude = "Quorvel-Exclude";
constexpr std::string_view kTrExcludeMedia = "Quorvel-Exclude-Media";
constexpr std::string_view kTrParent = "Quorvel-Parent-Version";
constexpr std::string_view kTrRestoredFile = "Quorvel-Restored-File";
constexpr std::string_view kTrRestoredFrom = "Quorvel-Restored-From";
constexpr std::string_view kTrRemoteHeads = "Quorvel-Remote-Heads";

// A new trailer must be added here as well as to the chain in `parseMetadata`; a key absent from
// this set is refused as unknown.
const std::set<std::string_view>& trailerKeys() {
  static const std::set<std::string_view> keys = {kTrVersion,     kTrKind,         kTrPath,        kTrPathKind,
                                                  kTrExclude,     kTrExcludeMedia, kTrParent,      kTrRestoredFile,
                                                  kTrRestoredFrom, kTrRemoteHeads};
  return keys;
}

// Nothing is escaped, so an item must not contain a comma. Excluded paths are written with
// `jsonList` instead.
std::string trailersJoin(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  return out;
}

// Gives at least one piece and keeps empty ones: "" yields one empty piece, "a,,b" yields three,
// and "a," ends with an empty one.
std::vector<std::string> trailersSplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// White space as Unicode defines it, trimmed at both ends.
bool trailersSpaceAt(std::string_view s, size_t i, size_t& len) {
  // `len` is set to the character's length in bytes whether or not it is white space, so the
  // caller can step on in both cases. `i` must be below `s.size()`.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  if (c < 0x80) {
    len = 1;
    return false;
  }
  int32_t k = static_cast<int32_t>(i), n = static_cast<int32_t>(s.size());
  UChar32 r;
  // Moves `k` past the character. Ill-formed bytes give a negative `r`, which matches no white
  // space, and `k` still advances, so the loops in `trailersTrim` come to an end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, n, r);
  bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
               r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  len = static_cast<size_t>(k) - i;
  return space;
}

// Scans forward only, since a character may span several bytes and is awkward to find from its
// end. `end` stays behind the last character that is not white space: for " a b " the start is 1
// and `end` is 4, giving "a b". The result is a view into `s`.
std::string_view trailersTrim(std::string_view s) {
  size_t i = 0, len = 0;
  while (i < s.size() && trailersSpaceAt(s, i, len)) i += len;
  size_t end = i;
  for (size_t j = i; j < s.size();) {
    bool space = trailersSpaceAt(s, j, len);
    j += len;
    if (!space) end = j;
  }
  return s.substr(i, end - i);
}

// Treats CRLF as LF but keeps a lone CR as part of its line. A final newline gives an empty last
// line: "a\r\nb\n" becomes "a", "b" and "".
std::vector<std::string> trailersLines(std::string_view message) {
  std::string text;
  text.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    text.push_back(message[i]);
  }
  return trailersSplit(text, '\n');
}

bool trailersHex40(std::string_view s) { return Hash::fromHex(s).has_value(); }

Error trailersErr(std::string_view what, std::string_view value) { return Error(std::string(what) + " " + quote(value)); }

}  // namespace

bool validKind(std::string_view k) {
  return k == kKindManual || k == kKindImport || k == kKindPrune || k == kKindDiscard || k == kKindRestore ||
         k == kKindExternal || k == kKindPreDiscard || k == kKindPreRestore || k == kKindRestoreFile;
}

bool validPathKind(std::string_view k) { return k == "file" || k == "dir"; }

// `ParentVersion`, `RestoredFrom` and `RemoteHeads` pass unchecked here, while `parseMetadata`
// accepts them only if `Hash::fromHex` does; the caller has to supply proper hashes.
Status Metadata::validate() const {
  if (Version < 1) return fail(Error("version must be positive"));
  if (!validKind(Kind)) return fail(trailersErr("kind", Kind));
  if (!validMetadataPath(Path)) return fail(trailersErr("path", Path));
  if (!validPathKind(PathKind)) return fail(trailersErr("path kind", PathKind));
  for (const auto& e : Exclude)
    if (!validMetadataPath(e)) return fail(trailersErr("excluded path", e));
  for (const auto& m : ExcludeMedia)
    if (m != "images" && m != "video") return fail(trailersErr("media exclusion", m));
  // `RestoredFile` is set exactly when the kind is restore-file; `parseMetadata` enforces the same
  // pairing.
  if (Kind == kKindRestoreFile && RestoredFile.empty()) return fail(Error("restore-file needs a file"));
  if (Kind != kKindRestoreFile && !RestoredFile.empty())
    return fail(Error("a file restore is only valid for restore-file"));
  return {};
}

// The title comes from the argument; the `Title` field is not looked at.
Result<std::string> Metadata::encode(std::string_view title) const {
  if (auto st = validate(); !st) return fail(st.error());
  // Line breaks in the title must go, or the text after a blank line would be read back as
  // trailers.
  std::string t = flattenTitle(title);
  // `parseMetadata` refuses a message without a title, so one made of the local time stands in.
  if (t.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    t = generatedTitle(local);
  }
  std::string out = t + "\n\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += value;
    out += "\n";
  };
  line(kTrVersion, std::to_string(Version));
  line(kTrKind, Kind);
  line(kTrPath, Path);
  line(kTrPathKind, PathKind);
  // An empty list must be left out rather than written: an empty media or heads value would be
  // read back as one empty item and refused.
  if (!Exclude.empty()) line(kTrExclude, jsonList(Exclude));
  if (!ExcludeMedia.empty()) line(kTrExcludeMedia, trailersJoin(ExcludeMedia));
  if (!ParentVersion.empty()) line(kTrParent, ParentVersion);
  if (!RestoredFile.empty()) line(kTrRestoredFile, RestoredFile);
  if (!RestoredFrom.empty()) line(kTrRestoredFrom, RestoredFrom);
  if (!RemoteHeads.empty()) line(kTrRemoteHeads, trailersJoin(RemoteHeads));
  return out;
}

// Looks for the key at the very start of a line, the title line included, and does not look at its
// value.
bool hasVersionTrailer(std::string_view message) {
  for (const auto& l : trailersLines(message))
    if (l.starts_with("Quorvel-Version:")) return true;
  return false;
}

Result<Metadata> parseMetadata(std::string_view message) {
  auto lines = trailersLines(message);
  auto blank = [](const std::string& l) { return trailersTrim(l).empty(); };
  Metadata m;
  size_t i = 0;
  std::string title;
  // The whole first paragraph is the title, its lines joined by newlines. If the message starts
  // with a blank line the title stays empty, which is reported only after the trailers have been
  // checked.
  for (; i < lines.size() && !blank(lines[i]); ++i) {
    if (i) title.push_back('\n');
    title += lines[i];
  }
  while (i < lines.size() && blank(lines[i])) ++i;
  if (i >= lines.size()) return fail(Error(kNotOurCommit));

  std::set<std::string> seen;
  bool restoredFileSeen = false;
  for (; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (blank(l)) continue;
    // Split at the first colon, so a value may contain more of them: "Quorvel-Path: a:b" gives
    // "a:b".
    size_t colon = l.find(':');
    if (colon == std::string::npos) return fail(trailersErr("malformed trailer", l));
    std::string key(trailersTrim(std::string_view(l).substr(0, colon)));
    std::string_view value = trailersTrim(std::string_view(l).substr(colon + 1));
    if (!trailerKeys().contains(key)) return fail(trailersErr("unknown key", key));
    if (!seen.insert(key).second) return fail(trailersErr("duplicate key", key));
    if (key == kTrVersion) {
      std::string_view digits = value;
      // `from_chars` does not accept a plus sign, so one is removed first: "+7" reads as 7. "3x"
      // fails because the end is not reached, "-1" fails the lower bound, and the INT32_MAX bound
      // keeps the cast to int from losing digits.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      long long v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || v < 1 || v > INT32_MAX)
        return fail(trailersErr("version", value));
      m.Version = static_cast<int>(v);
    } else if (key == kTrKind) {
      if (!validKind(value)) return fail(trailersErr("kind", value));
      m.Kind = value;
    } else if (key == kTrPath) {
      if (!validMetadataPath(value)) return fail(trailersErr("path", value));
      m.Path = value;
    } else if (key == kTrPathKind) {
      if (!validPathKind(value)) return fail(trailersErr("path kind", value));
      m.PathKind = value;
    } else if (key == kTrExclude) {
      // "null" is accepted as another form of the empty list.
      if (value == "null") {
        m.Exclude.clear();
      } else {
        auto list = parseJSONList(value);
        if (!list) return fail(list.error());
        for (const auto& e : *list)
          if (!validMetadataPath(e)) return fail(trailersErr("excluded path", e));
        m.Exclude = std::move(*list);
      }
    } else if (key == kTrExcludeMedia) {
      // An empty value splits into one empty piece, which is refused as a media name.
      for (const auto& piece : trailersSplit(value, ',')) {
        std::string t(trailersTrim(piece));
        if (t != "images" && t != "video") return fail(trailersErr("media exclusion", t));
        m.ExcludeMedia.push_back(t);
      }
    } else if (key == kTrParent) {
      if (!trailersHex40(value)) return fail(trailersErr("parent version", value));
      m.ParentVersion = value;
    } else if (key == kTrRestoredFrom) {
      if (!trailersHex40(value)) return fail(trailersErr("restored from", value));
      m.RestoredFrom = value;
    } else if (key == kTrRestoredFile) {
      if (!validMetadataPath(value)) return fail(trailersErr("restored file", value));
      m.RestoredFile = value;
      restoredFileSeen = true;
    } else if (key == kTrRemoteHeads) {
      for (const auto& piece : trailersSplit(value, ',')) {
        std::string t(trailersTrim(piece));
        if (!trailersHex40(t)) return fail(trailersErr("remote head", piece));
        m.RemoteHeads.push_back(t);
      }
    }
  }
  // The other trailers are optional and leave their fields at the defaults.
  for (auto k : {kTrVersion, kTrKind, kTrPath, kTrPathKind})
    if (!seen.contains(std::string(k))) return fail(Error("required trailer missing"));
  // Can only be judged here, since the file's trailer may come before or after the kind's.
  if (m.Kind == kKindRestoreFile && !restoredFileSeen)
    return fail(Error("restore-file needs Quorvel-Restored-File"));
  if (m.Kind != kKindRestoreFile && restoredFileSeen)
    return fail(Error("Quorvel-Restored-File is only valid for restore-file"));
  if (title.empty()) return fail(Error("title missing"));
  m.Title = std::move(title);
  return m;
}

Result<Metadata> commitMetadata(std::string_view message) {
  // Without this test an ordinary commit with body text would fail as a malformed trailer instead
  // of as not ours.
  if (!hasVersionTrailer(message)) return fail(Error(kNotOurCommit));
  return parseMetadata(message);
}

// Makes one line of any text: a run of spaces, line breaks and other control characters becomes a
// single space, and none is left at either end. "  a\n\n b " becomes "a b". A tab is the exception
// and is kept as it is.
std::string flattenTitle(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A negative value marks ill-formed UTF-8; the replacement character keeps the result well
    // formed.
    if (c < 0) c = 0xFFFD;
    bool spaceLike = c == 32 || c == 127 || (c < 32 && c != 9);
    if (spaceLike) {
      // Only noted, and written once another character follows: leading space is dropped because
      // `out` is still empty, trailing space because nothing follows.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    // Four bytes hold any code point in UTF-8. The append macro does no checks of its own and
    // relies on the replacement above.
    char buf[4];
    int32_t k = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), k, c);
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// The month names are in the genitive, as a Russian date needs. `tm_mon` counts from 0, so 2 gives
// "марта", and a value outside 0 to 11 falls back to January instead of reading past the table.
std::string generatedTitle(const std::tm& t) {
  static const char* months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                 "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
  int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  return fmt::format("Версия от {} {} {}, {:02}:{:02}", t.tm_mday, months[mon], t.tm_year + 1900, t.tm_hour, t.tm_min);
}

// Only the text before the first line break counts, so a message that begins with one gives an
// empty title. Without any break the whole message is used.
std::string ExternalTitle(std::string_view message) {
  size_t end = message.find_first_of("\r\n");
  return flattenTitle(message.substr(0, end));
}

}  // namespace quorvel::versions
