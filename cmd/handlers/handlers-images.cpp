// Images in a document's companion directory: the upload endpoint and the
// clean-up a save runs afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/urlescape.h"
#include "core/files.h"
#include "core/log.h"
#include "internal/docencoding/docencoding.h"
#include "internal/library/atomic.h"
#include "internal/library/paths.h"

namespace quorvel::handlers {

namespace images_detail {

// Lower case and with the dot, matching what extOf returns. Comparison is exact, so an extension
// from outside has to go through lower first.
constexpr const char* kAllowedImageExts[] = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".svg", ".bmp", ".ico"};
constexpr const char* kNotAllowed = "File type not allowed. Allowed: jpg, jpeg, png, gif, webp, svg, bmp, ico";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: bytes of non-ASCII UTF-8 can be negative as char, and
  // std::tolower is undefined for such values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allowedExt(std::string_view ext) {
  return std::any_of(std::begin(kAllowedImageExts), std::end(kAllowedImageExts),
                     [&](const char* e) { return ext == e; });
}

// The extension of a file name: from its last dot, "" without one.
std::string_view extOf(std::string_view name) {
  // "a.tar.png" gives ".png", and a name that is nothing but ".png" gives all of itself, leaving
  // an empty stem.
  auto dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool allDigits(std::string_view s) {
  // The empty string is refused explicitly, as all_of would accept it; so "image-.png" does not
  // pass for a web capture.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// cleanStem writes only these characters and isStoredImageName accepts only these. If the two
// sides drifted apart, the clean-up would no longer recognise some uploads and would leave them
// forever.
bool stemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Length of the UTF-8 sequence at s[i], 1 for a byte that starts none.
std::size_t runeLength(std::string_view s, std::size_t i) {
  // The top bits of the first byte give the length: 0xD0 shifted right by 5 is 6, so two bytes. A
  // cut-off or broken sequence counts as one byte, so the result is at least 1 and never reaches
  // past the end, which cleanStem's loop relies on.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Every character but ASCII letters, digits, '-' and '_' becomes one '_'.
std::string cleanStem(std::string_view stem) {
  // Counts characters, not bytes: "фото 1" becomes "_____1", five underscores for four letters and
  // the space, though the letters take eight bytes.
  std::string out;
  for (std::size_t i = 0; i < stem.size();) {
    if (stemChar(stem[i])) {
      out.push_back(stem[i]);
      ++i;
    } else {
      out.push_back('_');
      i += runeLength(stem, i);
    }
  }
  return out;
}

// --- multipart/form-data ----------------------------------------------------

struct FormPart {
  std::string name;
  // Set only for a non-empty file name. HandleUploadImage tells files from plain fields by it, so
  // a file input sent with nothing chosen is not taken as an image.
  std::optional<std::string> filename;
  // A view into the request body, not a copy: the parts must not outlive the body they were parsed
  // from.
  std::string_view data;
};

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

// Parameters of a header value ("form-data; name=\"x\"; filename=\"y\""),
// names lower-cased, quoted strings unescaped. The first element is the
// value itself, lower-cased.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = v.find(';');
  out.emplace_back("", lower(trim(v.substr(0, i))));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = lower(trim(v.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        val.push_back(v[i++]);
      }
      if (i < v.size()) ++i;  // closing quote
      // Whatever follows the closing quote up to the next semicolon is ignored. Semicolons inside
      // the quotes were already consumed as part of the value.
      i = v.find(';', i);
    } else {
      std::size_t end = v.find(';', i);
      val = trim(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& ps,
                                  std::string_view key) {
  // Starts at 1 because element 0 is the header value itself, stored under an empty key. When a
  // parameter is repeated, the first one wins.
  for (std::size_t k = 1; k < ps.size(); ++k)
    if (ps[k].first == key) return ps[k].second;
  return std::nullopt;
}

// An RFC 2231 extended value: charset'language'percent-encoded.
std::optional<std::string> extendedValue(const std::string& v) {
  auto a = v.find('\'');
  if (a == std::string::npos) return std::nullopt;
  auto b = v.find('\'', a + 1);
  if (b == std::string::npos) return std::nullopt;
  // "UTF-8'ru'%D0%B6.png" yields "ж.png". Any other charset yields nothing, and parseMultipart
  // then falls back to the plain filename parameter.
  std::string charset = lower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return http::unescape(v.substr(b + 1), false);
}

// The last element of an uploaded file name, as browsers on any system send it.
std::string baseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Both separators count, so "C:\pics\a.png" and "/pics/a.png" both give "a.png".
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Walks the body from delimiter to delimiter, collecting one FormPart for each section. Success
// comes only through the closing delimiter; malformed or truncated input fails the whole form,
// with no partial list returned.
Result<std::vector<FormPart>> parseMultipart(const std::string& contentType, std::string_view body) {
  auto ps = headerParams(contentType);
  if (ps[0].second != "multipart/form-data")
    return fail(Error("request Content-Type isn't multipart/form-data"));
  auto boundary = param(ps, "boundary");
  if (!boundary || boundary->empty()) return fail(Error("no multipart boundary param in Content-Type"));
  const std::string delim = "--" + *boundary;
  // The first delimiter opens a line (a preamble before it is ignored).
  std::size_t pos = body.starts_with(delim) ? 0 : body.find("\r\n" + delim);
  if (pos == std::string_view::npos) return fail(Error("multipart: NextPart: EOF"));
  if (pos != 0) pos += 2;
  std::vector<FormPart> parts;
  for (;;) {
    pos += delim.size();
    // Two dashes right after the delimiter mark the end of the form; anything behind them is
    // ignored.
    if (body.substr(pos).starts_with("--")) return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with("\r\n")) return fail(Error("multipart: expected line break after boundary"));
    pos += 2;
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    // A line break straight away means a part without headers. It has to be checked before headEnd
    // is used, because the search for an empty line could then have matched inside the data.
    std::size_t blank = body.substr(pos).starts_with("\r\n") ? pos : std::string_view::npos;
    std::string_view head;
    std::size_t dataStart;
    if (blank != std::string_view::npos) {
      dataStart = pos + 2;
    } else {
      if (headEnd == std::string_view::npos) return fail(Error("multipart: malformed part headers"));
      head = body.substr(pos, headEnd - pos);
      dataStart = headEnd + 4;
    }
    // The line break before a delimiter belongs to the delimiter, so it is left out of the data.
    // Stored images therefore match the sent bytes exactly.
    std::size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return fail(Error("multipart: NextPart: EOF"));
    FormPart part;
    part.data = body.substr(dataStart, next - dataStart);
    std::size_t ls = 0;
    while (ls < head.size()) {
      // The last header line has no line break of its own, since head stops before the empty line;
      // it runs to the end of head instead.
      std::size_t le = head.find("\r\n", ls);
      if (le == std::string_view::npos) le = head.size();
      std::string_view line = head.substr(ls, le - ls);
      ls = le + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return fail(Error("multipart: malformed MIME header line"));
      // Other headers, including the part's Content-Type, are skipped, so an image's type is
      // judged by its file extension alone.
      if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
      auto cd = headerParams(line.substr(colon + 1));
      if (cd[0].second != "form-data") continue;
      part.name = param(cd, "name").value_or("");
      std::optional<std::string> fn;
      if (auto ext = param(cd, "filename*")) fn = extendedValue(*ext);
      if (!fn) fn = param(cd, "filename");
      if (fn && !fn->empty()) part.filename = baseName(*fn);
    }
    parts.push_back(std::move(part));
    pos = next + 2;
  }
}

// The name an upload is stored under: "<milliseconds>-<clean stem><ext>".
std::string storedName(std::int64_t ms, std::string_view filename, std::string_view lowerExt) {
  // lowerExt is compared with the name as sent: "A.PNG" keeps its ending in the stem and at 5 ms
  // becomes "5-A_PNG.png", while "a.png" becomes "5-a.png".
  std::string_view stem = filename;
  if (stem.ends_with(lowerExt)) stem.remove_suffix(lowerExt.size());
  return std::to_string(ms) + "-" + cleanStem(stem) + std::string(lowerExt);
}

void warnf(std::string_view what, const std::string& path, const Error& err) {
  log::warnStdout(std::string("Warning: ") + std::string(what) + " " + path + ": " + err.message());
}

std::vector<std::string> listNames(int dfd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so a duplicate is used and dfd stays open
  // for the caller. Duplicates share one read position, hence the rewind, without which a second
  // listing would start at the end. Failure gives an empty list.
  int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return names;
  }
  ::rewinddir(dir);
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

}  // namespace images_detail

bool isImageReferenced(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  // A plain substring search, so "1-a.png" also counts as mentioned by "11-a.png". The mistake is
  // on the side of keeping a file.
  if (text.find(name) != std::string_view::npos) return true;
  std::string enc = pathSegmentEscape(name);
  return enc != name && text.find(enc) != std::string_view::npos;
}

bool isStoredImageName(std::string_view name) {
  using namespace images_detail;  // NOLINT
  std::string_view ext = extOf(name);
  if (!allowedExt(ext)) return false;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  if (stem.starts_with("image-") && allDigits(stem.substr(6))) return true;  // web capture
  auto dash = stem.find('-');
  if (dash == std::string_view::npos || !allDigits(stem.substr(0, dash))) return false;
  std::string_view rest = stem.substr(dash + 1);
  // An empty rest passes, as it must: an upload named just ".png" is stored as "5-.png".
  return std::all_of(rest.begin(), rest.end(), stemChar);  // upload
}

void cleanupOrphanedImages(const std::string& docAbs, std::string_view text,
                           std::chrono::system_clock::time_point keepSince) {
  using namespace images_detail;  // NOLINT
  const std::string dirPath = docencoding::CompanionDir(docAbs);
  // Opened without following a link: a companion path that is a link would
  // lead the removal into some other folder.
  int dfd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  const auto keepNs = std::chrono::duration_cast<std::chrono::nanoseconds>(keepSince.time_since_epoch()).count();

  for (const auto& name : listNames(dfd)) {
    struct stat st {};
    // Links are examined themselves, not their targets, so links and subfolders are skipped and
    // keep the folder from being removed.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(st.st_mode)) continue;
    if (name == "encoding.json" || library::IsReserved(name)) continue;
    // Only images the program itself stored here are the document's to
    // remove; whatever else someone keeps in the folder is left alone.
    if (!isStoredImageName(name)) continue;
    // Brought to nanoseconds since the epoch, the unit of keepNs. An image modified exactly at
    // keepSince is kept.
    std::int64_t mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtimeNs >= keepNs) continue;  // newer than the text may know about
    if (isImageReferenced(text, name)) continue;
    if (::unlinkat(dfd, name.c_str(), 0) < 0 && errno != ENOENT) {
      // Saved at once, because building the strings below may change errno.
      const int e = errno;
      const std::string file = dirPath + "/" + name;
      warnf("failed to remove orphaned image", file, sysError(e, "remove " + file));
    }
  }
  // Scratch files are removed with no check of age or mention, so a write in progress here would
  // lose its file. The locks held by the caller keep uploads out meanwhile.
  for (const auto& name : listNames(dfd)) {
    if (!name.starts_with(".quorvel-tmp-")) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, name.c_str(), 0) < 0 && errno != ENOENT) {
      const int e = errno;
      const std::string file = dirPath + "/" + name;
      warnf("failed to remove atomic-write scratch", file, sysError(e, "remove " + file));
    }
  }
  bool empty = listNames(dfd).empty();
  ::close(dfd);
  // rmdir refuses a folder that is not empty, so a failed listing or a file that appears after it
  // costs nothing; that case is passed over silently.
  if (empty && ::rmdir(dirPath.c_str()) < 0 && errno != ENOENT && errno != ENOTEMPTY) {
    const int e = errno;
    warnf("failed to remove empty image folder", dirPath, sysError(e, "remove " + dirPath));
  }
}

// Checks run from form to path to file type before the locks are taken, and nothing on disk is
// changed until they are held. Only then is the companion folder created, a free name chosen and
// the image written.
void HandleUploadImage(http::Request& r, http::Response& w) {
  using namespace images_detail;  // NOLINT
  if (!requireMethod(r, w, "POST")) return;
  auto form = parseMultipart(r.header("Content-Type"), r.body);
  if (!form) {
    w.text(400, "Failed to parse form: " + form.error().message());
    return;
  }
  std::string docPath;
  const FormPart* image = nullptr;
  for (const auto& p : *form) {
    // Parts may come in any order. The first image with a file name and the first non-empty
    // docPath count; image points into form, which must stay alive until the write.
    if (p.filename) {
      if (p.name == "image" && !image) image = &p;
    } else if (p.name == "docPath" && docPath.empty()) {
      docPath = std::string(p.data);
    }
  }
  if (docPath.empty()) {
    w.text(400, "docPath is required");
    return;
  }
  if (refuseNonUTF8(w, docPath)) return;
  const auto libRoot = libraryRoot(w);
  if (!libRoot) return;
  const std::string& root = *libRoot;
  const std::string rel = library::CleanPath(docPath);
  // ".." is refused wherever it stands, also where cleaning would fold it away.
  if (docPath.find("..") != std::string::npos || rel.find("..") != std::string::npos || rel == ".") {
    w.text(400, "Invalid path");
    return;
  }
  auto abs = library::ResolveLibraryPath(root, rel);
  if (!abs || abs->empty() || abs->front() != '/') {
    w.text(400, "Invalid path");
    return;
  }
  {
    std::error_code ec;
    std::string absRoot = std::filesystem::absolute(root, ec).string();
    char real[PATH_MAX];
    std::string realRoot = ::realpath(root.c_str(), real) ? std::string(real) : absRoot;
    auto under = [&](const std::string& base) {
      // The character after the base must be a separator: with the base "/lib", "/lib/a" is inside
      // but "/library/a" is not.
      return !base.empty() && abs->starts_with(base) &&
             (abs->size() == base.size() || base.back() == '/' || (*abs)[base.size()] == '/');
    };
    // Either spelling of the root is accepted, since the library folder may itself be reached
    // through a link and the resolved path may use the real location.
    if (!under(absRoot) && !under(realRoot)) {
      w.text(403, "Path outside documents directory");
      return;
    }
  }
  if (!image) {
    w.text(400, "Failed to read image file: http: no such file");
    return;
  }
  const std::string ext = lower(extOf(*image->filename));
  if (!allowedExt(ext)) {
    w.text(400, kNotAllowed);
    return;
  }
  const std::string companionRel = companionRelative(rel);
  // Document and companion are locked in one call, and the locks last until the handler returns.
  // They cover the link check, the choice of name and the write, so a clean-up holding the same
  // locks cannot run in between.
  auto held = PathLocks().LockManyCtx(r.ctx, {rel, companionRel});
  if (!held) {
    w.text(503, kStorageBusy);
    return;
  }
  // The companion folder is written into, so it must not be a link that
  // leads somewhere else.
  const std::string dir = docencoding::CompanionDir(*abs);
  if (struct stat lst {}; ::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    w.text(400, "Invalid path");
    return;
  }
  {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    struct stat st {};
    // Looked at again without following links, so a link or a file standing there after creation
    // is reported as not a folder.
    if (!ec && (::lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      writeFileFailure(w, sysError(ec.value(), "mkdir " + dir), "Failed to create image folder: ");
      return;
    }
  }
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Another image already stored under the same name (same stem, same
  // millisecond) is never replaced by different content: the next free
  // millisecond is taken instead. The same content is simply written again.
  std::string name = storedName(ms, *image->filename, ext);
  // If 5-a.png exists with other content, 6-a.png is tried next; the number in the name can
  // therefore run ahead of the clock.
  for (int tries = 0; tries < 1000; ++tries) {
    auto existing = readFile(dir + "/" + name);
    if (!existing || *existing == image->data) break;
    name = storedName(++ms, *image->filename, ext);
  }
  if (auto st = library::WriteAtomic(dir + "/" + name, image->data); !st) {
    writeFileFailure(w, st.error(), "Failed to save image: ");
    return;
  }
  // Built from the library-relative companion path, so the answer does not reveal where the
  // library lies on disk.
  const std::string imageRel = companionRel + "/" + name;
  w.json(200, OrderedJson{{"url", "/api/files/read?path=" + queryEscape(imageRel)}});
}

}  // namespace quorvel::handlers
