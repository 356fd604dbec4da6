// Small file helpers shared by every module.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "core/error.h"

namespace quorvel {

// Reads a whole file. A missing file fails with kNotExist among its kinds.
Result<std::string> readFile(const std::string& path);

// Reads an open descriptor to its end (a read interrupted by a signal is
// repeated). A failure is sysError(errno, `context`). `sizeHint` only
// reserves room. The descriptor stays open.
Result<std::string> readToEnd(int fd, const std::string& context, size_t sizeHint = 0);

// Replaces `path` atomically: writes a temporary file named `tmpPrefix`
// followed by random characters in the same folder with `mode`, flushes it to
// disk, renames it over the target and flushes the folder. The temporary file
// is removed on every failure, so a crash leaves the old or the new content,
// never a mix.
Status replaceFileAtomic(const std::string& path, std::string_view data, std::string_view tmpPrefix,
                         mode_t mode = 0644);

// The same replacement with its parts chosen by the caller.
struct ReplaceOptions {
  std::string_view tmpPrefix;
  mode_t mode = 0644;
  // Draws the text after tmpPrefix; random hex when unset. A name already
  // taken is never reused: another suffix is drawn.
  std::function<Result<std::string>()> tmpSuffix;
  // Moves the finished temporary file over the target; one ::rename when
  // unset. The temporary file is removed when it fails.
  std::function<Status(const std::string& tmp, const std::string& target)> rename;
};
Status replaceFileAtomic(const std::string& path, std::string_view data, const ReplaceOptions& opts);

// The names in a folder, "." and ".." left out, sorted in byte order.
Result<std::vector<std::string>> sortedDirNames(const std::string& dir);
// The same for a folder open as `dirFd` (which stays open); `label` names
// it in failures.
Result<std::vector<std::string>> sortedDirNamesAt(int dirFd, const std::string& label);

// mkdir -p: creates `path` and its missing parents with `mode` (less the
// umask). A folder already there is fine; anything else standing on the way
// fails with ENOTDIR.
Status mkdirAll(const std::string& path, mode_t mode);

// Flushes a folder's entry table (after a rename or create inside it).
Status syncDir(const std::string& dir);

// Flushes the data of files written just before, all with one full flush,
// as the git command's batch mode does: each file's data is written out and
// waited for, then the last file is flushed whole, whose journal commit and
// disk cache flush carry the others. Rename the files into place and flush
// their folders after it.
Status syncFilesTogether(const std::vector<std::string>& paths);

// Creates a new file in `dir` named `prefix` and random letters, open for
// writing (close on exec) with `mode`; gives its descriptor and sets `name`.
Result<int> createTempIn(const std::string& dir, std::string_view prefix, mode_t mode, std::string& name);

// Random lowercase hex text of 2*bytes characters from the system's
// cryptographic source; fails only when that source does.
Result<std::string> randomHex(size_t bytes);

}  // namespace quorvel
