/*
 * Serves the library's basic file operations (listing, reading, saving, creating and deleting) and
 * holds the documents directory and the failure replies the other handlers share. Helpers that
 * return an optional and take the response have already answered when they return nothing, so the
 * caller just returns. Each change goes through beginChange, which checks the request, resolves
 * the path and takes the path locks, held until the handler ends. Reads take no path lock. A save
 * writes the document first, then its encoding sidecar, and cleans up images last.
 */
#include "cmd/handlers/handlers-files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/handlers/reply.h"
#include "core/files.h"
#include "core/log.h"
#include "internal/docencoding/docencoding.h"
#include "internal/library/atomic.h"
#include "internal/library/errors.h"
#include "internal/library/paths.h"

namespace quorvel::handlers {

namespace {
// Swapped as a whole, so a reader sees either the old or the new directory. It starts as an empty
// string and not as a null pointer, which lets DocumentsDir dereference it without a check.
std::atomic<std::shared_ptr<const std::string>> documentsDir{std::make_shared<const std::string>()};
}

std::string DocumentsDir() { return *documentsDir.load(); }

// Requests that already copied the old directory finish with it; later calls of DocumentsDir see
// the new one.
void SetDocumentsDir(std::string dir) {
  documentsDir.store(std::make_shared<const std::string>(std::move(dir)));
}

library::Locks& PathLocks() { return library::ProcessLocks(); }

// An unset directory is answered with 500 here, so the empty root never reaches path resolution.
std::optional<std::string> libraryRoot(http::Response& w) {
  std::string root = DocumentsDir();
  if (root.empty()) {
    w.text(500, "the documents directory is not set");
    return std::nullopt;
  }
  return root;
}

// Returns true once it has answered. On false the response is untouched and the caller must answer
// itself, as writeFileFailure does with a 500. The named error kinds are tried before the raw
// errno values.
bool writeKnownFileFailure(http::Response& w, const Error& err) {
  if (is(err, kDiskFull))
    w.text(507, kDiskFullText);
  else if (is(err, kReadOnly))
    w.text(507, kReadOnlyText);
  else if (is(err, kNoPermission))
    w.text(403, kNoPermissionText);
  else if (is(err, kNameTooLong))
    w.text(400, kNameTooLongText);
  else if (is(err, kNotFolder))
    w.text(400, kNotFolderText);
  else if (err.sysErrno() == EISDIR)
    w.text(409, kIsFolderText);
  else if (err.sysErrno() == ENOENT)
    w.text(404, kNoSuchPlaceText);
  else
    return false;
  return true;
}

// The prefix appears only in the fallback 500; recognised failures carry their fixed text alone.
void writeFileFailure(http::Response& w, const Error& err, std::string_view prefix) {
  if (!writeKnownFileFailure(w, err)) w.text(500, std::string(prefix) + err.message());
}

// Only a permission failure differs from writeFileFailure, because the advice for a file that
// cannot be read is not the advice for one that cannot be written.
void writeReadFailure(http::Response& w, const Error& err, std::string_view prefix) {
  if (is(err, kNoPermission))
    w.text(403, kNoReadPermissionText);
  else
    writeFileFailure(w, err, prefix);
}

// Returns true when the path was refused and answered, so callers stop on true.
bool refuseNonUTF8(http::Response& w, std::string_view rel) {
  if (docencoding::validUTF8(rel)) return false;
  w.text(400, kNotUTF8Text);
  return true;
}

// Turns the fault found in one path segment into the text for the writer. An empty result means
// that no text fits, and beginChange then falls back to its general refusal.
std::string nameRefusalText(std::string_view name) {
  using library::NameFault;
  static const std::pair<NameFault, const char*> texts[] = {
      {NameFault::empty, kNameDotsText},
      {NameFault::character, kNameCharacterText},
      {NameFault::trailingDotOrSpace, kNameTrailingText},
      {NameFault::reserved, kNameSystemText},
      {NameFault::internal, kNameProgramText},
  };
  const NameFault fault = library::SegmentFault(name);
  for (const auto& [f, text] : texts)
    if (f == fault) return text;
  return {};
}

// Resolves a path for reading. A refused path gives 400; other errors go through writeReadFailure,
// so a permission problem is worded for reading.
std::optional<std::string> resolveForRead(http::Response& w, const std::string& root,
                                          const std::string& rel) {
  if (refuseNonUTF8(w, rel)) return std::nullopt;
  auto abs = library::ResolveLibraryPath(root, rel);
  if (abs) return std::move(*abs);
  if (is(abs.error(), library::kPathRefused))
    w.text(400, "Invalid path");
  else
    writeReadFailure(w, abs.error());
  return std::nullopt;
}

// The counterpart for changes: it resolves through ResolveMutationPath, words permission failures
// for writing, and lets the caller choose the text of a refused path.
std::optional<std::string> resolveForChange(http::Response& w, const std::string& root,
                                            const std::string& rel, const char* refusal) {
  if (refuseNonUTF8(w, rel)) return std::nullopt;
  auto abs = library::ResolveMutationPath(root, rel);
  if (abs) return std::move(*abs);
  if (is(abs.error(), library::kPathRefused))
    w.text(400, refusal);
  else
    writeFileFailure(w, abs.error());
  return std::nullopt;
}

namespace files_detail {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDecodedRead = 32u << 20;  // larger text goes out as stored
constexpr const char* kInvalidMutationPath = "Invalid path: must be within documents directory";

// A save's parameters failed: the coded record, nothing written.
void writeEncodingError(http::Response& w, int status, std::string_view code) {
  w.json(status, OrderedJson{{"code", code}});
}

void writeLossyResponse(http::Response& w, const std::string& label, std::int64_t total,
                        const std::vector<docencoding::RuneCount>& report) {
  OrderedJson runes = OrderedJson::array();
  // The list stops at 50 entries to keep the reply small, while total is passed on uncut.
  for (std::size_t i = 0; i < report.size() && i < 50; ++i) runes.push_back(report[i]);
  OrderedJson body;
  body["code"] = "encoding_lossy";
  body["encoding"] = label;
  body["total"] = total;
  body["runes"] = std::move(runes);
  w.json(422, body);
}

// Answers read replies so that a stored HTML or SVG file opened directly in
// the browser is shown inert: no type sniffing, no script, no same-origin
// access to the API.
void setInertHeaders(http::Response& w) {
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy", "sandbox");
}

// The absolute form of a path (against the working folder), or the path
// unchanged when that cannot be computed.
std::string docAbs(const std::string& p) {
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  return ec ? p : a.string();
}

// Writes `len` bytes of an open file to the reply as a stream of known
// length. A read failure before anything went out is answered 500.
void streamRawBody(http::Response& w, int fd, std::uint64_t len) {
  // The buffer is never larger than the body. For an empty file it has no bytes, the loop does not
  // run, and the last line of the method sends the empty body.
  std::string buf(std::min<std::uint64_t>(len, 256 * 1024), '\0');
  std::uint64_t sent = 0;
  bool started = false;
  while (sent < len) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - sent));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!started) {
        w.text(500, n < 0 ? sysError(errno, "read").message() : "read: file shrank while reading");
        return;
      }
      return;  // the connection ends short; nothing better can be said now
    }
    // The stream starts only after the first successful read. Until then the status is still open,
    // so a first read that fails can be answered with a 500.
    if (!started) {
      started = true;
      if (!w.startStream(len)) return;
    }
    if (!w.writeStream(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    sent += static_cast<std::uint64_t>(n);
  }
  if (!started) w.startStream(0);
}

void writeBody(http::Response& w, std::string_view bytes) { w.write(bytes); }

// The text body of a read: the bytes as the editor is given them
// (docencoding::ReadDocumentText) and their encoding headers.
void serveReadBody(http::Response& w, const std::string& abs, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) {
    w.text(500, sysError(errno, "stat " + abs).message());
    return;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Text of exactly 32 MiB is still decoded. Anything larger is streamed undecoded, and "unknown"
  // tells the client that no encoding was worked out.
  if (size > kMaxDecodedRead) {
    w.setHeader("X-Content-Encoding", "unknown");
    streamRawBody(w, fd, size);
    return;
  }
  auto bytes = readToEnd(fd, "read", static_cast<std::size_t>(size));
  if (!bytes) {
    w.text(500, wrap(bytes.error(), "read " + abs).message());
    return;
  }
  const std::string& b = *bytes;
  // The sidecar is looked up by the absolute path, the same form under which HandleFileWrite
  // stores it.
  auto text = docencoding::ReadDocumentText(docencoding::ReadSidecar(docAbs(abs)), b);
  if (text.mismatch) w.setHeader("X-Encoding-Mismatch", "true");
  if (!text.label.empty()) w.setHeader("X-Content-Encoding", text.label);
  if (!text.source.empty()) w.setHeader("X-Encoding-Source", text.source);
  // Without a decoded text the stored bytes go out as they are. The headers above must be set
  // before this write.
  writeBody(w, text.decoded ? *text.decoded : b);
}

std::string localTimeText(const struct timespec& t) {
  std::time_t secs = t.tv_sec;
  struct tm tm {};
  // A time that cannot be converted gives an empty text, and readDirectory then leaves modTime
  // out.
  if (!::localtime_r(&secs, &tm)) return {};
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Keeps the version-control folder and the entries with the program's own prefix out of the
// listing. It hides names only and does not block access to them.
bool hiddenFromListing(std::string_view name) {
  return name == ".git" || name == ".quorvel.lock" || name.starts_with(".quorvel-");
}

// One folder level, sorted by name in byte order.
Result<OrderedJson> readDirectory(const std::string& abs, const std::string& rel) {
  // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since the path was
  // resolved, and O_DIRECTORY does the same for a file.
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + abs));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved before close, which may overwrite errno. After a failed fdopendir the descriptor still
    // belongs to this method; after a success closedir closes it.
    int e = errno;
    ::close(fd);
    return fail(sysError(e, "open " + abs));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Taken right after the loop, before sorting or later calls can change errno. A listing that
  // broke off is reported as a failure, not returned as a shorter folder.
  int readErr = errno;
  std::sort(names.begin(), names.end());
  OrderedJson files = OrderedJson::array();
  if (readErr == 0) {
    for (const auto& name : names) {
      if (hiddenFromListing(name)) continue;
      struct stat st {};
      // Looks the name up relative to the open directory, so a rename of the folder's path does
      // not matter. An entry deleted since readdir is simply skipped.
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
      // Symbolic links are left out of the listing whatever they point to.
      if (S_ISLNK(st.st_mode)) continue;
      OrderedJson e;
      e["name"] = name;
      // Entries of the library folder get a bare name: "a.md" under "." stays "a.md", while under
      // "notes" it becomes "notes/a.md".
      e["path"] = rel == "." ? name : rel + "/" + name;
      bool isDir = S_ISDIR(st.st_mode);
      e["isDir"] = isDir;
      // Folders and empty files carry no size field, so a client must read its absence on a file
      // as zero.
      if (!isDir && st.st_size > 0) e["size"] = static_cast<std::int64_t>(st.st_size);
      if (auto t = localTimeText(st.st_mtim); !t.empty()) e["modTime"] = t;
      files.push_back(std::move(e));
    }
  }
  ::closedir(dir);
  if (readErr != 0) return fail(sysError(readErr, "readdirent " + abs));
  return files;
}

// Locks for the life of the request; answers 503 when the client leaves
// before they are granted.
std::optional<library::Release> lockForRequest(http::Request& r, http::Response& w,
                                               std::vector<std::string> paths) {
  auto held = PathLocks().LockManyCtx(r.ctx, paths);
  if (!held) {
    w.text(503, kStorageBusy);
    return std::nullopt;
  }
  return std::move(*held);
}

// A change of the one library path named by the "path" query, checked,
// resolved and locked for the life of the request.
struct Change {
  std::string path;  // library-relative, as the request named it
  std::string abs;
  // Owns the locks. They are released when the Change goes out of scope, so a handler must keep it
  // alive until its last write to the disk.
  library::Release held;
};

// The checks every single-path change runs first: the method, a non-empty
// "path", the library, the resolution and the path lock (with the path's
// companion directory when `withCompanion`). Answers every refusal itself.
std::optional<Change> beginChange(http::Request& r, http::Response& w, std::string_view method,
                                  bool withCompanion, bool namesTheFault = false) {
  if (!requireMethod(r, w, method)) return std::nullopt;
  std::string path = r.query("path");
  if (path.empty()) {
    w.text(400, "Path parameter required");
    return std::nullopt;
  }
  auto root = libraryRoot(w);
  if (!root) return std::nullopt;
  // A new file or folder's name is what the writer typed: a refusal of it
  // says what to change.
  std::string named = namesTheFault ? nameRefusalText(path.substr(path.rfind('/') + 1)) : std::string();
  // The chosen text is passed as a pointer into named, which therefore has to live until the call
  // returns. A path without "/" is checked whole, because npos + 1 wraps to 0.
  auto abs = resolveForChange(w, *root, path, named.empty() ? kInvalidMutationPath : named.c_str());
  if (!abs) return std::nullopt;
  // Both paths go into a single lock request. Handlers that touch the sidecar or the images must
  // ask for the companion too, or another request could change it meanwhile.
  std::vector<std::string> locked{path};
  if (withCompanion) locked.push_back(companionRelative(path));
  // Locking comes last, so a request that is refused anyway never waits for another one.
  auto held = lockForRequest(r, w, std::move(locked));
  if (!held) return std::nullopt;
  return Change{std::move(path), std::move(*abs), std::move(*held)};
}

// The source to record: "auto" only while no user's choice is on record.
std::string effectiveSidecarSource(const std::string& requested,
                                   const std::optional<docencoding::Sidecar>& existing) {
  // With "user" on record, a request for "auto" still yields "user", so an automatic save cannot
  // downgrade the writer's own choice. With no sidecar, or one marked "auto", it yields "auto".
  if (requested == "auto" && (!existing || existing->source != "user")) return "auto";
  return "user";
}

// The text the image clean-up searches: what the editor wrote.
std::string cleanupContent(const std::string& label, const std::string& stored) {
  // Unlabelled and UTF-8 text is searched as stored. Other encodings are decoded back from the
  // stored bytes, so the search sees what a lossy save really kept.
  if (label.empty() || label == "utf-8") return stored;
  auto decoded = docencoding::Decode(label, stored);
  if (!decoded) {
    // The document is already saved at this point, so a failed decode is only logged and the
    // stored bytes are searched instead.
    log::warnStdout("Warning: could not decode " + label +
                    " output for image cleanup: " + decoded.error().message());
    return stored;
  }
  return std::move(*decoded);
}

}  // namespace files_detail

// Goes by the last extension of the last path segment, ignoring letter case: "a.b/Photo.JPG" is
// image/jpeg, while "a.md/notes" has no extension of its own and falls back to
// application/octet-stream.
std::string getContentType(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot));
  // std::tolower is undefined for negative values, which non-ASCII bytes would be where char is
  // signed; hence the cast.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},
      {".txt", "text/plain"},       {".md", "text/markdown"},
      {".html", "text/html"},       {".css", "text/css"},
      {".js", "application/javascript"}, {".json", "application/json"},
      {".xml", "application/xml"},  {".pdf", "application/pdf"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

// SVG counts as media here although it is text, so it is read undecoded and a save of it with a
// named encoding is refused.
bool isMediaPath(std::string_view path) {
  std::string t = getContentType(path);
  return t.starts_with("image/") || t == "application/pdf";
}

std::string companionRelative(std::string_view docPath) { return docencoding::CompanionDir(docPath); }

void HandleFileTree(http::Request& r, http::Response& w) {
  using namespace files_detail;  // NOLINT
  if (!requireMethod(r, w, "GET")) return;
  auto root = libraryRoot(w);
  if (!root) return;
  std::string path = r.query("path");
  // "." stands for the library folder itself, and the reply's path field shows it that way too.
  std::string rel = path.empty() ? std::string(".") : path;
  auto abs = resolveForRead(w, *root, rel);
  if (!abs) return;
  auto files = readDirectory(*abs, rel);
  if (!files) {
    writeReadFailure(w, files.error());
    return;
  }
  OrderedJson reply;
  reply["path"] = rel;
  // An empty folder is answered with null, not with an empty array, so a client must accept both
  // forms.
  reply["files"] = files->empty() ? OrderedJson(nullptr) : std::move(*files);
  w.json(200, reply);
}

// Serves a document either as stored or as decoded text. Apart from missing read permission, each
// failure to resolve or open the path gives the same 400, so a client cannot tell a missing file
// from a refused path.
void HandleFileRead(http::Request& r, http::Response& w) {
  using namespace files_detail;  // NOLINT
  if (!requireMethod(r, w, "GET")) return;
  std::string path = r.query("path");
  if (path.empty()) {
    w.text(400, "Path parameter required");
    return;
  }
  auto root = libraryRoot(w);
  if (!root) return;
  if (refuseNonUTF8(w, path)) return;
  auto abs = library::ResolveLibraryPath(*root, path);
  if (!abs) {
    if (is(abs.error(), kNoPermission))
      w.text(403, kNoReadPermissionText);
    else
      w.text(400, "Invalid path");
    return;
  }
  auto file = library::OpenRead(*root, path);
  if (!file) {
    if (is(file.error(), kNoPermission))
      w.text(403, kNoReadPermissionText);
    else
      w.text(400, "Invalid path");
    return;
  }
  w.setHeader("Content-Type", getContentType(*abs));
  setInertHeaders(w);
  // Media and raw=1 requests skip the sidecar and the decoding altogether, and their replies carry
  // no encoding headers.
  if (r.query("raw") == "1" || isMediaPath(*abs)) {
    struct stat st {};
    if (::fstat(file->get(), &st) < 0) {
      w.text(500, sysError(errno, "stat " + *abs).message());
      return;
    }
    streamRawBody(w, file->get(), static_cast<std::uint64_t>(st.st_size));
    return;
  }
  serveReadBody(w, *abs, file->get());
}

// All parameters are checked and the text is encoded before anything is written, so a 400 or 422
// leaves the document as it was. After that come the document, its sidecar and the image clean-up,
// all under the locks from beginChange.
void HandleFileWrite(http::Request& r, http::Response& w) {
  using namespace files_detail;  // NOLINT
  // Images written from here on are newer than any text this request holds.
  const auto arrived = std::chrono::system_clock::now();
  auto change = beginChange(r, w, "POST", true);
  if (!change) return;
  const std::string& path = change->path;
  const std::string& abs = change->abs;

  const std::string& body = r.body;
  // Presence and value are kept apart: a request without encoding is a plain save that leaves the
  // sidecar alone, while an empty encoding is an error.
  const bool hasEncoding = r.hasQuery("encoding");
  const std::string encoding = r.query("encoding");
  const bool hasLossy = r.hasQuery("lossy");
  const std::string lossy = r.query("lossy");
  const bool hasSource = r.hasQuery("encoding_source");
  const std::string source = r.query("encoding_source");

  if (hasEncoding && !encoding.empty() && isMediaPath(abs))
    return writeEncodingError(w, 400, "encoding_for_media");
  if (hasEncoding && encoding.empty()) return writeEncodingError(w, 400, "unknown_encoding");
  if (hasLossy && lossy != "replace") return writeEncodingError(w, 400, "invalid_lossy");
  if (hasSource && source != "user" && source != "auto")
    return writeEncodingError(w, 400, "invalid_encoding_source");
  std::string label;
  if (hasEncoding) {
    auto canon = docencoding::CanonicalLabel(encoding);
    if (!canon) return writeEncodingError(w, 400, "unknown_encoding");
    label = *canon;
  }
  // Replacing characters makes sense only for an encoding that cannot hold them all, so lossy is
  // refused with UTF-8 or with no encoding.
  if (lossy == "replace" && (label.empty() || label == "utf-8"))
    return writeEncodingError(w, 400, "lossy_requires_encoding");

  // A pipe, socket or device is never replaced by a document: a read of it
  // is refused, and so is a save.
  if (struct stat cur {}; ::lstat(abs.c_str(), &cur) == 0 && !S_ISREG(cur.st_mode) && !S_ISDIR(cur.st_mode)) {
    w.text(400, kNotOrdinaryFileText);
    return;
  }
  const std::string target = docAbs(abs);
  std::string stored;
  // Keep goes with a save that names no encoding, Remove with UTF-8, which needs no record, and
  // Write with any other encoding, which a later read must know.
  enum class SidecarAction { Keep, Remove, Write } action = SidecarAction::Keep;
  std::optional<docencoding::Sidecar> existing;
  if (label.empty()) {
    // Without a label the body is stored byte for byte and is not checked for valid UTF-8.
    stored = body;
  } else if (label == "utf-8") {
    if (!docencoding::validUTF8(body)) return writeEncodingError(w, 400, "invalid_request_body");
    stored = body;
    action = SidecarAction::Remove;
  } else {
    if (!docencoding::validUTF8(body)) return writeEncodingError(w, 400, "invalid_request_body");
    auto enc = lossy == "replace" ? docencoding::EncodeLossy(label, body) : docencoding::Encode(label, body);
    if (!enc.status) {
      const Error& err = enc.status.error();
      // Nothing is on the disk yet, so the client can show the listed characters and send the save
      // again with lossy=replace.
      if (is(err, docencoding::kNotRepresentable)) return writeLossyResponse(w, label, enc.total, enc.lossy);
      if (is(err, docencoding::kInvalidUTF8)) return writeEncodingError(w, 400, "invalid_request_body");
      w.text(500, err.message());
      return;
    }
    stored = std::move(enc.bytes);
    action = SidecarAction::Write;
    // Read before the new sidecar replaces it, since effectiveSidecarSource needs to know whether
    // a user's choice was on record.
    existing = docencoding::ReadSidecar(target);
  }

  // The document is written before the sidecar: if this fails, the old text and its old encoding
  // record still belong together.
  if (auto st = library::WriteAtomic(abs, stored); !st) {
    writeFileFailure(w, st.error());
    return;
  }
  // The sidecar lives in the companion folder; a link there would carry the
  // write or removal out of the document's folder.
  if (action != SidecarAction::Keep) {
    const std::string companion = docencoding::CompanionDir(target);
    struct stat lst {};
    if (::lstat(companion.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      log::warnStdout("Warning: saved " + path + " but failed to " +
                      (action == SidecarAction::Remove ? "remove" : "store") +
                      " its encoding sidecar: " + companion + " is a symbolic link");
      // The new text is already stored here. The code tells the client that only the encoding
      // record failed, and the image clean-up is skipped.
      return writeEncodingError(w, 500, "encoding_label_lost");
    }
  }
  if (action == SidecarAction::Remove) {
    if (auto st = docencoding::RemoveSidecar(target); !st) {
      log::warnStdout("Warning: saved " + path + " but failed to remove its encoding sidecar: " +
                      st.error().message());
      return writeEncodingError(w, 500, "encoding_label_lost");
    }
  } else if (action == SidecarAction::Write) {
    docencoding::Sidecar sc;
    sc.encoding = label;
    // A request that names an encoding but no source counts as the user's own choice.
    sc.source = effectiveSidecarSource(hasSource ? source : std::string("user"), existing);
    if (auto st = docencoding::WriteSidecar(target, sc); !st) {
      log::warnStdout("Warning: saved " + path + " but failed to store its encoding sidecar: " +
                      st.error().message());
      return writeEncodingError(w, 500, "encoding_label_lost");
    }
  }
  // The cutoff lies kFreshImageGrace before the request's arrival, not before the present moment,
  // so time spent waiting for locks or writing does not move it. The result of the clean-up does
  // not affect the reply.
  cleanupOrphanedImages(target, cleanupContent(label, stored), arrived - kFreshImageGrace);
  w.text(200, "File saved successfully");
}

// Creates an empty file, and beforehand the folders that lead to it. It asks beginChange for no
// companion lock, since it touches neither sidecar nor images, but does ask for a name refusal
// that says what is wrong.
void HandleFileNew(http::Request& r, http::Response& w) {
  using namespace files_detail;  // NOLINT
  auto change = beginChange(r, w, "POST", false, true);
  if (!change) return;
  const std::string& abs = change->abs;
  std::string parent = fs::path(abs).parent_path().string();
  if (auto st = mkdirAll(parent, 0755); !st) {
    writeFileFailure(w, st.error());
    return;
  }
  // Created exclusively, never through WriteAtomic's replacing rename: a
  // file or folder already there (also one whose name differs only in letter
  // case on a file system that ignores case) stays as it is.
  int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // With O_CREAT and O_EXCL a symbolic link at the path also counts as existing, even one that
    // points nowhere.
    if (errno == EEXIST) {
      w.text(409, "File already exists");
    } else {
      writeFileFailure(w, sysError(errno, "open " + abs));
    }
    return;
  }
  // The fsync error is stored before close can overwrite errno, and the descriptor is closed
  // whatever the outcome.
  int syncErr = ::fsync(fd) < 0 ? errno : 0;
  ::close(fd);
  if (syncErr != 0) {
    writeFileFailure(w, sysError(syncErr, "sync " + abs));
    return;
  }
  (void)syncDir(parent);
  w.text(201, "File created successfully");
}

void HandleFolderNew(http::Request& r, http::Response& w) {
  using namespace files_detail;  // NOLINT
  auto change = beginChange(r, w, "POST", false, true);
  if (!change) return;
  const std::string& abs = change->abs;
  if (auto st = mkdirAll(abs, 0755); !st) {
    writeFileFailure(w, st.error());
    return;
  }
  w.text(201, "Folder created successfully");
}

// Deletes a document together with its companion folder, or a folder with everything in it. The
// companion is locked along with the path, so no save can write a sidecar while it is being
// removed.
void HandleFileDelete(http::Request& r, http::Response& w) {
  using namespace files_detail;  // NOLINT
  auto change = beginChange(r, w, "DELETE", true);
  if (!change) return;
  const std::string& abs = change->abs;
  struct stat st {};
  // lstat looks at the entry itself: a link to a folder is not taken for a folder, and unlink
  // below removes the link and not its target.
  if (::lstat(abs.c_str(), &st) < 0) {
    if (errno == ENOENT)
      w.text(404, "File not found");
    else
      writeFileFailure(w, sysError(errno, "lstat " + abs));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    // The document goes first: while it cannot be removed (a folder the
    // program may not write in, an immutable file) its images stay with it.
    if (::unlink(abs.c_str()) < 0) {
      // The document can still vanish between lstat and unlink through another program, which does
      // not know these locks.
      if (errno == ENOENT)
        w.text(404, "File not found");
      else
        writeFileFailure(w, sysError(errno, "remove " + abs));
      return;
    }
    std::string companion = docencoding::CompanionDir(abs);
    struct stat cst {};
    if (::lstat(companion.c_str(), &cst) == 0) {
      std::error_code ec;
      fs::remove_all(companion, ec);
      // The document is gone by now, so a companion that cannot be removed is only logged and the
      // reply remains 200.
      if (ec)
        log::warnStdout("Warning: failed to delete image folder " + companion + ": " + ec.message());
    }
    w.text(200, "Deleted successfully");
    return;
  }
  std::error_code ec;
  // remove_all does not follow symbolic links inside the folder. It stops at an error with part of
  // the content possibly gone already, so a failure reply does not mean the folder is unchanged.
  fs::remove_all(abs, ec);
  if (ec) {
    writeFileFailure(w, sysError(ec.value(), "remove " + abs));
    return;
  }
  w.text(200, "Deleted successfully");
}

}  // namespace quorvel::handlers
