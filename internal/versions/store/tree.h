// Tree building: which files and folders of the library enter a version's
// tree (names, kinds, exclusions, no empty folders), and the reverse
// direction: flattening a stored tree into folder and file steps, checking
// those steps before anything is written to disk, and reading a blob.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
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
// Two entries of one folder whose names fold alike (letter case, Unicode
// composition), by their paths inside the tree.
struct NameClash {
  std::string first;
  std::string second;
};
// Whether the folder `dir` (absolute; when it does not exist yet, the
// nearest folder above it, where it would be made) keeps `a` and `b`, two
// names that fold alike, as two entries. Shown by both being there as two
// files, else by a probe (a folder of the store holding one of the names);
// anything that cannot be shown counts as one entry.
bool diskKeepsApart(const std::string& dir, std::string_view a, std::string_view b);
// The first pair of steps that cannot both be written into `landsIn`, the
// folder a tree's top entries land in: two names of one folder that fold
// alike and that the disk there does not keep apart, or one name twice.
// With `landsIn` empty (no disk to ask), every such pair.
std::optional<NameClash> treeStepsClash(const std::vector<TreeStep>& steps, std::string_view landsIn);
// Refuses steps that are not safe library paths.
Status checkTreePaths(const std::vector<TreeStep>& steps);
// Refuses steps that are not safe library paths or cannot all be written
// into `landsIn` (as treeStepsClash).
Status checkTreeNames(const std::vector<TreeStep>& steps, std::string_view landsIn = {});
// The first pair of entries of a stored tree that cannot both be written
// into `landsIn`, as treeStepsClash. Subtrees with no names that fold alike
// are remembered, so that listing many versions of one book reads each
// folder's state once.
Result<std::optional<NameClash>> treeNameClash(GitRepo& repo, const Hash& tree, std::string_view landsIn);
// The folder a stored tree of library path `path` lands in: the path's place
// under `root` (a file's tree holds one entry, which clashes with nothing);
// empty when the path names no place there.
std::string treeLanding(const std::string& root, std::string_view path);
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
