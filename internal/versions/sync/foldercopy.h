// Readable copies of pushed books in a folder server's folder, the copy
// ledger that remembers what was written there, and the rules that decide
// which copies belong to books that vanished from the server.
//
// The ledger (`quorvel-mirror.json`) and the copy lock file
// (`quorvel-mirror.lock`) live in the folder's store folder; the copies live
// beside the store at each book's library-relative path. Copies are never
// written into the store folder itself, and a copy is deleted only file by
// file: a file is removed only when the ledger lists it and it still has the
// size and time (or, for large media, the content) the ledger recorded, so a
// file someone put or edited in the folder by hand is never lost.
//
// The Service operations (folderOwnership, mirrorFolderCopy,
// mirrorFolderPath, folderWipeState, answerFolderWipe, FolderWipeStates) are
// declared in service.h.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {


inline constexpr const char* kMirrorLedgerName = "quorvel-mirror.json";
inline constexpr const char* kMirrorLockName = "quorvel-mirror.lock";
inline constexpr int64_t kFolderVerifyThreshold = 4 * 1024 * 1024;

struct FolderFileState {
  std::string hash;  // the blob written, 40 hex digits
  int64_t size = 0;
  TimePoint mtime{};
};

struct FolderPathState {
  std::string head;
  std::map<std::string, FolderFileState> files;  // relative to the book
};

struct FolderPendingWipe {
  TimePoint at{};
  std::vector<std::string> paths;  // sorted
};

struct FolderManifest {
  int format = 0;
  std::map<std::string, FolderPathState> paths;
  std::vector<std::string> wipeDeclined;
  std::optional<FolderPendingWipe> pendingWipe;
};

// What a push hands to the folder copy.
struct FolderCopyInput {
  std::string RemoteName;
  std::map<std::string, std::string> Sent;        // book path -> pushed head
  std::map<std::string, std::string> Advertised;  // full server ref -> hash
  std::string Prefix;
  bool Listed = false;
  bool Async = false;
};

struct FolderCopyResult {
  bool pending = false;
  std::vector<std::string> paths;
};

// The `wipeAsk` member of a push result.
OrderedJson folderWipeAskToJSON(const FolderCopyResult& r);

struct FolderWipeRow {
  std::string remote;
  bool pending = false;
  std::vector<std::string> paths;
};
OrderedJson folderWipeRowToJSON(const FolderWipeRow& r);

// --- the ledger ---------------------------------------------------------------
std::string encodeFolderManifest(const FolderManifest& m);
// Never fails: anything unreadable, undecodable or of another format is an
// empty ledger.
FolderManifest loadFolderManifest(const std::string& storeDir);
Status saveFolderManifest(const std::string& storeDir, FolderManifest& m);

bool folderShouldVerify(const std::string& file, int64_t size);
std::vector<std::string> folderUnionPaths(const FolderManifest& m, const FolderCopyInput& in);
std::set<std::string> folderCopyProtected(const FolderManifest& m, const std::vector<std::string>& known,
                                          const std::string& book);

// Removal of one book's copy. Only files the ledger entry `entry` lists
// that are still as recorded go; other files and every folder that still
// holds something stay. Answers whether the removal was refused (a link in
// the book's place, a place outside the root, a failure).
bool removeFolderCopyPath(const std::string& copyRoot, const std::string& book, const FolderPathState* entry);
bool removeFolderCopyPathOutside(const std::string& copyRoot, const std::string& book,
                                 const std::set<std::string>& protectedNames, const FolderPathState* entry);

// Whether a file on disk is still exactly what the ledger recorded: same
// size and time, or for large media the same content.
bool folderFileUnchanged(const std::string& location, const FolderFileState& rec);

// --- the copy semaphore: one copy or answer per folder in this process --------
// The release function; empty when the wait ended first.
std::function<void()> lockCopyFolder(const Context& ctx, const std::string& copyRoot);
void unlockCopyFolder(const std::string& copyRoot);

// --- vanished books -------------------------------------------------------------
bool folderOnServer(const std::string& book, const FolderCopyInput& in);
std::vector<std::string> folderUndecline(const std::vector<std::string>& declined, const FolderCopyInput& in);
std::vector<std::string> stillGonePaths(const std::optional<FolderPendingWipe>& ask, const FolderCopyInput& in);
std::vector<std::string> dropUnderLivingAncestors(const FolderManifest& m, const std::vector<std::string>& paths,
                                                  const FolderCopyInput& in);
std::pair<std::vector<std::string>, std::vector<std::string>> folderVanishedPaths(const FolderManifest& m,
                                                                                  const std::set<std::string>& pending,
                                                                                  const FolderCopyInput& in);
std::vector<std::string> mergeStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool sameStringSet(std::vector<std::string> a, std::vector<std::string> b);
Result<std::map<std::string, std::string>> folderAdvertisedBranches(GitRepo& repo);

// Book paths are related when one contains the other (segments compared
// without regard to letter case).
bool bookContains(const std::string& parent, const std::string& child);

// Small helpers of the copy's two files (folderledger.cpp, foldercopy.cpp).
TimePoint copyMtimeOf(const struct stat& st);
std::vector<std::string> uniqueSortedPaths(std::vector<std::string> v);
bool listHas(const std::vector<std::string>& v, const std::string& s);

}  // namespace quorvel::versions
