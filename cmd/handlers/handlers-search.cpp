// The library search: every case-insensitive occurrence of a phrase in the
// library's text files, with a snippet around it. HTML and markdown are
// searched as the plain text a reader sees; documents in legacy encodings as
// their decoded text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "cmd/handlers/archive_service.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-tools.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/search_filter.h"
#include "internal/docencoding/docencoding.h"

namespace quorvel::handlers {

namespace search_detail {

constexpr std::array<std::string_view, 53> kTextExts = {
    ".txt",  ".md",    ".mdown", ".mkd",  ".mkdn", ".html", ".htm",  ".shtml", ".xhtml",   ".xml",
    ".json", ".css",   ".scss",  ".sass", ".less", ".js",   ".jsx",  ".ts",    ".tsx",     ".vue",
    ".go",   ".py",    ".rb",    ".php",  ".java", ".c",    ".cpp",  ".h",     ".hpp",     ".cs",
    ".sql",  ".yaml",  ".yml",   ".toml", ".ini",  ".cfg",  ".conf", ".sh",    ".bash",    ".zsh",
    ".bat",  ".ps1",   ".rss",   ".atom", ".tex",  ".rst",  ".adoc", ".asciidoc", ".org",  ".man",
    ".msg",  ".out",   ".log"};

constexpr std::array<std::string_view, 34> kSkippedDirs = {
    "node_modules", ".git",   ".svn",      ".hg",     ".bzr",      "__pycache__", "venv",
    ".venv",        "env",    ".env",      "dist",    "build",     "target",      "vendor",
    "tmp",          "temp",   "cache",     ".cache",  "downloads", "download",    "icons",
    "icon",         "images", "img",       "thumbnails", "thumbnail", "static",   "assets",
    "media",        "fonts",  "font",      "video",   "audio",     "public"};

constexpr std::size_t kSnippetRadius = 100;
// A file whose first bytes hold a NUL is taken as binary.
constexpr std::size_t kBinaryPrefix = 65536;

// One UTF-8 character at `i`: its code point and length. An invalid byte is
// one character of its own (length 1, code point -1), as a decoder that
// replaces each bad byte counts it.
inline std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  int len = docencoding::nextUTF8(s, i, cp);
  if (len == 0) return {static_cast<char32_t>(-1), 1};
  return {cp, static_cast<std::size_t>(len)};
}

// Walks forward through a text, turning code point indices into byte
// offsets. Indices asked for never decrease.
struct Cursor {
  std::string_view text;
  std::size_t index = 0;
  std::size_t byte = 0;
  std::size_t seek(std::size_t target) {
    while (index < target && byte < text.size()) {
      byte += decodeAt(text, byte).second;
      ++index;
    }
    return byte;
  }
};

std::size_t countCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : decodeAt(s, i).second;
    ++n;
  }
  return n;
}

std::string removeReplacementChars(std::string s) {
  constexpr std::string_view kFFFD = "\xEF\xBF\xBD";
  if (s.find(kFFFD) == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(kFFFD, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    i = j + kFFFD.size();
  }
  out.append(s, i, std::string::npos);
  return out;
}

std::string snippet(std::string_view window, bool cutBefore, bool cutAfter) {
  std::string s;
  s.reserve(window.size() + 6);
  bool space = false;
  for (char c : window) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ') {
      if (!space) s.push_back(' ');
      space = true;
    } else {
      s.push_back(c);
      space = false;
    }
  }
  s = trimSpace(s);
  if (cutBefore) s.insert(0, "...");
  if (cutAfter) s.append("...");
  return s;
}

struct FileData {
  std::string bytes;
  bool cut = false;
};

// At most kSearchReadLimit bytes of a regular file, opened without
// following links.
std::optional<FileData> readSearchFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  FileData d;
  d.cut = st.st_size > kSearchReadLimit;
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, kSearchReadLimit));
  d.bytes.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, d.bytes.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  d.bytes.resize(got);
  return d;
}

struct FileRef {
  std::string abs;
  std::string rel;
  // The folder also lists the file's companion folder, where an encoding
  // sidecar may be; without one the sidecar is not looked for.
  bool companion = false;
};

// The text a file is matched against, before its preparation: the stored
// bytes when they are UTF-8 (or the file was cut short), else the decoded
// text. Files that certainly cannot hold the query give nullopt early, most
// of them before they are checked for being UTF-8 at all.
// `filter` is null where the raw bytes cannot be tested (markdown); `tested`
// tells whether the returned text has already passed the test.
std::optional<std::string_view> matchText(const FileRef& f, FileData& data, std::string& decoded,
                                          const RawFilter* filter, Preparation prep, bool& tested) {
  tested = false;
  if (data.cut) return std::string_view(data.bytes);
  if (f.companion) {
    decoded = docencoding::TextForMatching(f.abs, data.bytes);
    return std::string_view(decoded);
  }
  // One pass tells both whether the start looks binary and whether the
  // bytes are UTF-8; a UTF-16 file (its mark) takes the general road.
  const auto scan = docencoding::scanUTF8(data.bytes, kBinaryPrefix);
  if (scan.nul) {
    if (docencoding::IsBinaryPreview(data.bytes)) return std::nullopt;
    decoded = docencoding::DecodeForDisplay(std::nullopt, data.bytes);
    return std::string_view(decoded);
  }
  const bool maybe = !filter || filter->mayContain(data.bytes, prep);
  if (scan.valid) {
    if (!maybe) return std::nullopt;
    tested = filter != nullptr;
    return std::string_view(data.bytes);
  }
  decoded = docencoding::DecodeForDisplay(std::nullopt, data.bytes);
  return std::string_view(decoded);
}

// One file's hits; a file never holds more than the limit plus one.
std::vector<SearchResult> searchInFile(const FileRef& f, const std::string& query, const std::string& lowerQuery,
                                       const RawFilter& filter, std::size_t limit) {
  std::vector<SearchResult> out;
  auto data = readSearchFile(f.abs);
  if (!data) return out;
  const std::string ext = lowerExtension(f.rel);
  const bool html = ext == ".html" || ext == ".htm" || ext == ".shtml" || ext == ".xhtml";
  const bool markdown = ext == ".md" || ext == ".markdown";
  const Preparation prep = html ? Preparation::kHTML : Preparation::kNone;
  std::string decoded;
  bool tested = false;
  auto source = matchText(f, *data, decoded, markdown ? nullptr : &filter, prep, tested);
  if (!source) return out;
  // Markdown's markers join what stands around them, so it is stripped
  // before the quick test rather than tested raw.
  std::string text;
  if (markdown) {
    text = stripMarkdown(std::string(*source));
    if (!filter.mayContain(text, Preparation::kNone)) return out;
  } else {
    if (!tested && !filter.mayContain(*source, prep)) return out;
    text = html ? removeReplacementChars(stripHTMLTags(*source)) : std::string(*source);
  }
  const std::string lower = lowerCodePoints(text);
  const std::boyer_moore_horspool_searcher searcher(lowerQuery.begin(), lowerQuery.end());
  auto hit = std::search(lower.begin(), lower.end(), searcher);
  if (hit == lower.end()) return out;

  const std::size_t queryChars = countCodePoints(lowerQuery);
  const std::size_t textChars = countCodePoints(text);
  Cursor lowerAt{lower}, winStart{text}, winEnd{text};
  std::int64_t occurrence = 0;
  while (hit != lower.end() && out.size() <= limit) {
    const auto byte = static_cast<std::size_t>(hit - lower.begin());
    // Lower-casing keeps one character per character, so an index in the
    // lower-case text is the same index in the text.
    const std::size_t p = [&] {
      while (lowerAt.byte < byte) {
        lowerAt.byte += decodeAt(lower, lowerAt.byte).second;
        ++lowerAt.index;
      }
      return lowerAt.index;
    }();
    const std::size_t from = p > kSnippetRadius ? p - kSnippetRadius : 0;
    const std::size_t to = std::min(textChars, p + queryChars + kSnippetRadius);
    const std::size_t b0 = winStart.seek(from);
    const std::size_t b1 = winEnd.seek(to);
    SearchResult r;
    r.relativePath = f.rel;
    r.position = static_cast<std::int64_t>(p);
    r.occurrence = ++occurrence;
    r.context = snippet(std::string_view(text).substr(b0, b1 - b0), from > 0, to < textChars);
    r.query = query;
    out.push_back(std::move(r));
    hit = std::search(lower.begin() + static_cast<std::ptrdiff_t>(byte + lowerQuery.size()), lower.end(),
                      searcher);
  }
  return out;
}

// The searched files in walk order: names in byte order, a folder's files
// at the folder's place among its siblings.
// `emit` takes each file; it answers false to stop the walk.
bool collectFiles(const std::string& abs, const std::string& relPrefix,
                  const std::function<bool(FileRef&&)>& emit) {
  DIR* d = ::opendir(abs.c_str());
  if (!d) return true;
  std::vector<std::pair<std::string, unsigned char>> entries;
  // Hidden entries, companion folders, "." and ".." are not searched; the
  // names of the others are kept to know which files have a companion.
  std::vector<std::string> hidden;
  while (struct dirent* de = ::readdir(d)) {
    if (de->d_name[0] == '.') {
      if (de->d_name[1] != '\0' && !(de->d_name[1] == '.' && de->d_name[2] == '\0'))
        hidden.emplace_back(de->d_name + 1);
      continue;
    }
    entries.emplace_back(de->d_name, de->d_type);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  std::sort(hidden.begin(), hidden.end());
  for (auto& [name, type] : entries) {
    std::string path = abs + "/" + name;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Symbolic links (DT_LNK) are never followed: one could lead out of the
    // library or round in a circle.
    if (type == DT_DIR) {
      if (!isSkippableDir(name) && !collectFiles(path, relPrefix + name + "/", emit)) return false;
    } else if (type == DT_REG && isSearchableFile(name)) {
      const bool companion = std::binary_search(hidden.begin(), hidden.end(), name);
      if (!emit({std::move(path), relPrefix + name, companion})) return false;
    }
  }
  return true;
}

// Files are searched by several threads while the library is still being
// walked; results are put together in walk order. Files are handed out in
// order and the hand-out stops once the finished files hold more than
// `limit` hits, so every file before the last one handed out is complete and
// the first `limit` hits are exact.
std::vector<SearchResult> searchWalk(const std::string& root, const std::string& query,
                                     const std::string& lowerQuery, std::size_t limit, bool* truncated) {
  // Deques keep their elements in place as they grow, so a worker may use
  // an element it was handed while the walk appends more.
  std::deque<FileRef> files;
  std::deque<std::vector<SearchResult>> perFile;
  std::mutex mu;
  std::condition_variable arrived;
  bool walked = false;
  const RawFilter filter(lowerQuery);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> found{0};
  auto work = [&] {
    for (;;) {
      if (found.load() > limit) return;
      const std::size_t i = next.fetch_add(1);
      const FileRef* file = nullptr;
      std::vector<SearchResult>* slot = nullptr;
      {
        std::unique_lock lock(mu);
        arrived.wait(lock, [&] { return i < files.size() || walked; });
        if (i >= files.size()) return;
        file = &files[i];
        slot = &perFile[i];
      }
      *slot = searchInFile(*file, query, lowerQuery, filter, limit);
      found.fetch_add(slot->size());
    }
  };
  const unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  collectFiles(root, "", [&](FileRef&& f) {
    {
      std::lock_guard lock(mu);
      files.push_back(std::move(f));
      perFile.emplace_back();
    }
    arrived.notify_one();
    return found.load() <= limit;
  });
  {
    std::lock_guard lock(mu);
    walked = true;
  }
  arrived.notify_all();
  for (auto& t : pool) t.join();

  std::vector<SearchResult> results;
  *truncated = false;
  const std::size_t handedOut = std::min(next.load(), files.size());
  for (std::size_t i = 0; i < handedOut; ++i) {
    for (auto& r : perFile[i]) {
      if (results.size() == limit) {
        *truncated = true;
        return results;
      }
      results.push_back(std::move(r));
    }
  }
  return results;
}

}  // namespace search_detail

bool isSkippableDir(std::string_view name) {
  using search_detail::kSkippedDirs;
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

bool isSearchableFile(std::string_view name) {
  using search_detail::kTextExts;
  if (name.empty() || name.front() == '.') return false;
  if (name.find('.') == std::string_view::npos) return true;
  const std::string ext = lowerExtension(name);
  // A manuscript built from a folder is named "<folder>.<YYYY-MM-DD>": its
  // date is no extension, the file is a document.
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (ext[i] < '0' || ext[i] > '9') return false;
    return true;
  };
  if (ext.size() == 11 && digits(1, 4) && ext[5] == '-' && digits(6, 2) && ext[8] == '-' && digits(9, 2)) return true;
  return std::find(kTextExts.begin(), kTextExts.end(), ext) != kTextExts.end();
}

std::string stripMarkdown(std::string text) {
  static constexpr std::string_view kMarkers[] = {"# ",    "## ", "### ", "#### ", "##### ",
                                                  "###### ", "**", "__",  "*",     "_"};
  for (auto marker : kMarkers) {
    if (text.find(marker) == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (;;) {
      std::size_t j = text.find(marker, i);
      if (j == std::string::npos) break;
      out.append(text, i, j - i);
      i = j + marker.size();
    }
    out.append(text, i, std::string::npos);
    text = std::move(out);
  }
  for (;;) {
    if (text.find("](") == std::string::npos) break;
    std::size_t open = text.find('[');
    if (open == std::string::npos) break;
    std::size_t mid = text.find("](", open);
    if (mid == std::string::npos) break;
    std::size_t close = text.find(')', mid);
    if (close == std::string::npos) break;
    text.erase(mid, close - mid + 1);
  }
  return text;
}

std::string lowerCodePoints(std::string_view text) {
  using docencoding::appendUTF8;
  using search_detail::decodeAt;
  // Written through a pointer into a buffer with room for growth: a lower
  // case letter can take one byte more than its capital (Ⱥ -> ⱥ).
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  char* o = out.data();
  const std::size_t n = text.size();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::string scratch;
  for (std::size_t i = 0; i < n;) {
    unsigned char b = in[i];
    if (b < 0x80) {
      *o++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    if ((b == 0xD0 || b == 0xD1) && i + 1 < n && (in[i + 1] & 0xC0) == 0x80) {
      // Cyrillic U+0400..U+047F, the common case in this library.
      char32_t cp = ((b & 0x1Fu) << 6) | (in[i + 1] & 0x3Fu);
      if (cp >= 0x410 && cp <= 0x42F)
        cp += 0x20;
      else if (cp >= 0x400 && cp <= 0x40F)
        cp += 0x50;
      else if (cp >= 0x460)
        cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
      i += 2;
      continue;
    }
    auto [cp, len] = decodeAt(text, i);
    if (cp == static_cast<char32_t>(-1)) {
      *o++ = static_cast<char>(b);
    } else {
      scratch.clear();
      appendUTF8(scratch, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
      for (char c : scratch) *o++ = c;
    }
    i += len;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string trimSpace(std::string_view s) {
  auto spaceLen = [](std::string_view v, bool atEnd) -> std::size_t {
    static constexpr std::string_view kSpaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
        "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
        "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    for (auto sp : kSpaces)
      if (atEnd ? v.ends_with(sp) : v.starts_with(sp)) return sp.size();
    return 0;
  };
  while (std::size_t n = spaceLen(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLen(s, true)) s.remove_suffix(n);
  return std::string(s);
}

std::vector<SearchResult> searchLibrary(const std::string& root, std::string_view query,
                                        std::size_t limit, bool* truncated) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  std::string base = ec ? root : abs.lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string trimmed = trimSpace(query);
  const std::string lowerQuery = lowerCodePoints(trimmed);
  bool cut = false;
  std::vector<SearchResult> results;
  if (!lowerQuery.empty()) {
    results = search_detail::searchWalk(base, trimmed, lowerQuery, limit, &cut);
  }
  if (truncated) *truncated = cut;
  return results;
}

void HandleSearch(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "POST")) return;
  auto parsed = parseJSON(r.body);
  // null decodes as an empty request: its query is empty.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    w.text(400, "Invalid JSON");
    return;
  }
  const Json& body = *parsed;
  std::string query;
  if (auto it = body.find("query"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) {
      w.text(400, "Invalid JSON");
      return;
    }
    query = it->get<std::string>();
  }
  query = trimSpace(query);
  if (query.empty()) {
    w.text(400, "Query is empty");
    return;
  }
  const auto root = libraryRoot(w);
  if (!root) return;
  bool truncated = false;
  auto results = searchLibrary(*root, query, kSearchResultLimit, &truncated);
  if (truncated) w.setHeader(kSearchTruncatedHeader, std::to_string(kSearchResultLimit));
  if (results.empty()) {
    w.json(200, OrderedJson(nullptr));
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (auto& res : results) {
    OrderedJson j;
    j["relativePath"] = res.relativePath;
    j["fullPath"] = res.relativePath;
    j["position"] = res.position;
    j["occurrence"] = res.occurrence;
    j["context"] = std::move(res.context);
    j["query"] = std::move(res.query);
    list.push_back(std::move(j));
  }
  w.json(200, list);
}

}  // namespace quorvel::handlers
