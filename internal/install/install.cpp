/*
 * Keeps the store of version folders readable and holds the path, file and JSON helpers that the
 * other install steps share. A version counts as present because a folder with a valid name
 * exists; its version.json only adds the install time to the listing. Records leave through
 * indentedJSON and writeFileSynced and come back through readVersionJSON. Nothing here takes the
 * install lock, so a listing can meet a folder that another step is changing.
 */
#include "internal/install/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/timefmt.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/install/detail.h"
#include "internal/update/version.h"

namespace quorvel::install {

namespace detail {

// An empty `dir` gives the bare name, so the result stays relative. A slash already at the end of
// `dir` is not doubled: "/a/" and "b" give "/a/b".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string indentedJSON(const OrderedJson& value) {
  std::string text = dumpJSON(value, 2);
  // Outside strings a JSON text never holds these characters, so every one
  // found is inside a string and is escaped the way the format wants.
  std::string out;
  // Each escape turns one byte into six, so the 16 spare bytes hold three escapes (15) and the
  // final newline; more just makes the string grow.
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  out.push_back('\n');
  return out;
}

Result<std::string> makeStaging(const std::string& versionsDir) {
  // The prefix is one that isBookkeeping knows, so List passes over the folder while it is being
  // filled. mkdtemp replaces the six X in place, which is why `tmpl` is the real path afterwards.
  std::string tmpl = join(versionsDir, ".staging-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return fail(sysError(errno, "mkdir " + tmpl));
  return tmpl;
}

// Gives the errno value itself, 0 for success, so callers can tell ENOENT from other failures.
// `st` means something only after 0. Without `follow` a link is described as a link.
int examine(const std::string& path, struct stat& st, bool follow) {
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 ? 0 : errno;
}

Status writeFileSynced(const std::string& path, std::string_view data, unsigned perm) {
  // O_NOFOLLOW makes a link at `path` an error instead of writing through it. An existing file is
  // emptied at once, so a later failure leaves it incomplete.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return fail(sysError(errno, "open " + path));
  size_t off = 0;
  while (off < data.size()) {
    // One write may take fewer bytes than offered; `off` moves by what was taken and the loop
    // offers the rest.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(sysError(e, "write " + path));
    }
    off += static_cast<size_t>(n);
  }
  // The mode given to open is narrowed by the umask and ignored for an existing file, so it is set
  // again here. The fsync covers the file's content and not its name in the folder.
  if (::fchmod(fd, perm) < 0 || ::fsync(fd) < 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError(e, "write " + path));
  }
  if (::close(fd) < 0) return fail(sysError(errno, "close " + path));
  return {};
}

}  // namespace detail

using detail::join;

Options defaultOptions() {
  Options o;
  o.running = buildinfo::Version;
  return o;
}

Service::Service(std::string root, Options options)
    : root_(std::move(root)), opts_(std::move(options)) {}

std::string Service::versionsDir() const { return join(root_, kStoreName); }
std::string Service::versionDir(std::string_view v) const { return join(versionsDir(), v); }
std::string Service::rootPath(std::string_view name) const { return join(root_, name); }

Status Service::step(std::string_view name, const std::string& path) const {
  if (opts_.beforeStep) return opts_.beforeStep(name, path);
  return {};
}

Status Service::EnsureStore() const {
  const std::string dir = versionsDir();
  struct stat st {};
  // Links are followed, so a link to a folder serves as the store.
  int e = detail::examine(dir, st, true);
  if (e == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(errorf("каталог версий {}: это не каталог", dir));
    return {};
  }
  if (e != ENOENT) return fail(wrap(sysError(e, "stat " + dir), "каталог версий"));
  // EEXIST means that someone else made the name after the check above, so the work goes on.
  if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
    return fail(wrap(sysError(errno, "mkdir " + dir), "каталог версий"));
  // The umask must not narrow it.
  if (::chmod(dir.c_str(), 0755) < 0)
    return fail(wrap(sysError(errno, "chmod " + dir), "каталог версий"));
  (void)syncDir(root_);
  return {};
}

std::string Service::RootVersion(const std::string& running) const {
  // The pending record wins whether or not it is confirmed, since the root already holds that
  // version.
  if (auto p = pending()) return p->version;
  return running;
}

bool isBookkeeping(std::string_view name) {
  return name.starts_with(".tmp-") || name.starts_with(".staging-") ||
         name.find(".conflict-") != std::string_view::npos;
}

int64_t directorySize(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  namespace fs = std::filesystem;
  // A folder that cannot be opened at all gives 0, and an error during the walk ends it with the
  // sum so far.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat: a link is neither followed nor counted, and the iterator does
    // not descend into linked folders.
    if (detail::examine(it->path().string(), st, false) == 0 && S_ISREG(st.st_mode))
      total += st.st_size;
  }
  return total;
}

namespace {

// a before b when a is the newer version; equal or incomparable names by
// byte order, the greater first.
bool newerFirst(const Version& a, const Version& b) {
  auto c = update::CompareVersions(a.version, b.version);
  if (c && *c != 0) return *c > 0;
  return a.version > b.version;
}

}  // namespace

Result<std::vector<Version>> Service::List() const {
  std::vector<Version> out;
  const std::string dir = versionsDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // No store yet means no versions, not a failure.
    if (errno == ENOENT) return out;
    return fail(wrap(sysError(errno, "open " + dir), "список версий"));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    names.emplace_back(e->d_name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(wrap(sysError(err, "read " + dir), "список версий"));
  for (const auto& name : names) {
    if (isBookkeeping(name) || !update::ValidVersion(name)) continue;
    struct stat st {};
    const std::string path = join(dir, name);
    // Links are not followed here, so a linked folder is left out of the list.
    if (detail::examine(path, st, false) != 0 || !S_ISDIR(st.st_mode)) continue;
    Version v;
    v.version = name;
    v.sizeBytes = directorySize(path);
    // An unreadable record costs only the date; the version is still listed under its folder name.
    if (auto rec = readVersionJSON(path)) v.installedAt = rec->installedAt;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), newerFirst);
  return out;
}

bool Service::Installed(std::string_view v) const {
  // Checked before `v` becomes part of a path, so a rejected name never reaches the disk.
  if (!update::ValidVersion(v)) return false;
  struct stat st {};
  return detail::examine(versionDir(v), st, true) == 0 && S_ISDIR(st.st_mode);
}

Result<VersionRecord> readVersionJSON(const std::string& dir) {
  auto text = readFile(join(dir, kVersionJSON));
  if (!text) return fail(text.error());
  auto json = parseJSON(*text);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail(Error("version.json: not an object"));
  VersionRecord rec;
  // A missing or null key leaves the field empty, while a value of another type fails the whole
  // read.
  auto str = [&](const char* key, std::string& into) -> Status {
    auto it = json->find(key);
    if (it == json->end() || it->is_null()) return {};
    if (!it->is_string()) return fail(errorf("version.json: {} is not a string", key));
    into = it->get<std::string>();
    return {};
  };
  std::string installed;
  // installedAt goes into a local text first because it still has to be parsed into a time.
  for (auto [key, into] : {std::pair<const char*, std::string*>{"version", &rec.version},
                           {"installedAt", &installed},
                           {"sourceURL", &rec.sourceURL},
                           {"archiveSHA256", &rec.archiveSHA256},
                           {"platform", &rec.platform}}) {
    if (auto st = str(key, *into); !st) return fail(st.error());
  }
  // An absent or empty time is accepted and leaves the default one.
  if (!installed.empty()) {
    auto t = parseTime(installed);
    if (!t) return fail(errorf("version.json: installedAt {} is not a time", quote(installed)));
    rec.installedAt = *t;
  }
  return rec;
}

Status writeVersionJSON(const std::string& dir, const VersionRecord& record) {
  OrderedJson j;
  j["version"] = record.version;
  j["installedAt"] = formatTimeUTC(record.installedAt);
  j["sourceURL"] = record.sourceURL;
  j["archiveSHA256"] = record.archiveSHA256;
  j["platform"] = record.platform;
  if (auto st = detail::writeFileSynced(join(dir, kVersionJSON), detail::indentedJSON(j), 0644);
      !st)
    return fail(wrapf(st.error(), "метаданные версии {}: {}", record.version,
                      st.error().message()));
  return {};
}

}  // namespace quorvel::install
