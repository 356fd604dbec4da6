// Putting stored versions back onto the library's files: the tree-to-disk
// writer and its small file operations, the lookup of a version of a path,
// and the records restore, discard and single-file restore give back.
//
// Restore, discard and single-file restore never lose what the user had on
// disk: the working files are saved as a safety version first (its objects
// and its ref flushed before any working file changes), a journal is
// flushed before the files are written, and the journal's recovery puts the
// safety version back after a failure or a crash. The operations themselves
// are members of Service (service.h); their recovery hook is
// recoverRestore (journal.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/rules.h"
#include "internal/versions/store/statcache.h"
#include "internal/versions/store/trailers.h"

namespace quorvel::versions {

// One version's files keyed by their names relative to the versioned path
// ("/" separators), in ascending byte order.
using TreeMap = std::map<std::string, Hash>;

// Blobs of at least this size go to disk through a fixed buffer instead of
// being read whole into memory.
inline constexpr int64_t kStreamThreshold = 4 * 1024 * 1024;

// Asked by the tree writer right before it replaces a file of the library
// (`blob`: the bytes it is about to write) or deletes one (`blob` none),
// with the file's tree key and location: true leaves the file as it is, a
// failure stops the write.
using ReplaceCheck = std::function<Result<bool>(const std::string& key, const std::string& location, const Hash* blob)>;

// Options of applyTreeInto.
struct ApplyOptions {
  std::string root;                      // another root than the library's; empty: the library
  std::unordered_set<std::string> skip;  // tree keys not written
  std::unordered_set<std::string> keep;  // disk names never deleted
  int64_t streamThreshold = 0;           // 0 or less: never stream
  // Every file is written to a temporary first, then all of them are
  // flushed, renamed into place and their folders flushed once each, rather
  // than file by file (for copies, where a half-written set is harmless).
  bool flushOnce = false;
  // Receives the files written through a fixed buffer (the large ones), by
  // library path, with their status as written.
  JustWritten* written = nullptr;
  // Not asked for the files of a flushOnce write.
  ReplaceCheck beforeReplace;
};

// A working file as diskHashes finds it.
struct WorkingFile {
  Hash hash;
  std::string abs;
  int64_t size = 0;
};
using WorkingFiles = std::map<std::string, WorkingFile>;

// A version written by snapshotKind.
struct Snapshot {
  std::string hash;  // 40 lower-case hexadecimal digits
  std::string title;
  std::string kind;
};

// The newest version of a path with its parsed trailers.
struct HeadVersion {
  CommitInfo commit;
  Metadata meta;
};

// Answers of restore, discard and single-file restore; an empty hash is
// left out of the JSON form. Both empty: the files already matched.
struct RestoreResult {
  std::string preRestore;
  std::string version;
};
struct DiscardResult {
  std::string preDiscard;
  std::string version;
};
OrderedJson restoreResultToJSON(const RestoreResult& r);
OrderedJson discardResultToJSON(const DiscardResult& r);

// The journal a restore, discard or single-file restore keeps while it
// writes; all four keys are always present.
struct OperationJournal {
  std::string kind;        // "restore" or "restore-file"
  std::string path;        // cleaned library-relative versioned path
  std::string safetyHash;  // empty only for a single-file restore without one
  std::string targetHash;
};
Json operationJournalToJSON(const OperationJournal& j);
// None when the bytes are not such a record.
std::optional<OperationJournal> operationJournalFromJSON(std::string_view text);

// The "restore" journal when present, else the "restore-file" one: its kind
// (empty when neither exists) and bytes.
Result<std::pair<std::string, std::string>> readRestoreJournal(const std::string& storeDir);

// The recovery of the journal of `kind`, run by the operation that wrote it
// when it cannot finish: nothing newer can exist yet, so the working files
// are not saved first.
Status recoverRestoreNow(const std::string& storeDir, std::string_view kind);

// The failure of an operation whose new version could not be saved, after
// its journal's recovery put the path back (`revert` tells how that went).
Error revertUnrecorded(const std::string& path, const Error& cause, const Status& revert);

// A symbolic link found where a write puts a file. Links are never
// versioned, so the safety version cannot bring one back once the write
// replaced it.
struct LinkInTheWay {
  std::string place;   // absolute
  std::string target;  // what it pointed to
  std::string key;     // its name relative to the versioned path
};
// The links standing where `files` would be written.
std::vector<LinkInTheWay> linksInTheWay(std::string_view kind, const std::string& location, const TreeMap& files);
// Puts each link back where nothing stands now; the keys of those that
// could not be (something else is there, or the link cannot be made).
std::vector<std::string> putBackLinks(const std::vector<LinkInTheWay>& links);

// The version `hash` (40 hexadecimal digits, already checked) of `path`:
// any commit of the store whose trailers name exactly this path. Fails with
// kNoVersionsYet when it cannot be read or is no version, kForeignVersion
// when it is a version of another path.
Result<HeadVersion> versionOf(GitRepo* repo, std::string_view path, std::string_view hash);

// The rules a version records: its exclusions and media switches, with the
// legacy switch for the first trailer format; Path is `path`.
Rules rulesOfVersion(const Metadata& m, std::string_view path);

// --- the tree writer's file operations (functions) --------------------------
// The file a tree key lands in: joined to the folder holding the path for a
// "file" path, to the path's own location otherwise.
std::string treeTarget(std::string_view kind, const std::string& location, std::string_view key);
// Whether a key from a stored tree is a library path that stays inside the
// versioned path (no "..", ".git", absolute or internal names).
bool safeTreeKey(std::string_view key);
// Copies `read` (which gives 0 at the end) to `location` through a
// temporary file in its folder: the location is either complete or untouched.
// `written`, when given, receives the file's status once it is flushed.
using ChunkReader = std::function<Result<size_t>(char* buf, size_t n)>;
Status writeBlobStreamed(const Context& ctx, const std::string& location, const ChunkReader& read,
                         FileStat* written = nullptr);
// Creates a missing folder with its parents (0755); a link or a non-folder
// in its place fails.
Status ensureDirectory(const std::string& folder);
// Removes a regular file; a missing one, a link or a folder is left as it is.
Status removeRestoredFile(const std::string& location);
// Removes the folders under and including `dir` that hold nothing; links
// are never followed and a folder that still holds anything stays.
void removeEmptyFolders(const std::string& dir);
// Removes each of `folders` that is empty, and then its parents that became
// empty, up to but not including `base`; folders outside `base` stay.
void removeEmptiedFolders(const std::string& base, const std::set<std::string>& folders);
// The versionable regular files of a path that the rules do not cover,
// relative to the path, sorted.
Result<std::vector<std::string>> diskFiles(const std::string& root, std::string_view path, const Rules& rules);
// The walk under diskFiles and diskHashes: every versionable regular file
// below the folder `abs` (the library path `path`) that `excl` does not
// cover, by its name relative to the path. Covered folders are not entered,
// links are neither files nor folders, and entries whose status cannot be
// read are skipped; a folder that cannot be listed ends the walk.
using NameVisitor = std::function<Status(const std::string& rel, const std::string& fileAbs)>;
Status walkNames(const std::string& abs, std::string_view path, const Exclusion& excl, const NameVisitor& visit);
// The last segment of a library path.
std::string lastSegment(std::string_view path);
// The location of a library path for looking at it: resolved when the path
// rules allow, else the plain join.
std::string mustLibraryPath(const std::string& root, std::string_view path);
// Writes one blob to `location`: through a fixed buffer when the blob is at
// least `streamThreshold` bytes (and the threshold above 0), else read whole
// and written atomically. The folder is created when missing. `written`,
// when given, receives the status of a file written through the buffer.
Status writeRestoredFileTo(const Context& ctx, GitRepo& repo, const std::string& location, const Hash& blob,
                           int64_t streamThreshold, std::optional<FileStat>* written = nullptr);

// A stored tree as a tree map: flattened, its names checked with the
// library's path rules, the keys `rules` cover left out. `landsIn` is the
// folder the tree's top entries are written into: two names of a folder that
// fold alike are refused unless the disk there keeps them apart; with none,
// always.
Result<TreeMap> treeMapOf(GitRepo& repo, const Hash& tree, const Rules& rules, std::string_view landsIn = {});
// The same map for comparing with the disk only: names that fold alike are
// not refused, as nothing is written.
Result<TreeMap> treeFilesOf(GitRepo& repo, const Hash& tree, const Rules& rules);

// Restore, discard and single-file restore (recovery.cpp): one journal per
// run, the "restore" one first; an unfinished operation is rolled back to
// its safety version, after the working files are saved when they differ.
Status recoverRestore(const std::string& storeDir);

}  // namespace quorvel::versions
