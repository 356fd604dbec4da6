// Change status: for every watched book, which files on disk differ from
// the book's newest version; and the tracking tree of books, exclusions and
// marks. Computed on demand; nothing is written, not even the stat cache.
#pragma once

#include <map>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/statcache.h"
#include "internal/versions/store/watch.h"

namespace quorvel::versions {

inline constexpr std::string_view kChangeAdded = "added";
inline constexpr std::string_view kChangeModified = "modified";
inline constexpr std::string_view kChangeDeleted = "deleted";
inline constexpr std::string_view kChangeSkipped = "skipped";
// A file or folder the program may not read: its changes are unknown.
inline constexpr std::string_view kChangeUnreadable = "unreadable";

struct FileChange {
  std::string Path;  // library-relative
  std::string Change;
  bool Symlink = false;  // on for every "skipped" entry
};

struct PathStatus {
  std::string Path;
  std::string Kind;
  bool Saved = false;
  bool Missing = false;
  bool Clash = false;
  std::vector<FileChange> Changes;  // sorted by path, byte order
  // A file or folder of the path this program may not read (library
  // path; empty when everything could be read): the path's changes are
  // then unknown, and Changes is empty.
  std::string Unreadable;
  bool UnreadableFolder = false;
};

struct StatusNode {
  std::string Path;
  std::string Kind;
  bool Watched = false;
  std::string Change;
  int Aggregate = 0;
  int Sources = 0;
  int depth = 0;  // of the watched path the change came from; not serialised
};

struct TrackingNode {
  std::string Path;
  bool Root = false;
  bool Excluded = false;
  bool Marked = false;
};

OrderedJson pathStatusToJSON(const PathStatus& s);
OrderedJson statusNodeToJSON(const StatusNode& n);
OrderedJson trackingNodeToJSON(const TrackingNode& n);

// What lies on disk under a watched path.
struct DiskFiles {
  bool exists = false;
  bool clash = false;
  std::vector<std::pair<std::string, FileStat>> files;  // versionable regular files, walk order
  std::vector<std::string> skipped;                      // links and special entries
};

// The first file or folder under library path `rel` (itself included) that
// cannot be opened for reading for want of permission, walked in name
// order and skipping what `excl` covers: its library path and whether it
// is a folder. Nothing when everything opens.
std::optional<std::pair<std::string, bool>> firstUnreadable(const std::string& root, const std::string& rel,
                                                            const Exclusion* excl);
// `err` as a failure to read a file of `rel` that names it (kUnreadable),
// when it is a refused permission and such a file is there; else `err`.
Error asReadFailure(const std::string& root, const std::string& rel, const Exclusion* excl, const Error& err);

// The newest version's files of a watch entry (path -> blob hash) and
// whether there is a newest version.
Result<std::pair<HeadFileMap, bool>> headFiles(GitRepo* repo, const WatchEntry& e);

}  // namespace quorvel::versions
