/*
 * Builds a zip of a folder in baseDir/downloads and maps keys to finished files until they expire.
 * CreateFolderArchive first reserves an empty file, then a Walker registers the entries with
 * libzip; their contents are read through fileSourceCallback during zip_close, which writes the
 * archive. Creation does not enter the file in the map: the caller must pass its path to
 * AddArchiveToCache, or expiry will not delete it. mu_ guards the map, sweepMu_ the sweeper's
 * start and stop, and servicesMu the process-wide pointer.
 */
#include "cmd/handlers/archive_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmd/handlers/handlers-tools.h"
#include "core/files.h"

namespace quorvel::handlers {

namespace archive_detail {

// The declared size must match the list. With a larger size the spare elements would be empty
// strings, which is what lowerExtension gives for a name without a dot, so files like "README"
// would count as images. The same holds for kBinaryExts.
constexpr std::array<std::string_view, 8> kImageExts = {".png", ".jpg", ".jpeg", ".gif",
                                                         ".webp", ".bmp", ".svg", ".ico"};
constexpr std::array<std::string_view, 57> kBinaryExts = {
    ".exe", ".dll",  ".so",  ".dylib", ".bin",  ".dat", ".db",  ".sqlite", ".sqlite3", ".zip",
    ".tar", ".gz",   ".bz2", ".7z",    ".rar",  ".pdf", ".doc", ".docx",   ".xls",     ".xlsx",
    ".ppt", ".pptx", ".odt", ".ods",   ".odp",  ".mp3", ".mp4", ".avi",    ".mov",     ".wmv",
    ".flv", ".webm", ".ogg", ".wav",   ".flac", ".aac", ".wma", ".m4a",    ".m4v",     ".mkv",
    ".mpg", ".mpeg", ".3gp", ".iso",   ".dmg",  ".pkg", ".deb", ".rpm",    ".msi",     ".app",
    ".apk", ".ipa",  ".woff", ".woff2", ".ttf", ".otf", ".eot"};

// Names the archive never carries: the version store, the library lock and
// the program's scratch files.
bool isInternalName(std::string_view name) {
  // ".quorvel-tmp" matches, while ".quorvel" and ".quorvel.bak" are ordinary names.
  return name == ".quorvel.lock" || (name.size() > 8 && name.starts_with(".quorvel-"));
}

// A file's content, read by libzip when the archive is written. The file is
// opened without following links, so a link put in its place meanwhile is
// never read through.
struct FileSource {
  std::string path;
  time_t mtime = 0;
  zip_uint64_t size = 0;
  int fd = -1;
  zip_error_t error;
};

// libzip drives one FileSource through these commands, mostly during zip_close. A failing command
// stores its cause in src->error and returns -1; libzip then fetches it with ZIP_SOURCE_ERROR.
// Opening here rather than in addFile means a big folder does not hold one descriptor per file.
zip_int64_t fileSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<FileSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      src->fd = ::open(src->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (src->fd < 0) {
        zip_error_set(&src->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      for (;;) {
        ssize_t n = ::read(src->fd, data, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        zip_error_set(&src->error, ZIP_ER_READ, errno);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (src->fd >= 0) ::close(src->fd);
      // Reset so that ZIP_SOURCE_FREE does not close the same number again, which might by then
      // belong to another file.
      src->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Both values date from addFile's fstat, not from the moment the content is read.
      st->mtime = src->mtime;
      st->size = src->size;
      st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    // The last command for a source, sent when libzip drops it in zip_close, zip_discard or
    // zip_source_free. src is gone afterwards.
    case ZIP_SOURCE_FREE:
      if (src->fd >= 0) ::close(src->fd);
      zip_error_fini(&src->error);
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            -1);
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Call this before zip_discard, because the message belongs to the open archive.
Error zipError(zip_t* za) { return Error(zip_strerror(za)); }

constexpr zip_uint32_t kMsdosDir = 0x10;

// Marks a failure to create the reserved archive file itself, which is not
// a failure to find a name.
const ErrorKind kCreateArchiveFile{"failed to create archive file"};

struct Walker {
  zip_t* za;
  bool images, binary, all;
  std::string* stoppedAt = nullptr;  // the entry a failure to read stopped at

  // Notes the path and hands the error back, so a return statement can do both. Used for a folder
  // that cannot be listed and a file that cannot be opened.
  Error stopped(Error e, const std::string& at) {
    if (stoppedAt) *stoppedAt = at;
    return e;
  }

  Status setMeta(zip_int64_t idx, const struct stat& st, bool dir) {
    if (zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), st.st_mtime, 0) < 0)
      return fail(zipError(za));
    // The Unix mode goes in the upper 16 bits, the MS-DOS flags in the low byte. A file of mode
    // 0100644 (0x81A4) gives 0x81A40000; a folder of mode 040755 (0x41ED) gives 0x41ED0010.
    zip_uint32_t attrs = static_cast<zip_uint32_t>((st.st_mode & 0xffff)) << 16;
    if (dir) attrs |= kMsdosDir;
    if (zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         attrs) < 0)
      return fail(zipError(za));
    return {};
  }

  Status addFile(const std::string& abs, const std::string& rel) {
    // Opened now so an unreadable file fails the archive here, with its name.
    int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(stopped(sysError(errno, "open " + abs), abs));
    struct stat st;
    int rc = ::fstat(fd, &st);
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail(sysError(e, "stat " + abs));
    auto* src = new FileSource{abs, st.st_mtime, static_cast<zip_uint64_t>(st.st_size), -1, {}};
    zip_error_init(&src->error);
    zip_source_t* zs = zip_source_function(za, fileSourceCallback, src);
    // Without a source object libzip has not taken src over, so it is freed by hand here. Once zs
    // exists, zip_source_free releases src through the callback, and after a successful
    // zip_file_add the archive owns both.
    if (!zs) {
      zip_error_fini(&src->error);
      delete src;
      return fail(zipError(za));
    }
    zip_int64_t idx = zip_file_add(za, rel.c_str(), zs, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(zs);
      return fail(zipError(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) < 0)
      return fail(zipError(za));
    return setMeta(idx, st, false);
  }

  Status addDir(const struct stat& st, const std::string& rel) {
    zip_int64_t idx = zip_dir_add(za, rel.c_str(), ZIP_FL_ENC_GUESS);
    if (idx < 0) return fail(zipError(za));
    return setMeta(idx, st, true);
  }

  // Entries in byte order of their names, each folder before its contents.
  Status walk(const std::string& absDir, const std::string& relPrefix) {
    // relPrefix is empty at the top and ends in "/" below it, so entries read "a/b.md" without the
    // name of the archived folder itself.
    auto names = sortedDirNames(absDir);
    if (!names) return fail(stopped(names.error(), absDir));
    for (const auto& name : *names) {
      std::string abs = absDir + "/" + name;
      std::string rel = relPrefix + name;
      struct stat st;
      if (::lstat(abs.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return fail(sysError(errno, "lstat " + abs));
      }
      // lstat reports the link itself. Skipping links keeps the walk inside the folder and free of
      // loops.
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        // Skipping the folder here leaves out its whole subtree.
        if (name == ".git" || isInternalName(name)) continue;
        // Folders are added before any filter on files, so one whose files are all left out still
        // appears, empty.
        if (auto s = addDir(st, rel + "/"); !s) return s;
        if (auto s = walk(abs, rel + "/"); !s) return s;
        continue;
      }
      if (isInternalName(name)) continue;
      if (!S_ISREG(st.st_mode)) continue;  // sockets, pipes and devices hold no document
      if (!shouldIncludeFile(rel, false, images, binary, all)) continue;
      if (auto s = addFile(abs, rel); !s) return s;
    }
    return {};
  }
};

// The end-of-central-directory record of a zip with no entries. libzip
// removes an archive that would be empty; an empty folder still gets a file.
constexpr std::string_view kEmptyZip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// The last segment of the folder's path: "/srv/notes/" gives "notes". For "." or ".." the real
// path supplies the name. "/" gives an empty string, which sanitizeFilename later turns into
// "archive".
std::string ownName(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  auto slash = f.rfind('/');
  std::string name = slash == std::string::npos ? f : f.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    char buf[4096];
    std::string abs = f;
    if (::realpath(f.c_str(), buf)) abs = buf;
    slash = abs.rfind('/');
    name = slash == std::string::npos ? abs : abs.substr(slash + 1);
  }
  return name;
}

std::mutex servicesMu;
std::shared_ptr<ArchiveService> service;

}  // namespace archive_detail

// The caller gets its own reference, so the service stays alive during use even if SetArchives
// replaces it.
std::shared_ptr<ArchiveService> Archives() {
  std::lock_guard lock(archive_detail::servicesMu);
  return archive_detail::service;
}

// If this drops the last reference to the previous service, its destructor joins the sweeper while
// servicesMu is held. Code run by the sweeper must therefore not call Archives or SetArchives.
void SetArchives(std::shared_ptr<ArchiveService> s) {
  std::lock_guard lock(archive_detail::servicesMu);
  archive_detail::service = std::move(s);
}

// Draft: "A/B"? becomes Draft- A-B. Going byte by byte leaves UTF-8 letters whole, since their
// bytes never equal an ASCII character.
std::string sanitizeFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '|':
        out.push_back('-');
        break;
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
        break;
      default:
        out.push_back(c);
    }
  }
  // Unicode white space too: a folder name may end in a no-break space.
  out = trimSpace(out);
  return out.empty() ? std::string("archive") : out;
}

// "a/Photo.JPG" gives ".jpg" and "x.tar.gz" gives ".gz". "v1.2/readme" gives "", because dots in
// folder names do not count, and ".gitignore" is its own extension. Only ASCII letters are
// lowered.
std::string lowerExtension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(last.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool isArchiveImageExt(std::string_view ext) {
  return std::find(archive_detail::kImageExts.begin(), archive_detail::kImageExts.end(), ext) !=
         archive_detail::kImageExts.end();
}

bool isArchiveBinaryExt(std::string_view ext) {
  return std::find(archive_detail::kBinaryExts.begin(), archive_detail::kBinaryExts.end(), ext) !=
         archive_detail::kBinaryExts.end();
}

// Text means any extension in neither list, so "x.xyz" and "README" are included. "a.png" with
// only includeBinary set is left out.
bool shouldIncludeFile(std::string_view relPath, bool isDir, bool includeImages, bool includeBinary,
                       bool includeAll) {
  if (isDir || includeAll) return true;
  std::string ext = lowerExtension(relPath);
  bool image = isArchiveImageExt(ext);
  bool binary = isArchiveBinaryExt(ext);
  return (includeImages && image) || (includeBinary && binary) || (!image && !binary);
}

void deleteArchiveFile(const std::string& path) {
  if (path.empty()) return;
  if (::unlink(path.c_str()) != 0) {
    // Kept before the message is built, since that work may change errno.
    const int e = errno;
    const std::string why = sysError(e, "remove " + path).message();
    std::printf("Error deleting archive file %s: %s\n", path.c_str(), why.c_str());
    std::fflush(stdout);
  }
}

// An empty baseDir becomes "."; otherwise downloadsDir would be "/downloads" at the file system
// root.
ArchiveService::ArchiveService(std::string baseDir, Clock clock)
    : baseDir_(baseDir.empty() ? std::string(".") : std::move(baseDir)), clock_(std::move(clock)) {}

// stopping_ is set under sweepMu_ so the sweeper cannot miss the wake-up between its check and its
// wait. The join comes after the lock is released, because the sweeper needs that mutex to leave
// its loop.
ArchiveService::~ArchiveService() {
  {
    std::lock_guard lock(sweepMu_);
    stopping_ = true;
  }
  sweepCv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

// A replacement clock must bear calls from several threads at once: lookups call it under a shared
// lock.
std::chrono::system_clock::time_point ArchiveService::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string ArchiveService::NewKey() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  return "archive-" + std::to_string(ns);
}

Result<std::string> ArchiveService::getAvailableArchivePath(std::string_view name) {
  const std::string dir = downloadsDir();
  if (auto made = mkdirAll(dir, 0755); !made)
    return fail(wrap(made.error(), "failed to create downloads directory"));
  const std::string clean = sanitizeFilename(name);
  // Tries "notes.zip", then "notes-1.zip" up to "notes-1000.zip". O_EXCL makes the check and the
  // creation one step. Only a taken name moves on to the next; any other error ends the search.
  for (int n = 0; n <= 1000; ++n) {
    std::string candidate = dir + "/" + clean + (n == 0 ? "" : "-" + std::to_string(n)) + ".zip";
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno == EEXIST) continue;
    Error e = wrap(sysError(errno, "open " + candidate), "failed to create archive file");
    return fail(e.addKind(archive_detail::kCreateArchiveFile));
  }
  return fail(Error("could not find available filename after 1000 attempts"));
}

Result<std::string> ArchiveService::CreateFolderArchive(const std::string& folder, bool includeImages,
                                                        bool includeBinary, bool includeAll,
                                                        std::string* stoppedAt) {
  auto target = getAvailableArchivePath(archive_detail::ownName(folder));
  if (!target) {
    // This error already says that the file could not be created, so it goes back without the
    // wrapping about the path.
    if (is(target.error(), archive_detail::kCreateArchiveFile)) return target;
    return fail(wrap(target.error(), "failed to determine archive path"));
  }
  const std::string path = *target;
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e(std::string("failed to create archive file: ") + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    deleteArchiveFile(path);
    return fail(e);
  }
  archive_detail::Walker walker{za, includeImages, includeBinary, includeAll, stoppedAt};
  Status walked = walker.walk(folder, "");
  // A successful zip_close frees za, so it must not be touched again. A failed one leaves it open,
  // which lets the message be read first and zip_discard release it below.
  if (walked && zip_close(za) != 0) walked = fail(archive_detail::zipError(za));
  if (!walked) {
    zip_discard(za);
    deleteArchiveFile(path);
    return fail(wrap(walked.error(), "failed to create archive"));
  }
  struct stat st;
  // The file is missing when no entry was added. O_EXCL again, as another archive may have taken
  // the freed name meanwhile; that fails here instead of overwriting it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(wrap(sysError(errno, "open " + path), "failed to create archive"));
    auto empty = archive_detail::kEmptyZip;
    bool ok = ::write(fd, empty.data(), empty.size()) == static_cast<ssize_t>(empty.size());
    ::close(fd);
    if (!ok) {
      deleteArchiveFile(path);
      return fail(Error("failed to create archive: short write"));
    }
  }
  return path;
}

// A taken key keeps its old entry, and the new file stays on disk for the caller to handle. Two
// NewKey calls at the same clock reading give such a duplicate.
Status ArchiveService::AddArchiveToCache(const std::string& path, const std::string& key) {
  std::unique_lock lock(mu_);
  if (cache_.contains(key)) return fail(errorf("archive with key {} already exists", key));
  cache_[key] = ArchiveCacheEntry{path, now() + kArchiveLifetime};
  return {};
}

// Live keys need just the shared lock. It cannot be upgraded, so an expired entry is looked up
// afresh under the exclusive lock, since another thread may have removed it in between.
std::optional<std::string> ArchiveService::GetArchiveFromCache(const std::string& key) {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    if (!(now() > it->second.Expires)) return it->second.FilePath;
  }
  std::unique_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (!(now() > it->second.Expires)) return it->second.FilePath;  // re-checked under the write lock
  std::string file = it->second.FilePath;
  cache_.erase(it);
  deleteArchiveFile(file);
  return std::nullopt;
}

void ArchiveService::cleanupExpired() {
  std::unique_lock lock(mu_);
  auto t = now();
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Same limit as in GetArchiveFromCache: an entry expiring at 12:05:00 is still valid at
    // exactly that instant.
    if (it->second.Expires < t) {
      deleteArchiveFile(it->second.FilePath);
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

// The new thread waits for sweepMu_ until this method returns. The first sweep comes after one
// full interval, not at once.
void ArchiveService::StartCleanup(std::chrono::milliseconds interval) {
  std::lock_guard lock(sweepMu_);
  if (sweeper_.joinable() || stopping_) return;
  sweeper_ = std::thread([this, interval] {
    std::unique_lock lk(sweepMu_);
    while (!stopping_) {
      if (sweepCv_.wait_for(lk, interval, [this] { return stopping_; })) break;
      // Released during the sweep so that the destructor can set stopping_ meanwhile, and so that
      // sweepMu_ and mu_ are not held together.
      lk.unlock();
      cleanupExpired();
      lk.lock();
    }
  });
}

}  // namespace quorvel::handlers
