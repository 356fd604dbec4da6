// Comparing two states of one versioned path (a book folder or a single
// file), file by file. A side is a stored version of the path (its commit
// hash) or what is on disk now ("disk"). Stored and working bytes become
// display text through the document's encoding sidecar before lines are
// matched (linediff.h). A comparison only reads: nothing in the store or the
// library changes.
//
// The working copy is read through the library's path rules: folders are
// opened one by one without following links, so no link leads a comparison
// out of the book, and no file is read past the size limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "internal/docencoding/docencoding.h"
#include "internal/library/paths.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/history/linediff.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/rules.h"
#include "internal/versions/store/trailers.h"

namespace quorvel::versions {

// The word that names the working copy as a side of a comparison.
inline constexpr std::string_view kDiskSide = "disk";
// A stored sidecar is believed only up to this size; so is a working one.
inline constexpr int64_t kSidecarReadCap = 4096;
// How long a comparison with a working side waits for the path lock.
inline constexpr std::chrono::seconds kComparePathLockWait{30};

// One file of one side.
struct DiffEntry {
  Hash hash;            // the blob id of its content
  std::string abs;      // on disk: its absolute path; empty for a stored file
  int64_t size = 0;     // on disk: as listed; stored: filled by fillSize
  Hash sidecar;         // stored: the blob of its sidecar in the same tree, or zero
  // The library path of the same file in the working copy: where the
  // working copy's sidecar is looked for, and for a file on disk where it
  // is read from.
  std::string working;
};

// One side of a comparison.
struct DiffSide {
  Rules rules;  // with Path set to the compared path
  std::map<std::string, DiffEntry> entries;  // key: the file's path below the compared path
  Metadata meta;  // the version's trailers; empty for the working copy
};

struct DiffFile {
  std::string path;    // the key
  std::string status;  // "added", "deleted", "modified"
  bool binary = false;
  bool tooLarge = false;
  std::string oldHash;  // empty when the first side lacks the file
  std::string newHash;
  int64_t added = 0;
  int64_t deleted = 0;
  std::vector<DiffHunk> hunks;
};
OrderedJson diffFileToJSON(const DiffFile& f);
// Fills the file's flags, counts and hunks from what its content gave.
void takeContent(DiffFile& f, DiffContent content);

struct DiffResult {
  std::string path;
  std::string from;
  std::string to;
  std::vector<DiffFile> files;  // ascending byte order of their keys
  int filesChanged = 0;
  int64_t added = 0;
  int64_t deleted = 0;
  bool tooLargeFile = false;
  bool truncated = false;
};
// `files` is null when no file differs.
OrderedJson diffResultToJSON(const DiffResult& r);

// The files of the working copy of `path` under `rules`, hashed from their
// bytes (no stat cache). A missing path gives none; the path itself being a
// link, or neither file nor folder, fails.
Result<std::map<std::string, DiffEntry>> diskDiffEntries(const std::string& root, const std::string& path,
                                                         const Rules& rules);

// A stored entry's size from the store (an entry on disk keeps its own).
Status fillSize(GitRepo* repo, DiffEntry& entry);

// The folder of a file's sidecar inside the same tree: notes/ch1.html gives
// notes/.ch1.html/encoding.json.
std::string companionSidecarPath(std::string_view key);

// The sidecar of a stored file: its own, stored beside it (at most
// kSidecarReadCap bytes); else, for a legacy version or a version of a
// single file, the working copy's; else none.
std::optional<docencoding::Sidecar> resolveVersionLabel(const std::string& root, GitRepo* repo,
                                                        const std::string& working, const Metadata& meta,
                                                        const Hash& sidecarId);
std::optional<docencoding::Sidecar> treeLabel(GitRepo* repo, const Hash& sidecarId);
// The working copy's sidecar of the library path `working`, read through the
// path rules; none for every problem.
std::optional<docencoding::Sidecar> workingLabel(const std::string& root, const std::string& working);

// Opens a file for reading.
using OpenFn = std::function<Result<library::File>(const std::string& path)>;
// At most `limit` bytes of a file; more fail with kComparisonTooLarge ("the
// file grew while it was read").
Result<std::string> readFileCapped(const OpenFn& open, const std::string& path, int64_t limit);
// A blob of at most `limit` bytes; a larger one fails with
// kComparisonTooLarge ("the version holds a file above the limit") before
// its content is loaded.
Result<std::string> readBlobCapped(GitRepo* repo, int64_t limit, const Hash& id);

// The display text of one side of one file (at most kDiffMaxSideBytes of
// bytes read).
Result<std::string> readSide(const std::string& root, GitRepo* repo, const Metadata& meta, const DiffEntry& entry);

// The differing files of two sides of `path`, with the limits of a path
// comparison. `readsDone`, when set, runs once every file that will be
// shown has been read, before the lines are matched (the caller drops its
// path lock there).
struct CompareOutcome {
  std::vector<DiffFile> files;
  bool tooLargeFile = false;
  bool truncated = false;
};
Result<CompareOutcome> compare(const std::string& root, const std::string& path, GitRepo* repo,
                               const DiffSide& first, const DiffSide& second,
                               const std::function<void()>& readsDone = nullptr);

// A stored object's size and libgit2 object type, read from its header
// without loading the object.
Result<std::pair<int64_t, int>> blobHeader(GitRepo& repo, const Hash& id);

}  // namespace quorvel::versions
