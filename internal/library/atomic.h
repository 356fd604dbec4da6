// Atomic replacement of library files and moves inside the library. These
// take operating-system paths that the caller has already resolved and
// locked; they check nothing about the library and take no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <string_view>

#include "core/error.h"

namespace quorvel::library {

// Replaces `target` with `content`: a ".quorvel-tmp-<number>" file in the
// same folder (which must exist) gets the content and the old file's
// permission bits (0644 for a new file), is flushed, renamed over the target
// (renameWithRetry) and the folder flushed. Readers and crashes see the old
// or the new content; on failure the target is untouched and the temporary
// file removed.
Status WriteAtomic(const std::string& target, std::string_view content);

// Renames `temp` over `target`, replacing it; up to 5 attempts with pauses
// of 20, 40, 60, 80 and 100 ms. Gives the last failure.
Status renameWithRetry(const std::string& temp, const std::string& target);

// The platform's rename as the library expects it: replaces an existing
// target file, never a folder, and a folder never replaces anything.
Status renameInLibrary(const std::string& source, const std::string& target);

// Called between the steps of a move that copies (see copyThenRemove).
using MoveStep = std::function<void(std::string_view step)>;

// Moves a file or folder: one renameInLibrary, else (when the rename failed
// only because the target is on another file system) copyThenRemove.
Status moveFile(const std::string& source, const std::string& target, const MoveStep& step = {});

// The sibling of `target` that a copying move fills before it is renamed
// into place: ".quorvel-tmp-move-" and the target's name.
std::string moveCopyPath(const std::string& target);

// A move by copying: the copy goes into moveCopyPath(target), which is
// renamed into place only once it is complete; then the source is removed.
// A source that cannot be removed at all (its folder may not be written)
// takes the copy away again: the move is undone. Only when a folder's
// removal stops halfway do both exist, the target being the whole copy and
// the source a part. A failed copy leaves the source intact and the partial
// copy is removed. `step` is told "move-copied"
// (copy complete, not yet in place) and "move-copy-placed" (in place, the
// source not yet removed).
Status copyThenRemove(const std::string& source, const std::string& target, const MoveStep& step = {});

// Streams `source` into `target` (created or truncated, mode 0666 less the
// umask). No temporary file, no flush.
Status copyFileFallback(const std::string& source, const std::string& target);

// Copies a folder tree in name order, folders first (made 0700 while they
// are filled, then given the source folder's permission bits; existing
// folders accepted), files read whole and written with WriteAtomic, symbolic
// links recreated as links (never followed). The first failure stops the
// walk; what was copied stays. A source entry that cannot be read fails with
// kCopyUnreadable (no permission) or kCopySpecial (a pipe, socket or
// device) and, when `stoppedAt` is given, its path there.
Status copyDir(const std::string& source, const std::string& target, std::string* stoppedAt = nullptr);

// Copies one file: read whole, written with WriteAtomic. The target's
// folder must exist. Failures of the source as copyDir says.
Status copyFile(const std::string& source, const std::string& target, std::string* stoppedAt = nullptr);

// A file or folder copied as one step: the copy is made under
// ".quorvel-tmp-copy-" and the target's name beside the target, and renamed
// into place (never replacing anything) once whole. On any failure that
// partial copy is removed, so nothing of a failed copy is left. Failures as
// copyDir says.
Status copyWhole(const std::string& source, const std::string& target, std::string* stoppedAt = nullptr);

}  // namespace quorvel::library
