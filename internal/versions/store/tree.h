// Tree building: which files and folders of the library enter a version's
// tree (names, kinds, exclusions, no empty folders), and the reverse
// direction: flattening a stored tree into folder and file steps, checking
// those steps before anything is written to disk, and reading a blob.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/store/rules.h"
#include "internal/versions/store/statcache.h"

struct git_odb;

namespace quorvel::versions {

inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindDir = "dir";

// Turns one file into its blob hash, given its absolute and library-relative
// paths, from a walk the status just read (else none), and the sink that
// records new objects (none when nothing is recorded). Called from several
// threads at once when the walk runs in parallel.
using FileHashFn = std::function<Result<Hash>(const std::string& abs, const std::string& rel, const FileStat* st,
                                              ObjectSink* sink)>;
// Reads an entry's status without following links; 0 or -1 with errno set,
// like lstat. Replaceable so that tests can make a status unreadable.
using EntryStatFn = std::function<int(const std::string& abs, struct stat* st)>;

// The state of one tree build.
class TreeBuilder {
 public:
  TreeBuilder(GitRepo& repo, const Rules& rules, FileHashFn hashFile, ObjectSink* sink);

  // The sorted entries of one folder (`abs` on disk, `rel` in the library);
  // subfolders are stored as they complete. An entry that vanished since
  // the listing is skipped; any other failure to read its status ends the
  // build, so that a version never records as deleted a file that is there.
  Result<std::vector<TreeEntry>> dirEntries(const std::string& abs, const std::string& rel);
  // Stores a tree through the sink when there is one, else without record.
  Result<Hash> writeTree(const std::vector<TreeEntry>& entries);

  EntryStatFn statEntry;
  // Threads that build the subfolders of the top folder; 1 walks alone.
  int workers = 1;
  // Receives every file that enters the tree with its blob, when set.
  FileList* files = nullptr;

 private:
  Result<std::vector<TreeEntry>> dirEntriesAt(const std::string& abs, const std::string& rel, int depth);

  GitRepo& repo_;
  Exclusion excl_;
  FileHashFn hashFile_;
  ObjectSink* sink_;
};

// The top tree of library path `path` of kind "dir" or "file" under
// `rules` (whose Path must be empty or `path`). Subtrees are stored; the top
// tree's entries are returned for the caller to store.
Result<std::vector<TreeEntry>> buildTreeWith(GitRepo& repo, const std::string& root, std::string_view path,
                                             std::string_view kind, ObjectSink* sink, const FileHashFn& hashFile,
                                             const Rules& rules, const EntryStatFn& statEntry = nullptr,
                                             int workers = 1, FileList* files = nullptr);

// A name the library rules can address and that is not the store's own.
bool versionableName(std::string_view name);
struct EntryShape {
  bool file = false;
  bool dir = false;
};
// Regular files and folders only; links and special files are neither.
EntryShape versionableEntry(mode_t mode);

// One step of a flattened tree.
struct TreeStep {
  std::string relDir;  // folder step: its path; file step: its folder's path
  std::string name;    // file steps only
  Hash hash;           // file steps only
  bool dir = false;
};
// Folder steps (parents first) followed by the file steps in walk order.
Result<std::vector<TreeStep>> planTree(GitRepo& repo, const Hash& tree);
// Refuses steps that collide on a case-insensitive disk or are not safe
// library paths.
Status checkTreeNames(const std::vector<TreeStep>& steps);
// The refusal of a stored tree's entry that is not a plain library path
// (kUnsafeTreePath): "tree entry %q is not a safe library path".
Error unsafeTreeEntry(std::string_view key);

// The entries of a stored tree, in stored order.
Result<std::vector<TreeEntry>> readTree(GitRepo& repo, const Hash& tree);
// The whole content of a blob.
Result<std::string> readBlob(GitRepo& repo, const Hash& blob);
// Runs `use` with the store's object database, borrowed for the call.
Status withObjectDatabase(GitRepo& repo, const std::function<Status(git_odb*)>& use);

// The hash of the tree with no entries.
const Hash& emptyTreeHash();

}  // namespace quorvel::versions
