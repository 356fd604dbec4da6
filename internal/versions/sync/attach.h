// Attaching a folder as a folder server: the preview of the books a folder
// holds and how each compares with the library, the name the server gets,
// and reading a book's history out of a folder's store into the library's.
//
// The Service operations (InspectAttached, AttachRemote, attachLocked,
// attachFetch, fetchFromAttached) are declared in service.h.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/store/repo.h"

struct git_repository;

namespace quorvel::versions {


struct AttachedPath {
  std::string path;
  std::string kind;
  std::string head;
  std::string local;  // "same", "different", "unwatched", "missing"
  int64_t versions = 0;
};
OrderedJson attachedPathToJSON(const AttachedPath& p);

struct AttachedFolder {
  std::string folder;
  std::string name;
  bool empty = false;
  std::vector<AttachedPath> paths;
};
OrderedJson attachedFolderToJSON(const AttachedFolder& f);

struct AttachResult {
  RemoteInfo remote;
  std::vector<AttachedPath> paths;
  std::vector<std::string> filled;
  std::vector<std::string> replaced;
};
OrderedJson attachResultToJSON(const AttachResult& r);

struct AttachedBranch {
  std::string ref;
  Hash hash;
};

// The book branches of a folder's store: `refs/heads/quorvel/…` first, then
// remote-tracking `refs/remotes/…/quorvel/…` refs in the store's order.
Result<std::vector<AttachedBranch>> attachedBranches(GitRepo& repo);
// Where a book's branch lies in a folder's store.
Result<Hash> attachedBranchHash(GitRepo& repo, const std::string& prefix, const std::string& ref);
// The value of the first "Quorvel-Path:" line of a message; "" when none.
std::string recordedPath(std::string_view message);
Result<int64_t> countedVersions(GitRepo& repo, const Hash& tip);

// Server names for folders.
Result<std::string> attachedName(const std::string& folder);
std::string withAttachedSuffix(const std::string& name, const std::string& suffix);
Result<std::string> freeAttachedName(const std::string& folder, const std::vector<RemoteInfo>& servers);

// Copying objects from one store into another; only what the destination
// lacks is written, a commit before its tree and a tree before its entries.
Status copyObject(GitRepo& dst, GitRepo& src, int type, const Hash& hash);
Status copyTreeObjects(const Context& ctx, GitRepo& dst, GitRepo& src, const Hash& tree,
                       std::unordered_set<Hash, HashHasher>& seen);
Status copyCommitTree(const Context& ctx, GitRepo& dst, GitRepo& src, const Hash& commit);

}  // namespace quorvel::versions
