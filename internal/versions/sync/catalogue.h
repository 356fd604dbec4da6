// The server catalogue: `index.json` on the server branch
// `refs/heads/<prefix>index`, listing the books a server holds with their
// heads and newest versions, so that another library can see them without
// fetching the books. Every publish replaces the branch with one new root
// commit; a read shows only the books whose branches are still on the server.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

inline constexpr size_t kIndexSizeLimit = 4194304;
inline constexpr int kIndexVersionLimit = 100;
inline constexpr std::string_view kIndexMessage = "Каталог версий на сервере\n";

extern const ErrorKind kIndexTooLarge;       // "the index does not fit in %d bytes"
extern const ErrorKind kIndexFormat;         // "the index is format %d, this build reads %d"

struct IndexVersion {
  std::string hash;
  std::string title;
  std::string time;  // RFC 3339 with the commit's own offset, kept as read
  std::string kind;
};

struct IndexEntry {
  std::string path;
  std::string kind;  // "file" or "dir"
  std::string ref;   // refs/heads/quorvel/<branch name>
  std::string head;
  std::vector<std::string> exclude;
  std::vector<std::string> excludeMedia;
  std::vector<IndexVersion> versions;
  bool truncated = false;
};

struct RemoteIndex {
  int format = 1;
  std::optional<TimePoint> updated;  // none: the zero time of an absent catalogue
  std::vector<IndexEntry> paths;
};

// Full server ref name -> commit.
using BranchMap = std::map<std::string, Hash>;
// Book path -> the head just pushed.
using PushedHeads = std::map<std::string, Hash>;

// The catalogue as the file holds it and as the page receives it.
OrderedJson remoteIndexToJSON(const RemoteIndex& index);
RemoteIndex MergeIndex(const RemoteIndex& fresh, const RemoteIndex& existing);
// Two-space indented JSON without a final newline, HTML-safe escapes; the
// size rule shortens version lists until the file fits in kIndexSizeLimit.
Result<std::string> encodeIndex(RemoteIndex index);
Result<RemoteIndex> decodeIndex(std::string_view bytes);

// Whether the entry's book branch is on the server.
bool branchOnServer(const std::string& ref, const BranchMap& branches, const RemoteInfo& info);
std::vector<IndexEntry> filterIndexPaths(const BranchMap& branches, const std::vector<IndexEntry>& entries,
                                         const RemoteInfo& info);

// The entry of one book at `head`; none when the commit is missing, is not
// one of ours, or the path has no branch name.
std::optional<IndexEntry> indexEntryAt(GitRepo& repo, const std::string& path, const Hash& head);
std::pair<std::vector<IndexVersion>, bool> indexVersions(GitRepo& repo, const Hash& head);

// The catalogue stored in a folder server's store (empty when none).
Result<RemoteIndex> readAttachedIndex(GitRepo& store, const RemoteInfo& info);
// Every refs/heads/ and refs/remotes/origin/ ref of a folder server's store.
Result<BranchMap> attachedStoreRefs(GitRepo& store);
// After a publish to a folder server: a store whose HEAD is symbolic (or
// unreadable) gets HEAD pointed at the catalogue branch; failures ignored.
void pointLocalHeadAtIndex(const RemoteInfo& info);

}  // namespace quorvel::versions
