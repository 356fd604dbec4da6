#include "internal/versions/sync/folderstore.h"

#include <fcntl.h>
#include <git2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>

#include "core/files.h"
#include "core/json.h"
#include "internal/versions/errors.h"

namespace fs = std::filesystem;

namespace quorvel::versions {

// Paths that do not start with "~" come back unchanged, the empty one included. With HOME=/home/u,
// "~/Books" becomes "/home/u" + "/Books", and "~" alone becomes "/home/u".
Result<std::string> expandHomeFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '~') return folder;
  if (folder.size() > 1 && folder[1] != '/')
    return fail(Error(kNotReadableStore)
                    .rewrap(std::string(kNotReadableStore.text) + ": " + quote(folder) +
                            "; write another user's folder as a full path"));
  const char* home = std::getenv("HOME");
  // A relative HOME is refused too, since the result would otherwise depend on the working folder.
  if (!home || home[0] != '/')
    return fail(Error(kNotReadableStore)
                    .rewrap(std::string(kNotReadableStore.text) + ": " + quote(folder) +
                            "; the home folder is not known, write the full path"));
  return std::string(home) + folder.substr(1);
}

namespace {

Error notReadable(const std::string& folder) { return Error(kNotReadableStore).rewrap(std::string(kNotReadableStore.text) + ": " + quote(folder)); }

Error notReadablef(const std::string& folder, const std::string& tail) {
  return Error(kNotReadableStore).rewrap(std::string(kNotReadableStore.text) + ": " + quote(folder) + tail);
}

// lstat does not follow links, so a link whose target is gone still counts as existing; isDir
// follows them and says no for the same link.
bool existsAny(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Dots are removed from the text alone, without asking the disk: "/a/b/../c" becomes "/a/c" even
// if b is a link. The path need not exist.
Result<std::string> absolute(const std::string& given) {
  auto p = expandHomeFolder(given);
  if (!p) return fail(p.error());
  std::error_code ec;
  auto a = fs::absolute(*p, ec);
  if (ec) return fail(sysError(ec.value(), "absolute path of " + *p));
  return a.lexically_normal().string();
}

// Nothing, or nothing but entries named exactly ".git".
bool onlyRepository(const std::string& dir) {
  // A folder that cannot be listed counts as holding something else, which keeps
  // sweepStaleTemporaryFolders from deleting it.
  auto names = sortedDirNames(dir);
  if (!names) return false;
  for (const auto& n : *names)
    if (n != ".git") return false;
  return true;
}

// Stops at one character, so the root "/" stays "/".
std::string trimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> attachedStoragePath(const std::string& folder) {
  auto abs = absolute(folder);
  if (!abs) return fail(notReadable(folder));
  std::error_code ec;
  std::string r = fs::canonical(*abs, ec).string();
  // canonical fails for a path that does not exist; the plain absolute path then goes on to the
  // isDir check, which gives the usual refusal.
  if (ec) r = *abs;
  r = trimSlash(r);
  if (!isDir(r)) return fail(notReadable(folder));
  // A `.git` that is a file is not followed here, unlike in openAttached; such a folder passes
  // only if it has an `objects` entry itself.
  if (isDir(r + "/.git")) return r + "/.git";
  if (existsAny(r + "/objects")) return r;
  return fail(notReadable(folder));
}

bool isShallowClone(const std::string& folder) {
  // Git keeps a file named `shallow` in the store when history was cut off; both a bare store and
  // one under `.git` are looked at.
  for (const char* p : {"/shallow", "/.git/shallow"}) {
    struct stat st {};
    if (::stat((folder + p).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

Result<std::shared_ptr<GitRepo>> openAttached(const std::string& folder) {
  auto abs = absolute(folder);
  if (!abs) return fail(abs.error());
  std::string a = trimSlash(*abs);
  if (!isDir(a)) return fail(notReadable(folder));
  if (isShallowClone(a))
    return fail(Error(kIncompleteHistory)
                    .rewrap(std::string(kIncompleteHistory.text) + ": " + quote(folder) + "; fetch it completely first"));
  gitInit();
  git_repository* h = nullptr;
  if (existsAny(a + "/.git")) {
    // NO_SEARCH keeps the library from walking up to a repository in a parent folder when this one
    // does not open.
    if (git_repository_open_ext(&h, a.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
      return fail(notReadable(folder));
  } else if (existsAny(a + "/objects")) {
    if (git_repository_open_ext(&h, a.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr) != 0)
      return fail(notReadable(folder));
  } else {
    return fail(notReadable(folder));
  }
  // Later handles open the store folder itself, wherever a `.git` file
  // pointed.
  std::string gitDir = trimSlash(git_repository_path(h));
  // The handle goes to the GitRepo here, so it is not freed in this function.
  return GitRepo::adopt(gitDir, h);
}

Status writeServerMarker(const std::string& storePath) {
  std::string p = storePath + "/" + kServerMarkerName;
  // An existing marker is emptied and written anew, so calling this twice leaves one whole marker.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError(errno, "create " + p));
  const char* data = kServerMarkerContent.data();
  size_t left = kServerMarkerContent.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is repeated, and a return of zero ends as a failure rather than looping for
    // ever.
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the cause is saved first.
      int e = errno;
      ::close(fd);
      return fail(sysError(e, "write " + p));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems, network ones among them, report a failed write only at close.
  if (::close(fd) != 0) return fail(sysError(errno, "close " + p));
  return {};
}

bool hasServerMarker(const std::string& storePath) { return existsAny(storePath + "/" + kServerMarkerName); }

Result<std::string> statExistingDir(const std::string& folder) {
  auto abs = absolute(folder);
  if (!abs || !isDir(*abs)) return fail(notReadable(folder));
  return trimSlash(*abs);
}

Result<bool> dirHasOnlyJunk(const std::string& absFolder, const std::string& folderAsWritten) {
  auto names = sortedDirNames(absFolder);
  if (!names) return fail(notReadablef(folderAsWritten, " cannot be read: " + names.error().message()));
  for (const auto& n : *names) {
    if (n == ".DS_Store" || n == "Thumbs.db" || n == "desktop.ini") continue;
    // The prefix counts as junk only on a real folder: a file or a link with such a name makes the
    // folder non-empty. Another creation's temporary folder therefore does not block this one.
    if (n.rfind(".quorvel-init-", 0) == 0) {
      struct stat st {};
      if (::lstat((absFolder + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    return false;
  }
  return true;
}

Result<bool> folderEmptiness(const std::string& folder) {
  auto abs = statExistingDir(folder);
  if (!abs) return fail(abs.error());
  return dirHasOnlyJunk(*abs, folder);
}

void sweepStaleTemporaryFolders(const std::string& absFolder) {
  auto names = sortedDirNames(absFolder);
  if (!names) return;
  auto now = std::chrono::system_clock::now();
  for (const auto& n : *names) {
    if (n.rfind(".quorvel-init-", 0) != 0) continue;
    std::string p = absFolder + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A younger folder may belong to a creation still running. A time in the future gives a
    // negative age and is kept as well.
    if (now - mtime < std::chrono::seconds(300)) continue;
    if (!onlyRepository(p)) continue;
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

// The order matters: an existing store is accepted before the emptiness test, which its `.git`
// would fail, and the sweep runs only once the folder is known to hold nothing but junk.
Status ensureEmptyServerFolder(const std::string& folder) {
  auto d = statExistingDir(folder);
  if (!d) return fail(d.error());
  if (attachedStoragePath(*d)) return {};
  auto empty = dirHasOnlyJunk(*d, folder);
  if (!empty) return fail(empty.error());
  if (!*empty) return fail(notReadable(folder));
  sweepStaleTemporaryFolders(*d);
  auto suffix = randomHex(8);
  // The temporary folder lies inside the target folder so that the final rename normally stays on
  // one file system. Without random bytes the process id serves as the name; mkdir fails if the
  // name is taken, so two creations never share one.
  std::string tmp = *d + "/.quorvel-init-" + (suffix ? *suffix : std::to_string(::getpid()));
  if (::mkdir(tmp.c_str(), 0755) != 0)
    return fail(notReadablef(folder, std::string(" cannot be prepared: ") + std::strerror(errno)));
  // Runs on each return below. After a successful rename it removes just the emptied temporary
  // folder, since the store has already moved out.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } cleanup{tmp};
  std::string store = tmp + "/.git";
  gitInit();
  git_repository_init_options opts;
  git_repository_init_options_init(&opts, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_NO_REINIT;
  opts.initial_head = "refs/heads/main";
  git_repository* h = nullptr;
  if (git_repository_init_ext(&h, store.c_str(), &opts) != 0) return fail(notReadable(folder));
  git_repository_free(h);
  // The marker is written before the rename, so the store never appears under its final name
  // without it.
  if (auto st = writeServerMarker(store); !st)
    return fail(notReadablef(folder, " could not be initialised: " + st.error().message()));
  std::string target = *d + "/.git";
  int rc = ::renameat2(AT_FDCWD, store.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  // These errors mean that the kernel or file system does not support the no-replace flag. Plain
  // rename still refuses a target folder that has entries, so a store already there is not
  // overwritten.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(store.c_str(), target.c_str());
  if (rc != 0) {
    // Another creation may have won the race: its store counts.
    if (attachedStoragePath(*d)) return {};
    return fail(notReadable(folder));
  }
  return {};
}

// Never fails: each step that cannot be done falls back to the best path so far, so a folder that
// does not exist yet can still be compared by its text.
std::string resolveForOverlap(const std::string& given) {
  auto expanded = expandHomeFolder(given);
  const std::string path = expanded ? *expanded : given;
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return trimSlash(fs::path(path).lexically_normal().string());
  std::string a = trimSlash(abs.lexically_normal().string());
  auto canon = fs::canonical(a, ec);
  if (ec) return a;
  return trimSlash(canon.string());
}

// Compares whole path parts, not characters: for parent "/a/b", child "/a/b/c" gives "c" (inside),
// "/a/b" gives "." (counts as inside), and "/a/bc" gives "../bc" (outside).
bool containsPath(const std::string& parent, const std::string& child) {
  fs::path rel = fs::path(child).lexically_relative(parent);
  if (rel.empty()) return false;
  std::string r = rel.string();
  if (r == ".") return true;
  if (r == ".." || r.rfind("../", 0) == 0) return false;
  return true;
}

Status refuseLibraryOverlap(const std::string& libraryRoot, const std::string& folder) {
  std::string a = resolveForOverlap(libraryRoot), b = resolveForOverlap(folder);
  // Tested both ways, as either folder may lie within the other.
  if (containsPath(a, b) || containsPath(b, a))
    return fail(Error(kFolderOverlap).rewrap(std::string(kFolderOverlap.text) + ": " + quote(folder)));
  return {};
}

bool sameFolder(const std::string& a, const std::string& b) {
  auto one = [](const std::string& given) -> std::optional<std::string> {
    auto p = expandHomeFolder(given);
    if (!p) return std::nullopt;
    std::error_code ec;
    auto abs = fs::absolute(*p, ec);
    if (ec) return std::nullopt;
    auto canon = fs::canonical(abs, ec);
    return trimSlash((ec ? abs : canon).lexically_normal().string());
  };
  auto x = one(a), y = one(b);
  // A path that cannot be expanded or made absolute equals nothing, not even itself.
  return x && y && *x == *y;
}

Result<std::string> localEndpointPath(const std::string& endpoint) {
  if (endpoint.empty()) return fail(Error(kRepositoryNotFound));
  auto abs = absolute(endpoint);
  if (!abs) return fail(abs.error());
  return trimSlash(*abs);
}

Result<std::string> folderRemoteURL(const std::string& folder) {
  auto path = localEndpointPath(folder);
  if (!path) return fail(path.error());
  // A missing folder and one without a store end in the same error.
  auto store = attachedStoragePath(*path);
  if (!store) return fail(Error(kRepositoryNotFound));
  // The git library decodes percent escapes of file:// addresses: every
  // byte outside the plain set is escaped, "%" included.
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : *store) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(hex[c >> 4]);
      url.push_back(hex[c & 15]);
    }
  }
  return url;
}

}  // namespace quorvel::versions
