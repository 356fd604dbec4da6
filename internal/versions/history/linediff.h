// Line differences: what a comparison shows of one file whose two sides are
// display texts (UTF-8 where the bytes could be decoded, an absent side being
// the empty text). Lines are matched by longest matching blocks (the
// Ratcliff-Obershelp method in the form Python's difflib gives it, popular
// lines left out of the index), grouped into unified hunks with three lines
// of context, and kept inside the limits that make a reply small enough for
// the page. Pure functions; nothing here touches the disk or the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::versions {

// A side above this many bytes is too large to compare (exactly this many
// is compared).
inline constexpr int64_t kDiffMaxSideBytes = 1048576;
// The sides of one path comparison together may hold this many bytes.
inline constexpr int64_t kDiffMaxTotalBytes = 4194304;
// A side with more lines than this is too large to match.
inline constexpr int64_t kDiffMaxLines = 10000;
// A NUL among this many first bytes of a display text makes it binary.
inline constexpr size_t kDiffBinaryProbe = 8000;
// Hunks of one comparison (all files of a path comparison, the one file of
// a file comparison).
inline constexpr int kDiffMaxHunks = 2000;
// Lines of context around each change.
inline constexpr int kDiffContext = 3;

enum class DiffOp { Context, Del, Add };
std::string_view diffOpName(DiffOp op);

struct DiffLine {
  DiffOp op = DiffOp::Context;
  std::string text;  // without its line feed; a carriage return stays
};

struct DiffHunk {
  int64_t oldStart = 0;
  int64_t oldLines = 0;
  int64_t newStart = 0;
  int64_t newLines = 0;
  std::vector<DiffLine> lines;
};
// {"oldStart","oldLines","newStart","newLines","lines":[{"op","text"}]}.
OrderedJson diffHunkToJSON(const DiffHunk& h);

// The lines of a text: none for the empty text; one line feed at the very
// end is dropped and the rest split at every line feed.
std::vector<std::string_view> diffLines(std::string_view text);
// The length of diffLines(text), counted without building the lines.
int64_t lineCount(std::string_view text);

struct LineCounts {
  int64_t added = 0;
  int64_t deleted = 0;
};
// Every new line added and every old line deleted: the counts where no
// matching runs.
LineCounts lineCounts(std::string_view oldText, std::string_view newText);

// A NUL byte among the first kDiffBinaryProbe bytes.
bool isBinaryText(std::string_view text);

// --- the matching, exposed for checks against an independent implementation

// Old lines [a, a+size) equal new lines [b, b+size).
struct MatchBlock {
  int64_t a = 0;
  int64_t b = 0;
  int64_t size = 0;
  bool operator==(const MatchBlock&) const = default;
};
// The matching blocks in text order, adjacent blocks merged, closed by a
// block of size 0 at the end of both lists.
std::vector<MatchBlock> matchingBlocks(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

enum class OpTag { Equal, Delete, Insert, Replace };
std::string_view opTagName(OpTag t);
struct Opcode {
  OpTag tag = OpTag::Equal;
  int64_t i1 = 0, i2 = 0, j1 = 0, j2 = 0;
  bool operator==(const Opcode&) const = default;
};
// The operations that turn the old lines into the new ones, in text order.
std::vector<Opcode> diffOpcodes(const std::vector<MatchBlock>& blocks);
// The operations grouped into hunks with `context` lines around changes;
// identical texts give no group.
std::vector<std::vector<Opcode>> groupOpcodes(std::vector<Opcode> codes, int64_t context = kDiffContext);

struct LineDiff {
  int64_t added = 0;
  int64_t deleted = 0;
  std::vector<DiffHunk> hunks;
};
// Counts over every operation and the hunks with their lines.
LineDiff buildDiff(std::string_view oldText, std::string_view newText);

// --- the limits, in the order each kind of comparison applies them -------

// What a comparison reports of one file's content.
struct DiffContent {
  bool binary = false;
  bool tooLarge = false;
  int64_t added = 0;
  int64_t deleted = 0;
  std::vector<DiffHunk> hunks;
};

// The running limits of one path comparison.
struct PathBudget {
  int64_t bytes = 0;
  int hunks = 0;
  bool tooLargeFile = false;
  bool truncated = false;

  // Before reading a file whose sides hold these sizes (0 for an absent
  // side): false when the file is too large to read (`content` says so and
  // tooLargeFile is set); true when it is to be read, its sizes then
  // counting toward the total. A total above kDiffMaxTotalBytes fails
  // with kComparisonTooLarge.
  Result<bool> admit(int64_t oldSize, int64_t newSize, DiffContent& content);
  // After reading: the line limit, the binary test, the matching and the
  // hunk allowance of the whole comparison.
  DiffContent measure(std::string_view oldText, std::string_view newText);
};

// One file compared alone. Before reading: true when a side is too large
// to read (`content` then says so).
bool fileTooLarge(int64_t oldSize, int64_t newSize, DiffContent& content);
// After reading: the binary test before the line limit, then the matching
// with at most kDiffMaxHunks hunks (`truncated` set when some were cut).
DiffContent fileContent(std::string_view oldText, std::string_view newText, bool& truncated);

}  // namespace quorvel::versions
