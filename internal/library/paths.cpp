#include "internal/library/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvel::library {

namespace paths_detail {

std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Full Unicode lower-casing (root locale); ASCII stays on the fast path.
std::string lowerSegment(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// True for U+0000..U+001F, U+007F and U+0080..U+009F (the latter as valid
// two-byte UTF-8, C2 80..C2 9F). C2 is never a continuation byte, so every
// C2 80..9F pair in the text decodes as such a character.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// The walk's result: the base (root with links resolved, or as passed) and
// the joined path.
struct Resolved {
  std::string base;
  std::string path;
};

std::string resolvedBase(const std::string& root) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf)) return buf;
  return root;
}

std::string joinPath(const std::string& dir, std::string_view seg) {
  if (dir.empty()) return std::string(seg);  // a relative root stays relative
  if (dir.back() == '/') return dir + std::string(seg);
  return dir + "/" + std::string(seg);
}

Result<Resolved> resolve(const std::string& root, std::string_view path) {
  if (!SanitizeRelative(path)) return fail(Error(kPathRefused));
  if (path == ".") return Resolved{root, root};
  Resolved r;
  r.base = resolvedBase(root);
  r.path = r.base;
  for (auto seg : splitSlash(path)) {
    if (IsReserved(seg)) return fail(Error(kPathRefused));
    r.path = joinPath(r.path, seg);
    struct stat st {};
    if (::lstat(r.path.c_str(), &st) < 0) {
      if (errno == ENOENT) continue;  // still to be created
      return fail(sysError(errno, "lstat " + r.path));
    }
    if (S_ISLNK(st.st_mode)) return fail(Error(kPathRefused));
  }
  if (!detail::insideRoot(r.base, r.path)) return fail(Error(kPathRefused));
  return r;
}

}  // namespace paths_detail

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> SanitizeRelative(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path == ".") return std::string(path);
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  if (path.front() == '/') return std::nullopt;
  if (paths_detail::hasControl(path)) return std::nullopt;
  for (auto seg : paths_detail::splitSlash(path))
    if (!detail::validSegment(seg)) return std::nullopt;
  return std::string(path);
}

bool ValidSegment(std::string_view segment) { return detail::validSegment(segment); }

NameFault SegmentFault(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return NameFault::empty;
  if (segment.find_first_of(std::string_view(":\\/\0", 4)) != std::string_view::npos ||
      paths_detail::hasControl(segment))
    return NameFault::character;
  if (segment.back() == '.' || segment.back() == ' ') return NameFault::trailingDotOrSpace;
  if (!detail::validSegment(segment)) return NameFault::reserved;
  if (IsReserved(segment)) return NameFault::internal;
  return NameFault::none;
}

bool IsReserved(std::string_view segment) {
  return segment == ".quorvel.lock" || segment.starts_with(".quorvel-");
}

std::string DerivedHiddenName(std::string_view name) { return "." + std::string(name); }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool abs = p[0] == '/';
  std::vector<std::string_view> parts;
  for (auto seg : paths_detail::splitSlash(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (abs) continue;
    }
    parts.push_back(seg);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> ResolveLibraryPath(const std::string& root, std::string_view path) {
  auto r = paths_detail::resolve(root, path);
  if (!r) return fail(r.error());
  return std::move(r->path);
}

Result<std::string> ResolveMutationPath(const std::string& root, std::string_view path) {
  if (path.empty() || path == ".") return fail(Error(kPathRefused));
  return ResolveLibraryPath(root, path);
}

Result<File> OpenRead(const std::string& root, std::string_view path) {
  auto r = paths_detail::resolve(root, path);
  if (!r) return fail(r.error());
  if (path == ".") {
    // The root is never a regular file to read; only its inspection
    // failure is worth passing on.
    struct stat st {};
    if (::lstat(r->path.c_str(), &st) < 0) return fail(sysError(errno, "lstat " + r->path));
    return fail(Error(kPathRefused));
  }
  // Walk again from the base, one descriptor per folder, never following a
  // link: a folder swapped for a link after the check above is refused
  // instead of followed.
  File dir(::open(r->base.empty() ? "." : r->base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(sysError(errno, "open " + r->base));
  auto segs = paths_detail::splitSlash(path);
  std::string walked = r->base;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    std::string seg(segs[i]);
    walked = paths_detail::joinPath(walked, seg);
    struct stat st {};
    if (::fstatat(dir.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
      return fail(sysError(errno, "lstat " + walked));
    if (S_ISLNK(st.st_mode)) return fail(Error(kPathRefused));
    File next(::openat(dir.get(), seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int e = errno;
      // A link put in place since the inspection: refused, not followed.
      if (e == ELOOP || (e == ENOTDIR && ::fstatat(dir.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode)))
        return fail(Error(kPathRefused));
      return fail(sysError(e, "open " + walked));
    }
    dir = std::move(next);
  }
  std::string last(segs.back());
  // A save replaces a document by renaming a new file over it: a read that
  // inspected the old file and opened the new one looks again, a few times,
  // as long as it finds a regular file. Links and other kinds stay refused.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    struct stat checked {};
    if (::fstatat(dir.get(), last.c_str(), &checked, AT_SYMLINK_NOFOLLOW) < 0)
      return fail(sysError(errno, "lstat " + r->path));
    if (!S_ISREG(checked.st_mode)) return fail(Error(kPathRefused));
    // O_NONBLOCK: a file swapped for a FIFO must not hang the open.
    File f(::openat(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f.valid()) {
      if (errno == ELOOP) return fail(Error(kPathRefused));
      return fail(sysError(errno, "open " + r->path));
    }
    struct stat opened {};
    if (::fstat(f.get(), &opened) < 0) return fail(sysError(errno, "stat " + r->path));
    if (!S_ISREG(opened.st_mode)) return fail(Error(kPathRefused));
    if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
      if (attempt < kAttempts) continue;
      return fail(Error(kPathRefused));
    }
    int fl = ::fcntl(f.get(), F_GETFL);
    if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
    return f;
  }
}

namespace detail {

bool validSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.find(':') != std::string_view::npos) return false;
  if (segment.back() == '.' || segment.back() == ' ') return false;
  // Every refused name is ASCII. Lower-casing leaves ASCII letters ASCII and
  // turns every other character into non-ASCII text, except U+0130 (to "i"
  // and a combining dot) and U+212A (to "k"). Without those two only the
  // ASCII text before the first other character can match, and the
  // lower-casing of the whole name (costly for every name of a walk) is
  // not needed.
  size_t other = 0;
  while (other < segment.size() && static_cast<unsigned char>(segment[other]) < 0x80) ++other;
  if (other < segment.size() && segment.find("\xC4\xB0") == std::string_view::npos &&
      segment.find("\xE2\x84\xAA") == std::string_view::npos) {
    std::string prefix = paths_detail::lowerSegment(segment.substr(0, other));
    if (prefix.starts_with("git~")) return false;
    auto dot = prefix.find('.');
    return dot == std::string::npos || !isWindowsReserved(std::string_view(prefix).substr(0, dot));
  }
  std::string lower = paths_detail::lowerSegment(segment);
  if (lower == ".git") return false;
  if (lower.starts_with("git~")) return false;
  if (isWindowsReserved(std::string_view(lower).substr(0, lower.find('.')))) return false;
  return true;
}

bool isWindowsReserved(std::string_view stem) {
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")))
    return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

bool insideRoot(const std::string& base, const std::string& candidate) {
  std::string b = CleanPath(base);
  std::string c = CleanPath(candidate);
  if ((b[0] == '/') != (c[0] == '/')) return false;  // no relative path can be formed
  if (b == c) return true;
  if (b == "/") return true;
  if (b == ".") return c != ".." && !c.starts_with("../");
  return c.starts_with(b + "/");
}

}  // namespace detail

}  // namespace quorvel::library
