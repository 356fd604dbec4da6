// Reading the store's history: refs, commits and the head of a versioned
// path's branch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

struct CommitInfo {
  Hash hash;
  Hash tree;
  std::vector<Hash> parents;
  std::string message;
  int64_t time = 0;       // committer time, Unix seconds
  int offsetMinutes = 0;  // committer zone, east of UTC
};

Result<CommitInfo> loadCommit(GitRepo& repo, const Hash& commit);

// The hash a ref names, read without following symbolic refs; none when the
// ref does not exist. A symbolic ref is a failure.
Result<std::optional<Hash>> readRef(GitRepo& repo, const std::string& name);
// Points a ref at `target`, replacing what it named (a plain write, no
// compare-and-swap: callers hold the store's write lock).
Status setRef(GitRepo& repo, const std::string& name, const Hash& target);

// The newest commit of a path's branch; none when the branch does not exist.
// A naming failure is returned as it is; a ref or commit that cannot be read
// gives "cannot read the versions of %q: %w".
Result<std::optional<CommitInfo>> headOf(GitRepo& repo, std::string_view path);

// Whether `ancestor` is reachable from `commit` (a commit is not its own
// descendant).
Result<bool> descendantOf(GitRepo& repo, const Hash& commit, const Hash& ancestor);

}  // namespace quorvel::versions
