// Library path rules: the one check every library-relative path passes
// before anything touches the disk, and its resolution to an
// operating-system path under the library root. No state, no locks.
//
// A library-relative path is UTF-8 text with `/` separators; "." names the
// root. An accepted path is used exactly as it came in (no cleaning).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "internal/library/errors.h"

namespace quorvel::library {

// An open file descriptor that closes itself. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void close();

 private:
  int fd_ = -1;
};

// Checks a whole library-relative path against the rules (no disk access,
// internal names not refused). The path unchanged, or nullopt when refused.
std::optional<std::string> SanitizeRelative(std::string_view path);

// True when one path segment is allowed (not empty/"."/"..", no ':', no
// trailing dot or space, not .git or git~*, no device-name stem).
bool ValidSegment(std::string_view segment);

// Why a name (one path segment) is refused, so that the writer can be told
// what to change; `none` for a name the rules take.
enum class NameFault {
  none,
  empty,               // "", "." or ".."
  character,           // ':', '\\', '/', NUL or another control character
  trailingDotOrSpace,  // ends with '.' or ' '
  reserved,            // a device name (con, nul, com1…), .git, git~…
  internal,            // a name of the application's own files (IsReserved)
};
NameFault SegmentFault(std::string_view segment);

// True for the application's internal names: ".quorvel.lock" and anything
// beginning ".quorvel-" (exact letter case). The resolvers refuse them.
bool IsReserved(std::string_view segment);

// The companion directory's name of a file or folder: a dot in front.
std::string DerivedHiddenName(std::string_view name);

// Lexical cleaning of a "/"-separated path, as Go's path.Clean: repeated
// slashes and "." elements dropped, ".." folded into the element before it
// (dropped at the root of a rooted path, kept at the front of a relative
// one); "" and a path that cleans away give ".". No disk access.
std::string CleanPath(std::string_view path);

// The operating-system path of a library path under `root`. "." gives `root`
// exactly as passed; otherwise the path is built on the root with its links
// resolved. Refuses (kPathRefused) rule violations, internal names, any
// existing symbolic link on the way and results outside the root; missing
// tails are allowed. Other inspection failures are returned unchanged.
Result<std::string> ResolveLibraryPath(const std::string& root, std::string_view path);

// ResolveLibraryPath for changes: the root itself ("." or empty) is refused.
Result<std::string> ResolveMutationPath(const std::string& root, std::string_view path);

// Opens a regular file of the library read-only. Every folder on the way is
// opened without following links and the file opened is checked to be the
// one inspected, so a swap between check and open cannot leave the root.
// A regular file renamed over the entry in between (a save) is inspected
// and opened again, up to five times. "Does not exist" and other inspection
// failures come back unchanged; anything but a regular file is refused.
Result<File> OpenRead(const std::string& root, std::string_view path);

namespace detail {
// ValidSegment's body.
bool validSegment(std::string_view segment);
// True for a device name stem ("con", "prn", "aux", "nul", "com1".."com9",
// "lpt1".."lpt9"); `stem` is lower case.
bool isWindowsReserved(std::string_view stem);
// True when `candidate` lies inside `base` (or is `base`), compared
// lexically after cleaning both.
bool insideRoot(const std::string& base, const std::string& candidate);
}  // namespace detail

}  // namespace quorvel::library
