// Fetching from a folder server by reading its store directly.
//
// The git library's own local transport builds a new pack for every fetch
// (a delta search and a deflate of every object, on one thread). A folder
// store already holds its objects in packs and loose files, so this reader
// works out which objects the library lacks (a walk from the wanted heads
// that stops at what the library holds), then copies the server's packs that
// are mostly wanted and the wanted loose objects as they are, and packs the
// few wanted objects of other packs on every core. Files are flushed before
// they get their names, their folders after, and refs are written last.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

struct git_repository;

namespace quorvel::versions {

// The store folder a "file://" address names (percent escapes decoded);
// nothing for another address.
std::optional<std::string> folderURLPath(const std::string& url);

// Fetches the sources of `specs` ("+src:dst", forced) that the store at
// `storePath` holds into `repo`, and sets each destination ref; gives the
// specs fetched. Nothing (no failure) when the store has a shape this
// reader leaves to the git library (alternates, a shallow history, an
// object it cannot find, a head that is not a version); nothing has been
// written then.
std::optional<Result<std::vector<std::string>>> fetchFromFolderStore(git_repository* repo,
                                                                     const std::string& storePath,
                                                                     const std::vector<std::string>& specs);

}  // namespace quorvel::versions
