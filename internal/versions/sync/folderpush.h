// Pushing to a folder server by writing into its store directly.
//
// The git library's own local transport builds a pack for every push with
// a delta search, writes it through its indexer (which hashes every object
// of the pack it has just written once more) and then sets the refs without
// looking at what they hold by then. This writer works out which objects the
// server's store lacks (a walk from the pushed heads that stops at what the
// store holds), copies the library's packs that are mostly wanted as they
// are, and writes the other objects into one new pack with its index, the
// objects compressed on every core and never searched for deltas. The files
// are flushed before they get their names (each pack's index last: a pack is
// seen only through its index), their folders after; only then are the refs
// set, all in one transaction, under the push lock of the store, and each
// only if it still points where the caller saw it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <git2.h>

#include "core/error.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/store/packwrite.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// The push lock of a folder server's store: our pushes to one folder exclude
// each other while they check and set its refs.
inline constexpr const char* kFolderPushLockName = "quorvel-push.lock";
// Beside it, while a push of ours holds the server's refs locked: which
// computer and process, and which refs. A push killed then leaves it, and
// the next push of ours, holding the push lock, knows those locks for the
// killed push's own.
inline constexpr const char* kFolderPushRecordName = "quorvel-push-refs.json";
// The crash-test step with the server's refs locked, before they are set.
inline constexpr std::string_view kFolderPushStepRefsLocked = "folder-push-refs-locked";

// Takes the push lock of the store at `storePath`, waiting while another of
// our pushes (from this or another computer) holds it: that push ends within
// its own time limit. Waits at most 30 s, and never past the deadline of the
// thread's transfer scope.
Result<LockFile> takeFolderPushLock(const std::string& storePath);

struct FolderRefUpdate {
  std::string ref;   // the server's ref, "refs/heads/..."
  Hash target;       // the version it is to point at
  Hash expected;     // where it must still point (zero: it must not exist)
  bool optional = false;  // left alone rather than refused when it moved
};

// The 12 bytes that open a pack of `count` objects.
std::string packHeader(size_t count);
// Appends `objects` of the library to a pack as whole entries, never
// searched for deltas: workers read and compress them in order on every
// core, this thread writes them (a large blob streamed when its turn
// comes). Each entry's place goes to `entries`.
Status appendFreshEntries(GitRepo& repo, PackOut& w, const std::vector<git_oid>& objects,
                          std::vector<IdxEntry>& entries);

// Sends the history of every update's target that the store at `storePath`
// lacks, then sets the refs. Fails with kNewerElsewhere (and sets no ref)
// when a ref that is not optional no longer points where expected. Nothing
// (no failure, nothing written) when the store or the history has a shape
// this writer leaves to the git library: objects borrowed from elsewhere, a
// shallow history, a store it cannot open.
std::optional<Status> pushToFolderStore(GitRepo& repo, const std::string& storePath,
                                        const std::vector<FolderRefUpdate>& updates);

}  // namespace quorvel::versions
