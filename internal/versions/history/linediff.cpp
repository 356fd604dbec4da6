/*
 * Turns two texts into hunks of changed lines with some context, and caps what a comparison may
 * cost. buildDiff splits the texts into lines, finds their equal stretches, turns the gaps between
 * those into opcodes and groups the opcodes into hunks. PathBudget carries totals of bytes and
 * hunks across several files, while fileTooLarge and fileContent judge one file alone. Neither
 * measure nor fileContent checks the byte size, so admit or fileTooLarge has to run first.
 */
#include "internal/versions/history/linediff.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "internal/versions/errors.h"

namespace quorvel::versions {

std::string_view diffOpName(DiffOp op) {
  switch (op) {
    case DiffOp::Context:
      return "context";
    case DiffOp::Del:
      return "del";
    case DiffOp::Add:
      return "add";
  }
  return "context";
}

std::string_view opTagName(OpTag t) {
  switch (t) {
    case OpTag::Equal:
      return "equal";
    case OpTag::Delete:
      return "delete";
    case OpTag::Insert:
      return "insert";
    case OpTag::Replace:
      return "replace";
  }
  return "equal";
}

OrderedJson diffHunkToJSON(const DiffHunk& h) {
  OrderedJson j = OrderedJson::object();
  j["oldStart"] = h.oldStart;
  j["oldLines"] = h.oldLines;
  j["newStart"] = h.newStart;
  j["newLines"] = h.newLines;
  OrderedJson lines = OrderedJson::array();
  for (const auto& l : h.lines) {
    OrderedJson line = OrderedJson::object();
    line["op"] = diffOpName(l.op);
    line["text"] = l.text;
    lines.push_back(std::move(line));
  }
  j["lines"] = std::move(lines);
  return j;
}

// The views point into the text, which must outlive them. One final newline ends the last line
// without opening another, so a change in that newline alone yields no hunk.
std::vector<std::string_view> diffLines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  if (text.back() == '\n') text.remove_suffix(1);
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Agrees with the size of diffLines without building the list: a text ending in a newline has as
// many lines as newlines, any other non-empty text one more.
int64_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

LineCounts lineCounts(std::string_view oldText, std::string_view newText) {
  return LineCounts{lineCount(newText), lineCount(oldText)};
}

// A NUL past the first kDiffBinaryProbe bytes goes unnoticed, and an empty text is not binary.
bool isBinaryText(std::string_view text) {
  return std::memchr(text.data(), '\0', std::min(text.size(), kDiffBinaryProbe)) != nullptr;
}

namespace {

// The longest-matching-block search over lines turned into small integers
// (equal lines, equal numbers). The index of the new lines leaves popular
// lines out; the search keeps, for the old line before, the length of the
// run ending at each new position, in two arrays whose entries are cleared
// one by one (the previous row's positions are known), so that a search
// costs only the positions it visits.
class BlockMatcher {
 public:
  BlockMatcher(std::vector<int32_t> a, std::vector<int32_t> b, size_t ids) : a_(std::move(a)), b_(std::move(b)) {
    const int64_t lb = static_cast<int64_t>(b_.size());
    index_.resize(ids);
    for (int64_t j = 0; j < lb; ++j)
      index_[static_cast<size_t>(b_[static_cast<size_t>(j)])].push_back(static_cast<int32_t>(j));
    // With 200 new lines the bound is 200 / 100 + 1 = 3, so a line that occurs 4 times loses its
    // positions. It no longer seeds a run, though longest can still take it in while extending a
    // block.
    if (lb >= 200) {
      const size_t popular = static_cast<size_t>(lb / 100 + 1);
      for (auto& positions : index_)
        if (positions.size() > popular) std::vector<int32_t>().swap(positions);
    }
    // The run ending at position j sits in slot j + 1, so the search can read the run before
    // position 0 from slot 0, which stays 0, without a bounds test.
    prev_.assign(static_cast<size_t>(lb) + 1, 0);
    cur_.assign(static_cast<size_t>(lb) + 1, 0);
  }

  int64_t sizeA() const { return static_cast<int64_t>(a_.size()); }
  int64_t sizeB() const { return static_cast<int64_t>(b_.size()); }

  // The longest block inside [alo, ahi) x [blo, bhi): the earliest in the
  // old lines, then in the new ones; extended over equal lines at both ends.
  MatchBlock longest(int64_t alo, int64_t ahi, int64_t blo, int64_t bhi) {
    using It = std::vector<int32_t>::const_iterator;
    int64_t besti = alo, bestj = blo, bestsize = 0;
    It prevFrom{}, prevTo{};  // the previous row's positions, whose runs prev_ holds
    for (int64_t i = alo; i < ahi; ++i) {
      const auto& positions = index_[static_cast<size_t>(a_[static_cast<size_t>(i)])];
      const It from = std::lower_bound(positions.begin(), positions.end(), blo);
      It to = from;
      for (; to != positions.end() && *to < bhi; ++to) {
        const int32_t j = *to;
        // prev_[j] is the run that ended at old line i-1 and new line j-1.
        const int32_t k = prev_[static_cast<size_t>(j)] + 1;
        cur_[static_cast<size_t>(j) + 1] = k;
        // Strictly greater keeps the first of equally long runs. For old x y and new x y, row 0
        // puts 1 in slot 1 and row 1 reads it at j = 1, so k = 2 and the block starts at 1 - 2 + 1
        // = 0 on both sides.
        if (k > bestsize) {
          besti = i - k + 1;
          bestj = j - k + 1;
          bestsize = k;
        }
      }
      // The older row is zeroed before the swap so that cur_ starts the next row at zero; a
      // leftover length would be added to an unrelated run. The same loop after the last row
      // readies both arrays for the next call.
      for (It p = prevFrom; p != prevTo; ++p) prev_[static_cast<size_t>(*p) + 1] = 0;
      std::swap(prev_, cur_);
      prevFrom = from;
      prevTo = to;
    }
    for (It p = prevFrom; p != prevTo; ++p) prev_[static_cast<size_t>(*p) + 1] = 0;

    auto same = [&](int64_t i, int64_t j) { return a_[static_cast<size_t>(i)] == b_[static_cast<size_t>(j)]; };
    // Popular lines are missing from the index, so equal neighbours may lie just outside the run.
    // The forward step also works from size 0, so a range that opens with the same popular line on
    // both sides still matches.
    while (besti > alo && bestj > blo && same(besti - 1, bestj - 1)) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && same(besti + bestsize, bestj + bestsize)) ++bestsize;
    return MatchBlock{besti, bestj, bestsize};
  }

 private:
  std::vector<int32_t> a_, b_;
  std::vector<std::vector<int32_t>> index_;  // line number -> ascending new positions
  std::vector<int32_t> prev_, cur_;          // run lengths by new position + 1
};

BlockMatcher makeMatcher(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, int32_t> ids;
  ids.reserve(a.size() + b.size());
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<int32_t> out;
    out.reserve(lines.size());
    // size() is taken before the insertion, so a new line gets the next unused number: old a b a
    // becomes 0 1 0, then new b c becomes 1 2.
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<int32_t>(ids.size())).first->second);
    return out;
  };
  auto na = number(a);
  auto nb = number(b);
  return BlockMatcher(std::move(na), std::move(nb), ids.size());
}

}  // namespace

// Takes the longest block, then searches what lies before and after it. A list of pending ranges
// replaces recursion, so many splits cannot exhaust the call stack.
std::vector<MatchBlock> matchingBlocks(const std::vector<std::string_view>& a,
                                       const std::vector<std::string_view>& b) {
  BlockMatcher m = makeMatcher(a, b);
  const int64_t la = m.sizeA(), lb = m.sizeB();
  struct Range {
    int64_t alo, ahi, blo, bhi;
  };
  std::vector<Range> pending{{0, la, 0, lb}};
  std::vector<MatchBlock> found;
  while (!pending.empty()) {
    Range r = pending.back();
    pending.pop_back();
    MatchBlock x = m.longest(r.alo, r.ahi, r.blo, r.bhi);
    if (x.size == 0) continue;
    found.push_back(x);
    if (r.alo < x.a && r.blo < x.b) pending.push_back({r.alo, x.a, r.blo, x.b});
    if (x.a + x.size < r.ahi && x.b + x.size < r.bhi) pending.push_back({x.a + x.size, r.ahi, x.b + x.size, r.bhi});
  }
  // The pending list yields blocks out of order, while the merge below and diffOpcodes need them
  // ascending.
  std::sort(found.begin(), found.end(), [](const MatchBlock& l, const MatchBlock& r) {
    return std::tie(l.a, l.b, l.size) < std::tie(r.a, r.b, r.size);
  });
  std::vector<MatchBlock> out;
  MatchBlock run;
  for (const auto& x : found) {
    if (run.a + run.size == x.a && run.b + run.size == x.b) {
      run.size += x.size;
    } else {
      if (run.size) out.push_back(run);
      run = x;
    }
  }
  if (run.size) out.push_back(run);
  // The empty block at both ends makes diffOpcodes emit the changed lines after the last match.
  out.push_back(MatchBlock{la, lb, 0});
  return out;
}

// i and j are the ends of the last block, and the gap up to the next one decides the tag. Old x a
// b against new a b y has blocks {1, 0, 2} and {3, 3, 0}: delete old 0..1, equal, insert new 2..3.
std::vector<Opcode> diffOpcodes(const std::vector<MatchBlock>& blocks) {
  std::vector<Opcode> out;
  int64_t i = 0, j = 0;
  for (const auto& blk : blocks) {
    if (i < blk.a && j < blk.b)
      out.push_back({OpTag::Replace, i, blk.a, j, blk.b});
    else if (i < blk.a)
      out.push_back({OpTag::Delete, i, blk.a, j, blk.b});
    else if (j < blk.b)
      out.push_back({OpTag::Insert, i, blk.a, j, blk.b});
    i = blk.a + blk.size;
    j = blk.b + blk.size;
    if (blk.size) out.push_back({OpTag::Equal, blk.a, i, blk.b, j});
  }
  return out;
}

std::vector<std::vector<Opcode>> groupOpcodes(std::vector<Opcode> codes, int64_t n) {
  // front() and back() need an element. The last test drops this lone equal stretch again, so two
  // empty texts give no hunks, as do two texts with the same lines.
  if (codes.empty()) codes.push_back({OpTag::Equal, 0, 1, 0, 1});
  if (auto& c = codes.front(); c.tag == OpTag::Equal) {
    c.i1 = std::max(c.i1, c.i2 - n);
    c.j1 = std::max(c.j1, c.j2 - n);
  }
  if (auto& c = codes.back(); c.tag == OpTag::Equal) {
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<Opcode>> groups;
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    // A long unchanged stretch closes one hunk and opens the next.
    if (c.tag == OpTag::Equal && c.i2 - c.i1 > 2 * n) {
      // With n = 3, an equal stretch 10..20 ends this hunk with 10..13 and opens the next with
      // 17..20; a stretch of 6 lines stays whole, since its two contexts would touch.
      group.push_back({OpTag::Equal, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  if (!group.empty() && !(group.size() == 1 && group.front().tag == OpTag::Equal)) groups.push_back(std::move(group));
  return groups;
}

LineDiff buildDiff(std::string_view oldText, std::string_view newText) {
  const auto a = diffLines(oldText);
  const auto b = diffLines(newText);
  const auto codes = diffOpcodes(matchingBlocks(a, b));
  LineDiff out;
  // Counted over the full opcodes, so cutting the hunk list later leaves the totals unchanged.
  for (const auto& c : codes) {
    if (c.tag == OpTag::Insert || c.tag == OpTag::Replace) out.added += c.j2 - c.j1;
    if (c.tag == OpTag::Delete || c.tag == OpTag::Replace) out.deleted += c.i2 - c.i1;
  }
  for (const auto& group : groupOpcodes(codes)) {
    const Opcode& first = group.front();
    const Opcode& last = group.back();
    DiffHunk h;
    h.oldLines = last.i2 - first.i1;
    // Starts count from 1, but a side with no lines in the hunk gives the number of the line
    // before it: filling an empty file gives oldStart 0 and newStart 1.
    h.oldStart = h.oldLines > 0 ? first.i1 + 1 : first.i1;
    h.newLines = last.j2 - first.j1;
    h.newStart = h.newLines > 0 ? first.j1 + 1 : first.j1;
    auto emit = [&](DiffOp op, const std::vector<std::string_view>& lines, int64_t from, int64_t to) {
      for (int64_t k = from; k < to; ++k) h.lines.push_back(DiffLine{op, std::string(lines[static_cast<size_t>(k)])});
    };
    for (const auto& c : group) {
      switch (c.tag) {
        case OpTag::Equal:
          emit(DiffOp::Context, a, c.i1, c.i2);
          break;
        case OpTag::Delete:
          emit(DiffOp::Del, a, c.i1, c.i2);
          break;
        case OpTag::Replace:
          emit(DiffOp::Del, a, c.i1, c.i2);
          emit(DiffOp::Add, b, c.j1, c.j2);
          break;
        case OpTag::Insert:
          emit(DiffOp::Add, b, c.j1, c.j2);
          break;
      }
    }
    out.hunks.push_back(std::move(h));
  }
  return out;
}

// --- limits -------------------------------------------------------------------

namespace {

void countsOnly(DiffContent& c, std::string_view oldText, std::string_view newText) {
  auto n = lineCounts(oldText, newText);
  c.added = n.added;
  c.deleted = n.deleted;
}

bool tooManyLines(std::string_view oldText, std::string_view newText) {
  return lineCount(oldText) > kDiffMaxLines || lineCount(newText) > kDiffMaxLines;
}

}  // namespace

// False means the file is marked too large and needs no reading; an error means the byte total is
// used up. An oversized file is not charged to the total, other files add both sides.
Result<bool> PathBudget::admit(int64_t oldSize, int64_t newSize, DiffContent& content) {
  if (std::max(oldSize, newSize) > kDiffMaxSideBytes) {
    content.tooLarge = true;
    tooLargeFile = true;
    return false;
  }
  bytes += oldSize + newSize;
  if (bytes > kDiffMaxTotalBytes)
    return fail(Error(kComparisonTooLarge)
                    .rewrap(fmt::format("{}: the comparison needs more than {:.0f} MiB", kComparisonTooLarge.text,
                                        static_cast<double>(kDiffMaxTotalBytes) / (1024.0 * 1024.0))));
  return true;
}

// Lines are counted before the NUL probe, so a file that fails both tests is tooLarge here but
// binary in fileContent.
DiffContent PathBudget::measure(std::string_view oldText, std::string_view newText) {
  DiffContent c;
  if (tooManyLines(oldText, newText)) {
    c.tooLarge = true;
    tooLargeFile = true;
    countsOnly(c, oldText, newText);
    return c;
  }
  if (isBinaryText(oldText) || isBinaryText(newText)) {
    c.binary = true;
    countsOnly(c, oldText, newText);
    return c;
  }
  auto d = buildDiff(oldText, newText);
  c.added = d.added;
  c.deleted = d.deleted;
  // max keeps a negative remainder from wrapping into a huge size_t. With room for 5, a file of 8
  // hunks keeps its first 5 and its full counts.
  const size_t room = static_cast<size_t>(std::max(0, kDiffMaxHunks - hunks));
  if (d.hunks.size() > room) {
    d.hunks.resize(room);
    truncated = true;
  }
  hunks += static_cast<int>(d.hunks.size());
  c.hunks = std::move(d.hunks);
  return c;
}

bool fileTooLarge(int64_t oldSize, int64_t newSize, DiffContent& content) {
  if (std::max(oldSize, newSize) <= kDiffMaxSideBytes) return false;
  content.tooLarge = true;
  return true;
}

// truncated is set but never cleared, so the caller passes it in as false. The hunk limit applies
// to this file alone.
DiffContent fileContent(std::string_view oldText, std::string_view newText, bool& truncated) {
  DiffContent c;
  if (isBinaryText(oldText) || isBinaryText(newText)) {
    c.binary = true;
    countsOnly(c, oldText, newText);
    return c;
  }
  if (tooManyLines(oldText, newText)) {
    c.tooLarge = true;
    countsOnly(c, oldText, newText);
    return c;
  }
  auto d = buildDiff(oldText, newText);
  c.added = d.added;
  c.deleted = d.deleted;
  if (d.hunks.size() > static_cast<size_t>(kDiffMaxHunks)) {
    d.hunks.resize(static_cast<size_t>(kDiffMaxHunks));
    truncated = true;
  }
  c.hunks = std::move(d.hunks);
  return c;
}

}  // namespace quorvel::versions
