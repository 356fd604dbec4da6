// File downloads: a library file as an attachment, one byte range of it for
// a quick preview, a folder's summary, or a prepared folder archive. Files
// are streamed in small blocks, never read whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "cmd/handlers/archive_service.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-tools.h"
#include "cmd/handlers/reply.h"
#include "core/log.h"
#include "internal/library/paths.h"

namespace quorvel::handlers {

// parseRange reports each of its refusals with this kind, and its text doubles as the body of the
// 416 replies.
const ErrorKind kInvalidRange{"invalid range"};

namespace download_detail {

// Size of the one buffer copyRange fills again and again, so the memory a download takes does not
// grow with the file.
constexpr std::size_t kBlock = 256 * 1024;

// Accepts plain decimal digits only. The digit check turns away the "-" that from_chars would
// take, and from_chars itself reports a number too large for 64 bits.
bool parseCount(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". A lone "/" gives "", which
// folderSummary has to handle.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A header value never carries a line break: a name with control characters
// (possible only in the library folder's own name) gets "_" for them.
std::string headerSafe(std::string_view s) {
  std::string out(s);
  // The cast matters where char is signed: without it the bytes of a non-ASCII UTF-8 name would
  // compare as negative and all turn into "_".
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return out;
}

std::string localTime(time_t t) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Copies exactly `length` bytes from `offset`. A failure after the head was
// sent cannot change the status any more: the stream is given up, so the
// client sees a short body instead of a complete-looking file.
void copyRange(http::Response& w, int fd, std::int64_t offset, std::int64_t length,
               const std::string& what) {
  // The length is announced before the first read, so from here on the loop must deliver exactly
  // that many bytes or abort the stream.
  if (!w.startStream(static_cast<std::uint64_t>(length))) return;
  std::string buf(kBlock, '\0');
  std::int64_t left = length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
    // pread takes the position as an argument and does not depend on the descriptor's own offset,
    // so a range needs no seek first.
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the promised length, for example because it was cut short
    // during the download. It is treated like a read error.
    if (n <= 0) {
      log::printf("download {}: {}", what, n < 0 ? std::strerror(errno) : "Incomplete read");
      w.abortStream();
      return;
    }
    if (!w.writeStream(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    // Advances by what was really read: a short read is normal, and the next turn asks for the
    // rest.
    offset += n;
    left -= n;
  }
}

// The range reply for a library file already open. It sets no Content-Disposition, unlike the
// whole-file reply in serveOpenFile.
void servePartialContentFile(http::Request& r, http::Response& w, int fd, const std::string& name,
                             std::int64_t size) {
  auto range = parseRange(r.header("Range"), size);
  if (!range) {
    w.text(416, kInvalidRange.text);
    return;
  }
  w.setHeader("Content-Type", getContentType(name));
  w.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, size));
  w.setHeader("Accept-Ranges", "bytes");
  w.setStatus(206);
  copyRange(w, fd, range->start, range->length, name);
}

// Works on the caller's open descriptor and does not close it. The size must come from that same
// descriptor, since it becomes the length promised to the client.
void serveOpenFile(http::Request& r, http::Response& w, int fd, const std::string& name,
                   std::int64_t size) {
  if (!r.header("Range").empty()) {
    servePartialContentFile(r, w, fd, name, size);
    return;
  }
  w.setHeader("Content-Disposition", "attachment; filename=" + headerSafe(name));
  w.setHeader("Content-Type", getContentType(name));
  w.setStatus(200);
  copyRange(w, fd, 0, size, name);
}

// The range reply for a file given by its absolute path. serveFileDownload has already set
// Content-Disposition and Content-Type, so the failure path below has to take the former back.
void servePartialContent(http::Request& r, http::Response& w, const std::string& path,
                         std::int64_t size) {
  std::string header = r.header("Range");
  if (header.empty()) {
    w.text(400, "Range header required");
    return;
  }
  auto range = parseRange(header, size);
  if (!range) {
    if (is(range.error(), kInvalidRange)) {
      w.setHeader("Content-Range", fmt::format("bytes */{}", size));
      w.text(416, kInvalidRange.text);
    } else {
      w.text(400, range.error().message());
    }
    return;
  }
  // Opened before the status goes out, so a failure is still a plain 500.
  library::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) {
    // Without this the browser would save the error text under the file's name.
    w.delHeader("Content-Disposition");
    w.text(500, sysError(errno, "open " + path).message());
    return;
  }
  w.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, size));
  w.setStatus(206);
  copyRange(w, f.get(), range->start, range->length, path);
}

// Serves a finished archive by absolute path. The library's path rules play no part here, so the
// path must come from the archive cache and not from the request.
void serveFileDownload(http::Request& r, http::Response& w, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      w.text(404, "File not found");
    else
      w.text(500, sysError(errno, "stat " + path).message());
    return;
  }
  const std::int64_t size = st.st_size;
  w.setHeader("Content-Disposition", "attachment; filename=" + headerSafe(baseName(path)));
  w.setHeader("Content-Type", getContentType(path));
  // An empty Range header asks for no range, as for a library file.
  if (!r.header("Range").empty()) {
    servePartialContent(r, w, path, size);
    return;
  }
  library::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) {
    w.delHeader("Content-Disposition");
    w.text(500, sysError(errno, "open " + path).message());
    return;
  }
  w.setStatus(200);
  copyRange(w, f.get(), 0, size, path);
}

void folderSummary(http::Response& w, const std::string& resolved, const std::string& pathParam,
                   const struct stat& st) {
  std::string name = baseName(resolved);
  // The library folder itself can resolve to a path ending in "." or "/", which has no usable last
  // segment. realpath then supplies the folder's real name, and if it fails the name stays as it
  // was.
  if (name.empty() || name == "." || name == "..") {
    char buf[PATH_MAX];
    if (::realpath(resolved.c_str(), buf)) name = baseName(buf);
  }
  OrderedJson j;
  j["modTime"] = localTime(st.st_mtime);
  j["name"] = name;
  j["path"] = pathParam;
  j["size"] = static_cast<std::int64_t>(st.st_size);
  j["type"] = "folder";
  w.json(200, j);
}

}  // namespace download_detail

// Reads a single byte range into inclusive start and end positions. For a size of 1000,
// "bytes=0-99" gives 0 to 99 with length 100, "bytes=500-" gives 500 to 999, and "bytes=-200"
// gives the last 200 bytes, 800 to 999.
Result<rangeSpec> parseRange(std::string_view header, std::int64_t size) {
  using download_detail::parseCount;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix) || header.size() <= prefix.size()) return fail(Error(kInvalidRange));
  std::string_view rest = header.substr(prefix.size());
  auto dash = rest.find('-');
  // Exactly one dash is allowed, so a list such as "bytes=0-5,10-20" is refused here. A comma with
  // no second dash fails later in parseCount.
  if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos)
    return fail(Error(kInvalidRange));
  std::string_view first = rest.substr(0, dash), second = rest.substr(dash + 1);
  rangeSpec r;
  if (!first.empty()) {
    if (!parseCount(first, r.start)) return fail(Error(kInvalidRange));
    if (!second.empty()) {
      // An explicit end is inclusive and must lie inside the file: for a size of 1000 the largest
      // accepted end is 999.
      if (!parseCount(second, r.end) || r.end < r.start || r.end >= size)
        return fail(Error(kInvalidRange));
    } else {
      r.end = size - 1;
    }
  } else {
    std::int64_t suffix = 0;
    // A bare "-" arrives here with an empty second part and is refused by parseCount. A suffix of
    // zero bytes is refused too.
    if (!parseCount(second, suffix) || suffix <= 0) return fail(Error(kInvalidRange));
    // A suffix longer than the file means the whole file: with a size of 100 and a suffix of 500,
    // start becomes 100 - 100 = 0.
    r.start = size - std::min(size, suffix);
    r.end = size - 1;
  }
  // Catches a start at or past the end, such as "bytes=1000-" for 1000 bytes, and every range of
  // an empty file, where no start is below the size.
  if (!(r.start < size && r.end >= r.start)) return fail(Error(kInvalidRange));
  r.length = r.end - r.start + 1;
  return r;
}

// A non-empty archive key wins over the path parameter. Otherwise the path may name a folder,
// answered with a JSON summary, or a file, which is streamed.
void HandleFileDownload(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "GET")) return;
  if (std::string key = r.query("archive"); !key.empty()) {
    auto service = Archives();
    // An archive service that is not running looks to the client like an unknown key: both give
    // 404.
    auto path = service ? service->GetArchiveFromCache(key) : std::nullopt;
    if (!path) {
      w.text(404, "Archive not found or expired");
      return;
    }
    struct stat st;
    // The cache may still know an archive whose file is gone from the disk, so the file is checked
    // before any download header is set.
    if (::stat(path->c_str(), &st) != 0) {
      w.text(404, "Archive file not found");
      return;
    }
    download_detail::serveFileDownload(r, w, *path);
    return;
  }
  const std::string rel = r.query("path");
  if (rel.empty()) {
    w.text(400, "Path parameter required");
    return;
  }
  const auto libRoot = libraryRoot(w);
  if (!libRoot) return;
  const std::string& root = *libRoot;
  auto resolved = resolveForRead(w, root, rel);
  if (!resolved) return;
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      w.text(404, "File or folder not found");
    else
      writeReadFailure(w, sysError(errno, "stat " + *resolved));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    download_detail::folderSummary(w, *resolved, rel, st);
    return;
  }
  // The file is opened from the library path again, under the path rules, and not from the
  // resolved path that stat looked at. The file may have vanished since that stat, hence the
  // second 404.
  auto file = library::OpenRead(root, rel);
  if (!file) {
    if (is(file.error(), library::kPathRefused))
      w.text(400, "Invalid path");
    else if (is(file.error(), kNotExist))
      w.text(404, "File or folder not found");
    else
      writeReadFailure(w, file.error());
    return;
  }
  // The size is taken from the open descriptor, not from the earlier stat: the path could have
  // been given to another file in between.
  struct stat fst;
  if (::fstat(file->get(), &fst) != 0) {
    w.text(500, sysError(errno, "stat " + *resolved).message());
    return;
  }
  download_detail::serveOpenFile(r, w, file->get(), download_detail::baseName(rel), fst.st_size);
}

}  // namespace quorvel::handlers
