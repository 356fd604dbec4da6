// Replaying a versioned path's history under another path: every commit of
// the chain is written again with the same tree, author and committer, with
// its trailers naming the new path, and linked to the replayed parents. A
// book that moves (rename.cpp) and a book brought from a server under a path
// of its own both need it, because every version names its path inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/pins.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// The branch that keeps the head a book's branch had when the book moved
// away from it; never deleted, so the old history stays reachable.
inline constexpr std::string_view kMoveBackupPrefix = "refs/heads/quorvel-backup/";

struct ReplayedChain {
  HashRemap remap;  // every commit of the chain: old hash -> replayed hash
  Hash head;
};

// The chain of `head` in replay order: a depth-first pre-order walk (a
// commit, then each parent's unvisited ancestry in recorded order),
// reversed; oldest first for a history without merges.
Result<std::vector<Hash>> commitChain(GitRepo& repo, const Hash& head);
// The message of a version of ours with its path trailer naming `target`
// and no parent-version trailer; any other message byte for byte.
Result<std::string> replayMessage(std::string_view message, std::string_view target);
// Writes the replayed commits; sets no ref.
Result<ReplayedChain> replayChain(GitRepo& repo, const Hash& head, std::string_view sourcePath,
                                  std::string_view targetPath);
// Replays the chain at `sourceRef` (symbolic refs followed) under
// `targetPath` and points `targetRef` at the new head, whatever it named.
Status ReplayHistory(GitRepo& repo, std::string_view sourcePath, std::string_view targetPath,
                     const std::string& sourceRef, const std::string& targetRef);
// Replays the branch of `fromPath` onto `toRef` under `toPath`; none when
// the path has no versions. `toRef` may already name the chain (a case-only
// move, or this move replayed before); any other head there is refused
// with kHistoryInUse.
Result<std::optional<HashRemap>> replayRef(GitRepo& repo, std::string_view fromPath, std::string_view toPath,
                                           const std::string& fromRef, const std::string& toRef);
// Points the move backup branch of `branchRef` at its head; nothing when the
// branch does not exist.
Status writeBackupRef(GitRepo& repo, const std::string& branchRef);

}  // namespace quorvel::versions
