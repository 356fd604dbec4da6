// Unpacking a release archive (tar.gz through libarchive, zip through
// libzip) into a staging folder of the store, which becomes versions/<v>
// only once everything in it was checked.
//
// Nothing in an archive may write outside the staging folder: every name is
// checked as the archive stores it, before any library or path step could
// rewrite it; only plain files and folders are accepted (a link entry, even
// one pointing inside, is refused); and every file is opened beneath the
// staging folder's own descriptor one name at a time, never following a
// link, so even a link that got there some other way is not followed.
#include "internal/install/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/files.h"
#include "core/json.h"
#include "internal/install/detail.h"
#include "internal/platform/ondemand.h"
#include "internal/update/version.h"

namespace quorvel::install {

using detail::join;

namespace {

// A descriptor closed on every way out.
struct Fd {
  // -1 means that nothing is owned. Declaring the move operations rules out copying, so two
  // objects cannot close the same number.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep -1.
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Empty segments are kept so that safeTarget can refuse them: "a//b" gives "a", "", "b", and "a/"
// gives "a", "". An empty path gives no segments at all, which stands for the base folder itself.
std::vector<std::string> splitSegments(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size() && !rel.empty()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    out.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Opens the folder `segments` beneath `base`, one name at a time, never
// through a link, creating missing folders (0755) when asked.
Result<Fd> openFolderBeneath(int base, const std::vector<std::string>& segments, size_t count,
                             bool create) {
  // The walk starts from a duplicate, because each step closes the folder it came from and `base`
  // must stay open for the caller. `count` may be less than the number of segments: callers that
  // want a file's parent pass size() - 1. With a count of 0 the result is the base folder.
  Fd cur(::dup(base));
  if (cur.fd < 0) return fail(sysError(errno, "dup"));
  std::string walked;
  for (size_t i = 0; i < count; ++i) {
    const std::string& seg = segments[i];
    // Kept only for the error texts; the opening itself uses one name relative to `cur`.
    walked = walked.empty() ? seg : walked + "/" + seg;
    // O_NOFOLLOW guards only the last name of a path, which is why the path is not opened in one
    // call: a link in the middle would be followed.
    int fd = ::openat(cur.fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is no failure here, since someone else may have made the folder after the first
      // attempt. The second open uses the same flags, so a link or a file that appeared under this
      // name is still refused.
      if (::mkdirat(cur.fd, seg.c_str(), 0755) < 0 && errno != EEXIST)
        return fail(sysError(errno, "mkdir " + walked));
      fd = ::openat(cur.fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return fail(sysError(errno, "open " + walked));
    // The move assignment closes the parent's descriptor, so a deep path holds no more than two at
    // a time.
    cur = Fd(fd);
  }
  return cur;
}

// Creates the folder `rel` (and its parents) beneath `base`, mode 0755.
Status makeFolder(int base, const std::string& rel) {
  // An empty `rel`, as from an entry named "./", opens no further folder, and the mode is then set
  // on the base folder. A folder that exists already is accepted and gets the mode as well;
  // parents made on the way keep what mkdirat gave them.
  auto segs = splitSegments(rel);
  auto fd = openFolderBeneath(base, segs, segs.size(), true);
  if (!fd) return fail(fd.error());
  // The umask must not narrow the mode.
  if (::fchmod(fd->fd, 0755) < 0) return fail(sysError(errno, "chmod " + rel));
  return {};
}

using Reader = std::function<Result<size_t>(char* buf, size_t size)>;

}  // namespace

// Turns a stored entry name into a relative path, or refuses it with kUnsafe. "./bin/app" becomes
// "bin/app" and "bin/" becomes "bin", while "a/../b" is refused although it would end up inside.
// Both extractors must use the returned path, not the stored name, for creating anything.
Result<std::string> safeTarget(std::string_view name) {
  auto refuse = [&](std::string_view why) { return fail(wrapKind(kUnsafe, quote(name) + std::string(why))); };
  if (name.empty()) return fail(wrapKind(kUnsafe, "пустое имя файла"));
  if (name.find_first_of("\\:") != std::string_view::npos)
    return refuse(" содержит недопустимый разделитель");
  // The system calls take C strings and would stop at the zero byte, opening another name than the
  // one checked here.
  if (name.find('\0') != std::string_view::npos) return refuse(" содержит нулевой байт");
  std::string_view trimmed = name;
  // Just one slash is dropped, the usual mark of a folder entry. "bin//" keeps one and fails below
  // on its empty segment; "/" becomes empty and counts as absolute.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed.starts_with('/')) return refuse(" — абсолютный путь");
  std::string rel;
  for (const auto& seg : splitSegments(trimmed)) {
    if (seg.empty()) return refuse(" содержит пустой сегмент");
    if (seg == "..") return refuse(" выходит за пределы каталога");
    if (seg == ".") continue;
    rel = rel.empty() ? seg : rel + "/" + seg;
  }
  // Only plain names remain, so the target lies inside the folder; the empty
  // path is the folder itself.
  return rel;
}

// --- the budget ---------------------------------------------------------------

class ExtractBudget {
 public:
  // One budget serves a whole archive: entries and bytes add up over the calls and are never given
  // back.
  ExtractBudget(int64_t maxEntries, int64_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  // Folders count as well as files. With a limit of 2 the third call fails.
  Status addEntry() {
    if (++entries_ > maxEntries_)
      return fail(wrapKind(kTooLarge, "элементов больше " + std::to_string(maxEntries_)));
    return {};
  }

  // Writes one regular file beneath `base` within the byte limit.
  Status write(int base, const std::string& rel, const Reader& read, unsigned mode) {
    // The count stays above the limit once it was passed, so a later call fails here before it
    // creates a file.
    if (bytes_ > maxBytes_) return fail(Error(kTooLarge));
    // One byte more than is left, so that an overflow is seen without
    // reading the rest of the entry.
    int64_t limit = maxBytes_ - bytes_ + 1;
    // Handed over by reference, so that chunks written before a failure still count against the
    // limit.
    int64_t written = 0;
    Status st = writeEntry(base, rel, read, mode, limit, written);
    bytes_ += written;
    // Checked before `st`, so passing the limit outranks the result of the write. With a limit of
    // 100 and 60 bytes used, at most 41 are written: an entry of 40 fits exactly, a longer one
    // brings the count to 101, and its cut file is removed.
    if (bytes_ > maxBytes_) {
      removeBeneath(base, rel);
      return fail(wrapKind(kTooLarge, "распаковано больше " + std::to_string(maxBytes_) + " байт"));
    }
    return st;
  }

 private:
  // Needs a path with at least one segment, or size() - 1 would wrap around. That holds because
  // writeEntry writes no bytes for an empty path, so the limit cannot be passed by one.
  static void removeBeneath(int base, const std::string& rel) {
    auto segs = splitSegments(rel);
    auto dir = openFolderBeneath(base, segs, segs.size() - 1, false);
    if (dir) (void)::unlinkat(dir->fd, segs.back().c_str(), 0);
  }

  // Copies from `read` until it returns 0 or `limit` bytes are written; reaching the limit is not
  // an error here, write() judges it. Missing parent folders are created, since an archive need
  // not list them before their files. A failure may leave a partial file, which goes away with the
  // staging folder.
  static Status writeEntry(int base, const std::string& rel, const Reader& read, unsigned mode,
                           int64_t limit, int64_t& written) {
    auto segs = splitSegments(rel);
    // Only the base folder itself has no segments, as for a file entry named ".".
    if (segs.empty()) return fail(sysError(EISDIR, "open ."));
    auto dir = openFolderBeneath(base, segs, segs.size() - 1, true);
    if (!dir) return fail(dir.error());
    // Set-user-ID, set-group-ID and sticky bits are dropped: 04755 becomes 0755. An entry without
    // permission bits gets 0644.
    const unsigned perm = (mode & 0777) ? (mode & 0777) : 0644;
    // A name that occurs twice in the archive truncates the earlier file; the bytes of both count.
    // O_NOFOLLOW covers the last name, as the folder walk covers the ones before it.
    Fd out(::openat(dir->fd, segs.back().c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
    if (out.fd < 0) return fail(sysError(errno, "open " + rel));
    std::vector<char> buf(1 << 16);
    while (written < limit) {
      size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - written));
      auto n = read(buf.data(), want);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      // write() may take less than it was given, so the rest is offered again from `off`.
      for (size_t off = 0; off < *n;) {
        ssize_t w = ::write(out.fd, buf.data() + off, *n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(sysError(errno, "write " + rel));
        off += static_cast<size_t>(w);
      }
      written += static_cast<int64_t>(*n);
    }
    // The mode given to openat is narrowed by the umask and ignored for a file that exists
    // already, so it is set again here.
    if (::fchmod(out.fd, perm) < 0) return fail(sysError(errno, "chmod " + rel));
    if (::fsync(out.fd) < 0) return fail(sysError(errno, "sync " + rel));
    // Ownership is given up before closing, so the destructor does not close the number a second
    // time and the result of close can be reported.
    int fd = std::exchange(out.fd, -1);
    if (::close(fd) < 0) return fail(sysError(errno, "close " + rel));
    return {};
  }

  int64_t entries_ = 0;
  int64_t bytes_ = 0;
  int64_t maxEntries_;
  int64_t maxBytes_;
};

// --- tar.gz ----------------------------------------------------------------------

namespace {

Error archiveError(archive* a) {
  const char* msg = archive_error_string(a);
  Error e(msg ? msg : "unknown archive error");
  // libarchive uses negative numbers for failures without a system errno; those are not attached.
  if (int no = archive_errno(a); no > 0) e.withErrno(no);
  return e;
}

Status extractTarGz(const std::string& path, int base, ExtractBudget& budget) {
  // Declared before the reader, so it is destroyed after it: the reader never outlives the
  // descriptor it reads from.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return fail(wrap(sysError(errno, "open " + path), "открытие tar.gz"));
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  // A null reader is explained by the text from platform::archiveLibrary(), with a general one in
  // its place when that is empty.
  if (!a) {
    std::string why = platform::archiveLibrary().error();
    return fail(wrap(Error(why.empty() ? "libarchive cannot start a reader" : why), "чтение tar.gz"));
  }
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), file.fd, 1 << 16) != ARCHIVE_OK)
    return fail(wrap(archiveError(a.get()), "чтение tar.gz"));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    // A warning still delivers a usable entry, so reading goes on; any other result ends the
    // extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(wrap(archiveError(a.get()), "чтение tar.gz"));
    // The name as the archive stores it (extended names already merged).
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the stored bytes are used then.
    // With neither, the name is empty and safeTarget refuses it.
    if (!raw) raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto rel = safeTarget(name);
    if (!rel) return fail(rel.error());
    // Counted before anything is created, so an archive of countless empty folders stops at the
    // limit too.
    if (auto st = budget.addEntry(); !st) return st;
    // libarchive reports a hard link with the type of the file it names.
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return fail(wrapKind(kUnsafe, "элемент " + quote(name) + " не является каталогом или обычным файлом"));
    if (type == AE_IFDIR) {
      if (auto st = makeFolder(base, *rel); !st)
        return fail(wrapf(st.error(), "каталог {}: {}", quote(name), st.error().message()));
      continue;
    }
    Reader read = [&](char* buf, size_t size) -> Result<size_t> {
      la_ssize_t n = archive_read_data(a.get(), buf, size);
      if (n < 0) return fail(archiveError(a.get()));
      return static_cast<size_t>(n);
    };
    if (auto st = budget.write(base, *rel, read, archive_entry_perm(entry)); !st) {
      // The limit concerns the archive as a whole, so this failure goes up without the file's name
      // around it.
      if (st.error().is(kTooLarge)) return st;
      return fail(wrapf(st.error(), "файл {}: {}", quote(name), st.error().message()));
    }
  }
}

// --- zip -------------------------------------------------------------------------

constexpr unsigned kModeDir = 1u << 0;
constexpr unsigned kModeIrregular = 1u << 1;

// A `perm` of 0 means that none is known; writeEntry then uses 0644. Folders do not use `perm`, as
// makeFolder sets 0755.
struct ZipMode {
  unsigned flags = 0;
  unsigned perm = 0;
};

// The entry's type and permission bits, read the way zip writers store them:
// Unix modes in the high half of the external attributes, DOS attributes in
// the low byte.
ZipMode zipMode(zip_uint8_t opsys, zip_uint32_t attr, std::string_view name) {
  ZipMode m;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    // For example, 0x81A40000 gives 0100644, a plain file with 0644, and 0x41ED0000 gives 040755,
    // a folder.
    const unsigned unixMode = attr >> 16;
    m.perm = unixMode & 0777;
    switch (unixMode & S_IFMT) {
      case S_IFDIR: m.flags |= kModeDir; break;
      case S_IFLNK:
      case S_IFBLK:
      case S_IFCHR:
      case S_IFIFO:
      case S_IFSOCK: m.flags |= kModeIrregular; break;
      // Plain files land here, and so do entries whose writer stored no type bits; both are
      // unpacked as files.
      default: break;
    }
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    // 0x10 is the DOS folder attribute and 0x01 the read-only one: a read-only file gets 0666
    // without the write bits, 0444.
    if (attr & 0x10) {
      m.flags |= kModeDir;
      m.perm = 0777;
    } else {
      m.perm = 0666;
    }
    if (attr & 0x01) m.perm &= ~0222u;
  }
  // Holds for any system, including those not handled above, whose attributes are not read.
  if (name.ends_with('/')) m.flags |= kModeDir;
  return m;
}

// For zip_open and zip_fclose, which report a bare code instead of leaving the failure in an
// archive handle.
Error zipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error e(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return e;
}

Status extractZip(const std::string& path, int base, ExtractBudget& budget) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip compare the archive's own records with each other and refuse to
  // open it when they disagree.
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!raw) return fail(wrap(zipError(code), "чтение zip"));
  // zip_discard closes without writing anything back, which suits an archive that is only read.
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(raw, zip_discard);
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw bytes of the name: no library has turned a "\" into "/" yet.
    const char* rawName = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!rawName) return fail(wrap(Error(zip_strerror(z.get())), "чтение zip"));
    const std::string name = rawName;
    auto rel = safeTarget(name);
    if (!rel) return fail(rel.error());
    if (auto st = budget.addEntry(); !st) return st;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr) < 0)
      return fail(wrap(Error(zip_strerror(z.get())), "чтение zip"));
    const ZipMode mode = zipMode(opsys, attr, name);
    if (mode.flags & kModeDir) {
      if (auto st = makeFolder(base, *rel); !st)
        return fail(wrapf(st.error(), "каталог {}: {}", quote(name), st.error().message()));
      continue;
    }
    if (mode.flags & kModeIrregular)
      return fail(wrapKind(kUnsafe, "элемент " + quote(name) + " не является обычным файлом"));
    // Puts the entry's name before the message; shared by the failures of opening, writing and
    // closing it.
    auto fileFailure = [&](const Error& e) {
      return fail(wrapf(e, "файл {}: {}", quote(name), e.message()));
    };
    zip_file_t* f = zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!f) return fileFailure(Error(zip_strerror(z.get())));
    Reader read = [&](char* buf, size_t size) -> Result<size_t> {
      zip_int64_t n = zip_fread(f, buf, size);
      if (n < 0) return fail(Error(zip_file_strerror(f)));
      return static_cast<size_t>(n);
    };
    // The result is kept instead of returned at once, so that zip_fclose below runs on success and
    // on failure alike.
    Status st = budget.write(base, *rel, read, mode.perm);
    // Closing reports a checksum that did not match what was read.
    int closed = zip_fclose(f);
    if (!st) {
      if (st.error().is(kTooLarge)) return st;
      return fileFailure(st.error());
    }
    // The file is complete on disk by now, but its content is not to be relied on; the failure
    // makes Unpack delete the staging folder.
    if (closed != 0) return fileFailure(zipError(closed));
  }
  return {};
}

}  // namespace

// Chooses the format by the first bytes, not by the file's name, and unpacks into `folder`, which
// must exist. Whatever was unpacked before a failure stays there; removing it is up to the caller.
Status extractArchive(const std::string& archivePath, const std::string& folder,
                      int64_t maxEntries, int64_t maxBytes) {
  Fd file(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return fail(wrap(sysError(errno, "open " + archivePath), "открытие архива"));
  unsigned char magic[4] = {};
  size_t got = 0;
  // read() may return fewer bytes than asked. A file shorter than four bytes ends the loop early,
  // and `got` keeps the zeros left in `magic` from being taken for content.
  while (got < sizeof magic) {
    ssize_t n = ::read(file.fd, magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap(sysError(errno, "read " + archivePath), "чтение архива"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  int fd = std::exchange(file.fd, -1);
  if (::close(fd) < 0) return fail(wrap(sysError(errno, "close " + archivePath), "чтение архива"));

  // Everything is created relative to this descriptor, so replacing `folder` by a link later does
  // not redirect the writes.
  Fd base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (base.fd < 0) return fail(sysError(errno, "open " + folder));
  ExtractBudget budget(maxEntries, maxBytes);
  if (got >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) return extractTarGz(archivePath, base.fd, budget);
  // This is the signature of a local file header, so a zip has to begin with an entry. An empty
  // zip starts with another record and is reported as an unknown format.
  if (got == 4 && magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04)
    return extractZip(archivePath, base.fd, budget);
  return fail(Error(kUnknownFormat));
}

// The text must equal `v` exactly apart from white space at its ends: "1.2.0" and a line feed
// match 1.2.0, "v1.2.0" does not. Only a missing file means the old format; other read failures
// keep their own error.
Status checkArchiveVersion(const std::string& folder, const std::string& v) {
  auto text = readFile(join(folder, kVersionFile));
  if (!text) {
    if (text.error().sysErrno() == ENOENT) return fail(Error(kOldFormat));
    return fail(wrapf(text.error(), "файл {} в архиве: {}", kVersionFile, text.error().message()));
  }
  const std::string_view s = detail::trimSpace(*text);
  if (s != v)
    return fail(wrapKind(kVersionMismatch, "в архиве " + quote(s) + ", устанавливается " + quote(v)));
  return {};
}

// Compares the paths as text after making them absolute: links are not resolved and the files need
// not exist. For /s/versions, /s/versions/a.zip is inside, while /s/a.zip and the folder itself
// are not. A failure counts as outside, so the caller then deletes nothing.
bool withinDir(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path f = fs::absolute(folder, ec).lexically_normal();
  if (ec) return false;
  fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  const std::string rel = p.lexically_relative(f).string();
  // The slash matters: a file named "..a" inside the folder is not mistaken for a step out of it.
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
}

// Builds the version in a staging folder, checks it there, and renames it to its final name, so
// versions/<v> does not appear with unchecked content. The checksum is only recorded here, not
// compared with the archive.
Status Service::Unpack(const std::string& archivePath, const std::string& v,
                       const std::string& sourceURL, const std::string& archiveSHA256) {
  // Must come before versionDir(v), since the text becomes part of a path.
  if (!update::ValidVersion(v)) return fail(invalidVersion(v));
  if (auto st = EnsureStore(); !st) return st;
  auto guard = lockStore();
  if (!guard) return fail(guard.error());
  const std::string target = versionDir(v);
  struct stat st {};
  // Looks at the name without following it, so even a dangling link there counts as installed.
  // Only ENOENT lets the work go on.
  if (int e = detail::examine(target, st, false); e == 0) {
    return fail(wrapKind(kAlreadyInstalled, v));
  } else if (e != ENOENT) {
    Error err = sysError(e, "lstat " + target);
    return fail(wrapf(err, "проверка версии {}: {}", v, err.message()));
  }
  auto made = detail::makeStaging(versionsDir());
  if (!made)
    return fail(wrapf(made.error(), "временный каталог для распаковки: {}", made.error().message()));
  const std::string staging = *made;
  // For failures between creating the staging folder and the rename. After the rename the content
  // is at `target`, and that is what has to be removed.
  auto failed = [&](const Error& err) {
    (void)removeAll(staging);
    return fail(err);
  };
  if (auto x = extractArchive(archivePath, staging, opts_.maxEntries, opts_.maxBytes); !x)
    return failed(x.error());
  if (auto units = payloadFiles(staging); !units) return failed(units.error());
  if (auto x = forceExecutable(staging); !x) return failed(x.error());
  // Reads the unpacked VERSION file, so it can only run after the extraction, and must run before
  // the content takes the name `v`.
  if (auto x = checkArchiveVersion(staging, v); !x) return failed(x.error());
  (void)syncDir(staging);
  if (auto x = renameNoReplace(staging, target); !x)
    return failed(wrapf(x.error(), "установка версии {}: {}", v, x.error().message()));
  VersionRecord rec{v, std::chrono::system_clock::now(), sourceURL, archiveSHA256,
                    std::string(kPlatform)};
  // Without its record the version must not stay: it would block the next attempt with
  // kAlreadyInstalled.
  if (auto x = writeVersionJSON(target, rec); !x) {
    (void)removeAll(target);
    return fail(x.error());
  }
  (void)syncDir(versionsDir());
  // Only an archive lying in the store is deleted, and only after success; one the user keeps
  // elsewhere is left alone. Failing to delete it does not undo the installation.
  if (withinDir(versionsDir(), archivePath)) (void)::unlink(archivePath.c_str());
  return {};
}

}  // namespace quorvel::install
