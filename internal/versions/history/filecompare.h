// Comparing one file between two sides, as the history of a single file
// shows it: each side is a version of some versioned source that holds the
// file (the two sources may differ, a book and a folder inside it for
// example) or the working copy. Only reads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "internal/versions/history/compare.h"

namespace quorvel::versions {

// One side of a file comparison.
struct FileSide {
  // The name the side gives the file: relative to the source for a
  // version, the library path for the working copy.
  std::string path;
  bool present = false;
  DiffEntry entry;
  std::function<Result<std::string>()> reader;  // the display text
};

// A file of a path comparison whose `path` is the first side's name for the
// file, and whether its hunks were cut to kDiffMaxHunks.
struct FileDiffResult : DiffFile {
  bool truncated = false;
};
// As a file of a path comparison, and `truncated` when set.
OrderedJson fileDiffResultToJSON(const FileDiffResult& r);

}  // namespace quorvel::versions
