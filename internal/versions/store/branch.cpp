/*
 * Derives branch names from library paths and converts lists of strings to and from JSON text.
 * refName runs the chain: separators are unified, validMetadataPath refuses unsuitable paths, the
 * path is folded, and the folded text feeds both slugify and pathHash8. Folding has to come before
 * both, or two spellings of one path would get different names. The slug is there to be read; the
 * hash tells apart paths whose slugs are equal.
 */
#include "internal/versions/store/branch.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "internal/library/locks.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/objects.h"

namespace quorvel::versions {

namespace {

// Lower-case Cyrillic letters and their Latin spelling in branch names.
const std::map<char32_t, std::string_view>& branchTranslit() {
  // Only lower-case letters are listed, so text must be folded first; a capital would turn into a
  // hyphen. The hard and soft signs (1098 and 1100) vanish.
  static const std::map<char32_t, std::string_view> table = {
      {1072, "a"},  {1073, "b"},  {1074, "v"},   {1075, "g"}, {1076, "d"},  {1077, "e"},  {1105, "e"},
      {1078, "zh"}, {1079, "z"},  {1080, "i"},   {1081, "y"}, {1082, "k"},  {1083, "l"},  {1084, "m"},
      {1085, "n"},  {1086, "o"},  {1087, "p"},   {1088, "r"}, {1089, "s"},  {1090, "t"},  {1091, "u"},
      {1092, "f"},  {1093, "h"},  {1094, "ts"},  {1095, "ch"}, {1096, "sh"}, {1097, "sch"}, {1098, ""},
      {1099, "y"},  {1100, ""},   {1101, "e"},   {1102, "yu"}, {1103, "ya"},
  };
  return table;
}

// Decodes one UTF-8 rune at s[i]; invalid bytes count as one U+FFFD each.
char32_t branchNextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t r = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = r << 6 | (d & 0x3F);
  }
  // A rune spelt with more bytes than it needs is refused: E0 80 AF would decode to 0x2F, a slash.
  // Two-byte forms need no check because their lead bytes start at 0xC2.
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF));
  if (overlong || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return r;
}

std::string branchTrimHyphens(std::string s) {
  size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of('-');
  return s.substr(a, b - a + 1);
}

// NFC, then full case folding: the same fold as the path lock table's.
std::string branchFold(std::string_view path) { return library::FoldName(path); }

bool branchIsDeviceName(std::string_view seg) {
  std::string lower;
  // Windows reserves these names with an extension too, so only the part before the first dot
  // counts: "nul.txt" is refused, "com10" is not.
  for (char c : seg.substr(0, seg.find('.'))) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9')
    return true;
  return false;
}

}  // namespace

std::string pathHash8(std::string_view text) { return hashObject(ObjectType::Blob, text).hex().substr(0, 8); }

// A character that is neither a digit nor a letter known here becomes a hyphen; then outer hyphens
// go and runs shrink to one. "мой файл (2).txt" first gives "moy-fayl--2--txt" and ends as
// "moy-fayl-2-txt".
std::string slugify(std::string_view text) {
  std::string out;
  const auto& table = branchTranslit();
  for (size_t i = 0; i < text.size();) {
    char32_t r = branchNextRune(text, i);
    if (r >= 128) {
      auto it = table.find(r);
      out += it != table.end() ? it->second : "-";
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 'A' && r <= 'Z') {
      out.push_back(static_cast<char>(r - 'A' + 'a'));
    } else {
      out.push_back('-');
    }
  }
  out = branchTrimHyphens(out);
  std::string collapsed;
  for (char c : out)
    if (!(c == '-' && !collapsed.empty() && collapsed.back() == '-')) collapsed.push_back(c);
  // The text is ASCII by now, so the cut splits no character; trimming again removes a hyphen the
  // cut may leave at the end.
  if (collapsed.size() > 40) collapsed = branchTrimHyphens(collapsed.substr(0, 40));
  return collapsed;
}

bool validMetadataPath(std::string_view path) {
  if (path.empty() || path == ".") return false;
  if (path.front() == '/') return false;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    // Backslashes are refused here, so callers convert separators beforehand, as refName does.
    if (u == 0 || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment means a doubled or trailing slash, as in "a//b" or "a/"; dot segments could
    // give one file several names or climb out of the library.
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Letter case is ignored, so ".Git" is refused, while ".gitignore" passes.
    if (seg.size() == 4) {
      std::string lower;
      for (char c : seg) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      if (lower == ".git") return false;
    }
    if (branchIsDeviceName(seg)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Result<std::string> refName(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!validMetadataPath(p)) {
    Error e(std::string(kNotLibraryPath.text) + ": " + quote(path));
    return fail(e.addKind(kNotLibraryPath));
  }
  std::string folded = branchFold(p);
  // The hash covers the whole path, the slug only its last segment: "a/notes" and "b/notes" share
  // a slug and differ in the hash input.
  std::string hash = pathHash8(folded);
  size_t slash = folded.rfind('/');
  std::string slug = slugify(slash == std::string::npos ? folded : folded.substr(slash + 1));
  // A last segment such as "!!!" leaves no slug, and the name would start with a hyphen.
  if (slug.empty()) slug = "path";
  return slug + "-" + hash;
}

std::string jsonList(const std::vector<std::string>& items) {
  // Written by hand because the trailer's bytes are fixed by the format:
  // <, >, & and U+2028/U+2029 as \u escapes, and each byte that is not
  // valid UTF-8 as \ufffd (a general JSON writer would put the raw U+FFFD).
  static const char* hex = "0123456789abcdef";
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out.push_back(',');
    out.push_back('"');
    const std::string& s = items[k];
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
              out += "\\u00";
              out.push_back(hex[c >> 4]);
              out.push_back(hex[c & 15]);
            } else {
              out.push_back(static_cast<char>(c));
            }
        }
        ++i;
        continue;
      }
      size_t start = i;
      char32_t r = branchNextRune(s, i);
      // An invalid byte moves i by one, while a genuine U+FFFD in the text takes three bytes and
      // is copied as it stands.
      if (r == 0xFFFD && i - start == 1) out += "\\ufffd";
      else if (r == 0x2028) out += "\\u2028";
      else if (r == 0x2029) out += "\\u2029";
      else out.append(s, start, i - start);
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

Result<std::vector<std::string>> parseJSONList(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return fail(Error("exclusion list: " + j.error().message()));
  if (!j->is_array()) return fail(Error("exclusion list: not an array of strings"));
  std::vector<std::string> out;
  for (const auto& v : *j) {
    // One element of another type rejects the whole list instead of being dropped.
    if (!v.is_string()) return fail(Error("exclusion list: not an array of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace quorvel::versions
