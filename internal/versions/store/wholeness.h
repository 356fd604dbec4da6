// Whether a store holds the whole history below some versions. A transfer
// that skips the objects a store "already holds" takes a version it finds
// there as coming with everything below it; a version that only a young
// loose object keeps (left by an interrupted transfer, or once the only
// copy of a pruned history) may not. Before such a transfer points a ref at
// a version, it checks what it skipped.
#pragma once

#include <git2.h>

#include <vector>

#include "core/error.h"

namespace quorvel::versions {

// Which versions the check takes as whole with everything below them.
enum class Trust {
  kRefs,            // every version a ref of the store names
  kRefsBesideTips,  // those but the tips themselves
  kNothing,         // none: the whole history below the tips is read
};

// Every commit, tree and blob below `tips` is in `repo`'s store. A version
// that a ref names is taken as whole with everything below it, as `trust`
// says (no ref is ever pointed at a version whose history is not). A
// missing object fails with kStoreDamaged, naming it.
Status historyWhole(git_repository* repo, const std::vector<git_oid>& tips, Trust trust = Trust::kRefs);

}  // namespace quorvel::versions
