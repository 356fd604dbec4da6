// Sibling names and the writer of a received version at a sibling path.
#include "internal/versions/sync/sibling.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "internal/library/paths.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

constexpr int kNumberedCandidates = 100;

// What stands at a library path, looked at without following links.
enum class Spot { Refused, Absent, Present };

// The path rules judge the whole path; the folder holding the last segment
// is resolved through them (no link on the way), and the last segment is
// looked at itself, so that a link there counts as something standing there
// rather than as a refused path.
Result<std::pair<Spot, struct stat>> lookAt(const std::string& root, std::string_view path) {
  struct stat st {};
  if (path.empty() || path == "." || !library::SanitizeRelative(path)) return std::pair{Spot::Refused, st};
  auto slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (library::IsReserved(name)) return std::pair{Spot::Refused, st};
  auto dir = library::ResolveLibraryPath(root, folder);
  if (!dir) {
    if (is(dir.error(), library::kPathRefused)) return std::pair{Spot::Refused, st};
    if (dir.error().sysErrno() == ENOTDIR) return std::pair{Spot::Absent, st};
    return fail(dir.error());
  }
  std::string abs = *dir + "/" + std::string(name);
  if (::lstat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::pair{Spot::Absent, st};
    return fail(sysError(errno, "lstat " + abs));
  }
  return std::pair{Spot::Present, st};
}

// Stem and extension: the extension starts at the last dot unless that dot
// is the name's first or last character.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Text after " (label " up to its ")": a retry number " N" directly behind
// the group goes with it when a "." or the end follows.
size_t retryNumberEnd(std::string_view s, size_t from) {
  if (from >= s.size() || s[from] != ' ') return from;
  size_t i = from + 1;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == from + 1) return from;
  if (i == s.size() || s[i] == '.') return i;
  return from;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "2026-12-15 17-45-51", as siblingStamp writes it.
bool isStamp(std::string_view s) {
  return s.size() == 19 && digits(s.substr(0, 4)) && s[4] == '-' && digits(s.substr(5, 2)) && s[7] == '-' &&
         digits(s.substr(8, 2)) && s[10] == ' ' && digits(s.substr(11, 2)) && s[13] == '-' &&
         digits(s.substr(14, 2)) && s[16] == '-' && digits(s.substr(17, 2));
}

bool isToken(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string stripOneGroup(std::string_view path, std::string_view label) {
  auto slash = path.rfind('/');
  const size_t nameAt = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string open = " (" + std::string(label) + " ";
  size_t at = path.rfind(open);
  if (at == std::string_view::npos || at <= nameAt) return std::string(path);
  // The group: the stamp, an optional token, ")".
  size_t i = at + open.size();
  if (!isStamp(path.substr(i, 19))) return std::string(path);
  i += 19;
  if (i < path.size() && path[i] == ' ') {
    if (!isToken(path.substr(i + 1, 8))) return std::string(path);
    i += 9;
  }
  if (i >= path.size() || path[i] != ')') return std::string(path);
  size_t end = retryNumberEnd(path, i + 1);
  // What follows is the name's own extension or nothing: the group ends
  // the stem, as the name was built.
  std::string_view rest = path.substr(end);
  if (!rest.empty() && (rest[0] != '.' || rest.size() == 1 || rest.find('.', 1) != std::string_view::npos))
    return std::string(path);
  return std::string(path.substr(0, at)) + std::string(rest);
}

}  // namespace

std::string siblingBase(std::string_view path, std::string_view label) {
  // Names that were given a second group before this rule lose every one.
  std::string out(path);
  for (std::string next = stripOneGroup(out, label); next != out; next = stripOneGroup(out, label)) out = next;
  return out;
}

std::tm localNow() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

std::string siblingStamp(const std::tm& when) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}-{:02d}-{:02d}", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                     when.tm_hour, when.tm_min, when.tm_sec);
}

std::string uniqueSiblingPath(const std::string& root, std::string_view pathIn, std::string_view label,
                              const std::tm& when, const std::set<std::string>& reserved) {
  const std::string base = siblingBase(pathIn, label);
  std::string_view path = base;
  auto slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto [stem, ext] = splitExtension(name);
  std::string front = folder.empty() || folder == "." ? std::string() : std::string(folder) + "/";
  std::string group = fmt::format("{}{} ({} {}", front, stem, label, siblingStamp(when));
  for (int n = 1; n <= kNumberedCandidates; ++n) {
    std::string candidate = n == 1 ? fmt::format("{}){}", group, ext) : fmt::format("{}) {}{}", group, n, ext);
    if (reserved.contains(candidate)) continue;
    auto spot = lookAt(root, candidate);
    // A failure to look says nothing stands there that we know of; the
    // writer meets the same failure and reports it.
    if (!spot || spot->first != Spot::Present) return candidate;
  }
  return fmt::format("{} {}){}", group, randToken(), ext);
}

std::string originalNameFor(std::string_view sibling) {
  const std::string local = " (" + std::string(kSiblingLocal) + " ";
  const std::string server = " (" + std::string(kSiblingFromServer) + " ";
  size_t at = sibling.rfind(local);
  if (at == std::string_view::npos) at = sibling.rfind(server);
  if (at == std::string_view::npos) return std::string(sibling);
  size_t close = sibling.find(')', at);
  if (close == std::string_view::npos) return std::string(sibling.substr(0, at));
  size_t end = retryNumberEnd(sibling, close + 1);
  return std::string(sibling.substr(0, at)) + std::string(sibling.substr(end));
}

Result<bool> pathOccupied(const std::string& root, std::string_view path) {
  auto spot = lookAt(root, path);
  if (!spot) return fail(spot.error());
  if (spot->first != Spot::Present) return false;
  if (!S_ISDIR(spot->second.st_mode)) return true;
  auto dir = library::ResolveLibraryPath(root, path);
  if (!dir) return fail(dir.error());
  DIR* d = ::opendir(dir->c_str());
  if (!d) return fail(sysError(errno, "list " + *dir));
  bool any = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    any = true;
    break;
  }
  int err = errno;
  ::closedir(d);
  if (!any && err != 0) return fail(sysError(err, "list " + *dir));
  return any;
}

Status SyncLayer::applyReceivedTree(const std::string& target, std::string_view pathKind, const TreeMap& files) {
  // The tree came from a server: every name in it must be a plain library
  // path before anything is written, whatever the kind.
  for (const auto& [key, blob] : files)
    if (!safeTreeKey(key)) return fail(unsafeTreeEntry(key));
  if (pathKind == kKindFile) {
    auto location = library::ResolveMutationPath(root_, target);
    if (!location) return fail(location.error());
    auto slash = location->rfind('/');
    if (auto st = ensureDirectory(slash == std::string::npos ? "." : location->substr(0, slash)); !st) return st;
    if (files.empty()) return {};
    if (files.size() > 1) return fail(errorf("a file version holds one entry, not {}", files.size()));
    auto repo = Repository();
    if (!repo) return fail(Error(kNoRepository));
    // A file version's one entry goes to the target whatever its own name.
    return writeRestoredFile(*repo, *location, files.begin()->second);
  }
  Rules only;
  only.Path = target;
  return applyTree(target, kKindDir, files, only);
}

}  // namespace quorvel::versions
