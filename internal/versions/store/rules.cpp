/*
 * Decides which paths below a watched root are left out, by listed path or by media extension.
 * Rules is the editable form that is validated, merged and stored as JSON; compile() turns it into
 * an Exclusion, whose covers() answers for one path at a time. Exclusions are relative to the
 * root, while covers() takes paths that still include it. Validation compares without regard to
 * letter case, whereas covers() matches the root and listed paths exactly.
 */
#include "internal/versions/store/rules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"

namespace quorvel::versions {

namespace {

const std::unordered_set<std::string>& rulesImageExts() {
  static const std::unordered_set<std::string> s = {".jpg",  ".jpeg", ".png",  ".gif", ".webp",
                                                    ".bmp",  ".tiff", ".heic", ".avif"};
  return s;
}

const std::unordered_set<std::string>& rulesVideoExts() {
  static const std::unordered_set<std::string> s = {".mp4", ".mov", ".avi", ".mkv", ".webm", ".m4v"};
  return s;
}

// Maps every code point through `map`; invalid bytes become U+FFFD.
template <class F>
std::string rulesMapRunes(std::string_view s, F map) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    c = map(c);
    // Four bytes hold the UTF-8 form of any code point, which matters because the append macro
    // below does not check for room.
    char buf[4];
    int32_t k = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), k, c);
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// Simple folding maps one code point to one, so "ß" does not become "ss".
std::string rulesSimpleFold(std::string_view s) {
  return rulesMapRunes(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

std::string rulesLower(std::string_view s) {
  return rulesMapRunes(s, [](UChar32 c) { return u_tolower(c); });
}

// Turns backslashes into slashes and strips slashes at both ends: "\Books\Draft\" becomes
// "Books/Draft". Text made only of slashes gives an empty root.
std::string rulesTrimmedRoot(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  size_t a = p.find_first_not_of('/');
  if (a == std::string::npos) return {};
  size_t b = p.find_last_not_of('/');
  return p.substr(a, b - a + 1);
}

std::string rulesLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool isImageExtension(std::string_view ext) { return rulesImageExts().contains(std::string(ext)); }
bool isVideoExtension(std::string_view ext) { return rulesVideoExts().contains(std::string(ext)); }

// Looks at each segment, folders as well as the file name: "notes/.cache/a.png" is hidden,
// "notes/a.b.png" is not. The store's own names, the lock file and those starting with
// ".quorvel-", do not count as hidden, but a later segment still can.
bool hiddenSegment(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.starts_with(".") && seg != ".quorvel.lock" && !seg.starts_with(".quorvel-")) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string lowerText(std::string_view text) { return rulesLower(text); }

// Both sides are lowered before comparing, so lengths in the result of lowering, which may differ
// from those of the input, do not matter.
bool hasFoldPrefix(std::string_view text, std::string_view prefix) {
  return rulesLower(text).starts_with(rulesLower(prefix));
}

Status Rules::wireSafe() const {
  for (const auto& e : Exclude)
    if (!validMetadataPath(e)) return fail(Error(kBadExclusion).rewrap("excluded path " + quote(e)));
  return {};
}

// Checks the trimmed root first, since the comparisons below need a usable one, then the
// exclusions. The first failure is returned.
Status Rules::Validate() const {
  std::string p = rulesTrimmedRoot(Path);
  if (p.empty()) return fail(Error(kRootNotWatchable));
  if (!validMetadataPath(p)) {
    Error e(std::string(kNotLibraryPath.text) + ": " + quote(Path));
    return fail(e.addKind(kNotLibraryPath));
  }
  if (auto st = wireSafe(); !st) return st;
  std::string foldedP = rulesSimpleFold(p);
  for (const auto& e : Exclude) {
    // Excluding the root itself would leave nothing to watch; folding also catches it in another
    // letter case.
    if (rulesSimpleFold(e) == foldedP) {
      Error err(kWatchedPathExcluded);
      return fail(err.rewrap(std::string(kWatchedPathExcluded.text) + ": " + quote(e)));
    }
    // An exclusion that repeats the root would never match, because covers() strips the root
    // first. Under root "Books", "Books/Old" is refused and "Old" is the right form.
    if (hasFoldPrefix(e, p + "/")) {
      Error err(kExclusionRelative);
      return fail(err.rewrap(std::string(kExclusionRelative.text) + ": " + quote(e)));
    }
  }
  return {};
}

Exclusion Rules::compile() const {
  Exclusion x;
  x.root_ = rulesTrimmedRoot(Path);
  // Rules that were not validated can reach this point, so an empty exclusion and one equal to the
  // root are skipped here too.
  for (const auto& e : Exclude)
    if (!e.empty() && e != x.root_) x.set_.insert(e);
  x.images_ = MediaImages;
  x.video_ = MediaVideo;
  x.legacy_ = PreCarve;
  return x;
}

// Builds the whole set for a single question; to test many paths, call compile() once and keep its
// result.
bool Rules::IsExcluded(std::string_view path) const { return compile().covers(path); }

bool Exclusion::covers(std::string_view path) const {
  std::string_view rel;
  if (root_.empty()) {
    rel = path;
  } else if (path == root_) {
    // The root itself is never excluded, nor is a path outside it.
    return false;
  } else if (path.size() > root_.size() && path.starts_with(root_) && path[root_.size()] == '/') {
    rel = path.substr(root_.size() + 1);
  } else {
    return false;
  }
  if (rel.empty()) return false;
  if (!set_.empty()) {
    if (set_.contains(std::string(rel))) return true;
    // Excluding a folder covers what is below it, so each parent is looked up as well: for
    // "a/b/c.txt" these are "a" and "a/b".
    for (size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1))
      if (set_.contains(std::string(rel.substr(0, i)))) return true;
  }
  if (images_ || video_) {
    // Only a dot in the last segment starts an extension; "v1.2/notes" has none.
    size_t slash = rel.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view rawExt = last.substr(dot);
    bool ascii = true;
    for (unsigned char c : rawExt)
      if (c >= 0x80) ascii = false;
    // A non-ASCII letter may lower-case into ASCII (the Kelvin sign into k).
    std::string ext = ascii ? rulesLowerASCII(rawExt) : rulesLower(rawExt);
    // Images under a hidden segment stay included unless the rules carry the legacy flag. Videos
    // have no such exception.
    if (images_ && isImageExtension(ext) && (legacy_ || !hiddenSegment(rel))) return true;
    if (video_ && isVideoExtension(ext)) return true;
  }
  return false;
}

// The result excludes what either side excludes. This side's path wins unless it is empty, and its
// exclusions come first, with duplicates dropped at their second appearance.
Rules Rules::Merge(const Rules& other) const {
  Rules out;
  out.Path = Path.empty() ? other.Path : Path;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&Exclude, &other.Exclude})
    for (const auto& e : *list)
      if (seen.insert(e).second) out.Exclude.push_back(e);
  out.MediaImages = MediaImages || other.MediaImages;
  out.MediaVideo = MediaVideo || other.MediaVideo;
  out.PreCarve = PreCarve || other.PreCarve;
  return out;
}

// Adds to the exclusions each hidden path that is on disk but not in the tree. covers() will match
// these relative to the root, so `disk` and `tree` must both hold paths in that form.
Rules guardLegacyCompanion(const Rules& rules, const std::unordered_set<std::string>& tree,
                           const std::vector<std::string>& disk) {
  std::vector<std::string> picked;
  for (const auto& p : disk)
    if (!tree.contains(p) && hiddenSegment(p)) picked.push_back(p);
  if (picked.empty()) return rules;
  Rules out = rules;
  out.Exclude.insert(out.Exclude.end(), picked.begin(), picked.end());
  return out;
}

OrderedJson rulesToJSON(const Rules& r) {
  OrderedJson j = OrderedJson::object();
  j["exclude"] = OrderedJson::array();
  for (const auto& e : r.Exclude) j["exclude"].push_back(e);
  j["mediaImages"] = r.MediaImages;
  j["mediaVideo"] = r.MediaVideo;
  // Written only when set, as its absence reads back as false. The root path is not part of the
  // JSON.
  if (r.PreCarve) j["preCarve"] = true;
  return j;
}

// Reads leniently: anything but an object gives default rules, exclusions that are not strings are
// skipped, and a flag counts only if it is the boolean true. Path stays empty for the caller to
// fill in.
Rules rulesFromJSON(const Json& j) {
  Rules r;
  if (!j.is_object()) return r;
  if (auto it = j.find("exclude"); it != j.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) r.Exclude.push_back(v.get<std::string>());
  auto flag = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  r.MediaImages = flag("mediaImages");
  r.MediaVideo = flag("mediaVideo");
  r.PreCarve = flag("preCarve");
  return r;
}

}  // namespace quorvel::versions
