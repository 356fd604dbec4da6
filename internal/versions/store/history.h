// Histories: which versions a path has, which watched book holds a path,
// how one file changed across its book's versions, and all versions of all
// books. Nothing here changes the store.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/store/create.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// The pack indexes of the store in `storeDir` that git would pass over as
// damaged (missing, cut short, not matching their pack), as paths in the
// store folder ("objects/pack/pack-….idx").
std::vector<std::string> damagedPackIndexes(const std::string& storeDir);
// What the page says of a damaged store file (a path beginning ".git/").
std::string storeDamagedNotice(std::string_view file);

using HashUSet = std::unordered_set<Hash, HashHasher>;

// The watched book that holds a path, with its newest version.
struct Source {
  std::string Path;
  std::string Ref;
  std::string Kind;
  std::string Title;
  std::string Head;
  TimePoint Time{};
  int OffsetMinutes = 0;
};
OrderedJson sourceToJSON(const Source& s);

// One row of a file timeline.
struct FileVersion {
  std::string Path;
  std::string Hash;
  std::string Title;
  std::string Kind;
  TimePoint Time{};
  int OffsetMinutes = 0;
  std::string Source;
  std::string SourceRef;
  bool Changed = false;
  bool Present = false;
  bool Restorable = false;
  UploadStatus Upload;
  bool Pinned = false;
  int64_t Words = 0;
  std::string Blob;  // empty when the file is absent
};
OrderedJson fileVersionToJSON(const FileVersion& f);

// One page of a timeline: the rows, whether a source had more than 1000
// versions, and the number of rows before paging.
struct TimelinePage {
  std::vector<FileVersion> rows;
  bool truncated = false;
  int total = 0;
};
OrderedJson timelineToJSON(const TimelinePage& t);

// A page of all versions and their number before paging.
struct VersionPage {
  std::vector<Version> versions;
  int total = 0;
};

inline constexpr int kTimelineLimit = 1000;

// Walks a history from `head`: a commit before its parents, depth first
// along the first parent, each commit once. `visit` returns false to stop
// (not a failure). A commit that cannot be loaded fails the walk.
Status walkHistory(GitRepo& repo, const Hash& head, const std::function<bool(const CommitInfo&)>& visit);

// The listing record of a commit for `path`: restorable, with the trailer
// title and kind, only when the trailers parse and name this very path.
Version versionFromCommit(const CommitInfo& c, const std::string& path);
// "refs/heads/quorvel/" and the path's branch name, or "" when it cannot be
// named.
std::string mustRefOrEmpty(std::string_view path);
// The commit a ref points to after following symbolic refs.
Result<Hash> resolveRef(GitRepo& repo, const std::string& name);
// `path` relative to `base`; fails with "%q is not inside %q".
Result<std::string> relWithin(std::string_view base, std::string_view path);
// The blob hash of the file at `rel` in `tree`; none for a missing entry or
// a folder.
std::optional<std::string> blobInTree(GitRepo& repo, const Hash& tree, std::string_view rel);
// Whether the file differs in `c` from at least one parent (for a first
// version: whether it is present).
Result<bool> fileChangedIn(GitRepo& repo, const CommitInfo& c, std::string_view rel, const std::string& blob,
                           bool present);
// Merges rows that one save wrote into several sources at the same moment.
std::vector<FileVersion> collapseSharedSaves(std::vector<FileVersion> rows);

// Paging shared by the listings: pages count from 1; a size of 0 or less
// gives everything on page 1 and nothing after.
template <class T>
std::vector<T> pageOf(std::vector<T> rows, int page, int size) {
  if (size <= 0) return page <= 1 ? rows : std::vector<T>{};
  if (page < 1) page = 1;
  size_t start = static_cast<size_t>(page - 1) * static_cast<size_t>(size);
  if (start >= rows.size()) return {};
  size_t end = std::min(rows.size(), start + static_cast<size_t>(size));
  return std::vector<T>(std::make_move_iterator(rows.begin() + start), std::make_move_iterator(rows.begin() + end));
}

}  // namespace quorvel::versions
