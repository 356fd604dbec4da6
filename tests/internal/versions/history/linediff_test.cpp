/*
 * Checks line diffing from the split of a text into lines up to the hunks and the limits on what
 * is shown. Tables of hand-worked cases pin exact shapes, while a seeded generator writes pairs of
 * texts to a temporary library where a Python script diffs them too, and the two results are
 * compared stage by stage. The limit tests preset or fill a PathBudget, which carries byte and
 * hunk totals from one file to the next, and then try the free functions for a single file.
 * Helpers build texts by line count, so a change to one of them shifts the expected numbers in
 * several tests.
 */
#include "internal/versions/history/linediff.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/versions/errors.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using testing::TempLibrary;

// Without the final line feed, a list that ends in an empty line loses that line: {"a", ""}
// becomes "a\n", which splits back into one line. An empty list gives "" either way.
std::string joinLines(const std::vector<std::string>& lines, bool finalNewline = true) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || finalNewline) out += '\n';
  }
  return out;
}

// "l1\n" ... "lN\n"
std::string numbered(int n, const std::string& prefix = "l") {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back(prefix + std::to_string(i));
  return joinLines(lines);
}

TEST(LineDiff, SplitsAndCounts) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A line feed ends a line and does not separate two, so "a\n" is one line and "a\n\n" is two.
  // Text after the last line feed is a line only if it is not empty. A carriage return never
  // splits and stays in the text.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"a\rb", {"a\rb"}},
      {"a\nb", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto got = diffLines(c.text);
    std::vector<std::string> lines(got.begin(), got.end());
    EXPECT_EQ(lines, c.lines) << quote(c.text);
    EXPECT_EQ(lineCount(c.text), static_cast<int64_t>(c.lines.size())) << quote(c.text);
  }
  // The old text comes first: its two lines are the deleted count, and the unterminated "c" still
  // counts as one added line.
  auto n = lineCounts("a\nb\n", "c");
  EXPECT_EQ(n.added, 1);
  EXPECT_EQ(n.deleted, 2);
}

// Flattens hunks into one string, so that a case can state ranges, operations and text together. A
// line is written as the first letter of its operation name followed by its text, so "aa;" is an
// added line "a" and "cl7;" an unchanged "l7".
std::string hunkShape(const std::vector<DiffHunk>& hunks) {
  std::ostringstream out;
  for (const auto& h : hunks) {
    out << "@" << h.oldStart << "," << h.oldLines << "+" << h.newStart << "," << h.newLines << ":";
    for (const auto& l : h.lines) out << diffOpName(l.op)[0] << l.text << ";";
    out << " ";
  }
  return out.str();
}

TEST(LineDiff, HunksAndCounts) {
  std::string twenty = numbered(20);
  std::string tenth = twenty;
  tenth.replace(tenth.find("l10\n"), 4, "X\n");
  // Changes at lines 5 and 12 leave 6 equal lines between them; at 5 and
  // 13, seven.
  auto twoChanges = [&](int second) {
    std::string t = numbered(20);
    // The leading line feed ties the match to the start of a line, and the + 1 then steps over it
    // so that only the line's own text is replaced.
    t.replace(t.find("\nl5\n") + 1, 2, "A5");
    const std::string at = "\nl" + std::to_string(second) + "\n";
    // The size less 2 leaves out both line feeds of the pattern: "\nl12\n" has 5 characters, of
    // which the 3 of "l12" become "B12".
    t.replace(t.find(at) + 1, at.size() - 2, "B" + std::to_string(second));
    return t;
  };
  struct Case {
    std::string name, oldText, newText;
    int64_t added, deleted;
    std::string hunks;
  };
  const std::vector<Case> cases = {
      {"insert into empty", "", "a\n", 1, 0, "@0,0+1,1:aa; "},
      {"delete everything", "a\nb\n", "", 0, 2, "@1,2+0,0:da;db; "},
      {"both empty", "", "", 0, 0, ""},
      {"only the final line feed differs", "a\nb", "a\nb\n", 0, 0, ""},
      {"identical", twenty, twenty, 0, 0, ""},
      {"line 10 of 20", twenty, tenth, 1, 1, "@7,7+7,7:cl7;cl8;cl9;dl10;aX;cl11;cl12;cl13; "},
      {"six equal lines between changes", twenty, twoChanges(12), 2, 2,
       "@2,14+2,14:cl2;cl3;cl4;dl5;aA5;cl6;cl7;cl8;cl9;cl10;cl11;dl12;aB12;cl13;cl14;cl15; "},
      {"seven equal lines between changes", twenty, twoChanges(13), 2, 2,
       "@2,7+2,7:cl2;cl3;cl4;dl5;aA5;cl6;cl7;cl8; @10,7+10,7:cl10;cl11;cl12;dl13;aB13;cl14;cl15;cl16; "},
      {"insert after the last line", "a\nb\n", "a\nb\nc\n", 1, 0, "@1,2+1,3:ca;cb;ac; "},
      {"insert at the top", "a\nb\nc\nd\ne\n", "z\na\nb\nc\nd\ne\n", 1, 0, "@1,3+1,4:az;ca;cb;cc; "},
      {"carriage returns stay in the text", "a\r\nb\r\n", "a\r\nc\r\n", 1, 1, "@1,2+1,2:ca\r;db\r;ac\r; "},
  };
  for (const auto& c : cases) {
    auto d = buildDiff(c.oldText, c.newText);
    EXPECT_EQ(d.added, c.added) << c.name;
    EXPECT_EQ(d.deleted, c.deleted) << c.name;
    EXPECT_EQ(hunkShape(d.hunks), c.hunks) << c.name;
  }
  // Compared as a string, so that the order of the keys is checked as well as their values.
  auto j = diffHunkToJSON(buildDiff("", "a\n").hunks.at(0));
  EXPECT_EQ(dumpJSON(j), R"({"oldStart":0,"oldLines":0,"newStart":1,"newLines":1,"lines":[{"op":"add","text":"a"}]})");
}

// --- the differential check against Python's difflib ------------------------

struct TextPair {
  std::string name, oldText, newText;
};

// Draws with repetition. The alphabet must not be empty, since size() - 1 would wrap around to a
// huge upper bound; n may be 0.
std::vector<std::string> pick(std::mt19937& rng, const std::vector<std::string>& alphabet, size_t n) {
  std::uniform_int_distribution<size_t> d(0, alphabet.size() - 1);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[d(rng)]);
  return out;
}

// A few random insertions, deletions and replacements of lines.
std::vector<std::string> edit(std::mt19937& rng, std::vector<std::string> lines, int edits,
                              const std::vector<std::string>& fresh) {
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<size_t> word(0, fresh.size() - 1);
  for (int e = 0; e < edits; ++e) {
    // The range is rebuilt on each pass because the list grows and shrinks. The empty case is
    // handled apart, as size() - 1 would wrap around. An insertion goes before an existing line,
    // so a list that isn't empty never grows at its end.
    size_t at = lines.empty() ? 0 : std::uniform_int_distribution<size_t>(0, lines.size() - 1)(rng);
    switch (kind(rng)) {
      case 0:
        lines.insert(lines.begin() + static_cast<long>(at), fresh[word(rng)]);
        break;
      case 1:
        if (!lines.empty()) lines.erase(lines.begin() + static_cast<long>(at));
        break;
      default:
        // The new line can equal the old one, and on an empty list nothing happens, so `edits` is
        // an upper bound on the real changes.
        if (!lines.empty()) lines[at] = fresh[word(rng)];
    }
  }
  return lines;
}

std::vector<TextPair> generatedPairs() {
  // The fixed seed keeps the pairs the same from run to run. They share one generator, so an extra
  // draw anywhere changes the texts that follow it. Another standard library may produce other
  // texts, which does no harm because the script reads the files written from them.
  std::mt19937 rng(20261217);
  std::vector<TextPair> out;
  const std::vector<std::string> tiny = {"a", "b", "c"};
  // The empty line, the carriage return and the two-byte letter make both sides split on line
  // feeds alone and keep "a" and "a\r" apart.
  const std::vector<std::string> small = {"a", "b", "c", "d", "e", "f", "", "a\r", "ж"};
  // Short texts over a handful of lines: every kind of tie in the search.
  for (int i = 0; i < 300; ++i) {
    const auto& alpha = i % 2 ? tiny : small;
    std::uniform_int_distribution<size_t> len(0, i < 100 ? 12 : 40);
    auto a = pick(rng, alpha, len(rng));
    auto b = i % 3 == 0 ? edit(rng, a, 3, alpha) : pick(rng, alpha, len(rng));
    // Every fifth old text and every seventh new one lacks its final line feed; both do when i is
    // a multiple of 35.
    out.push_back({"short " + std::to_string(i), joinLines(a, i % 5 != 0), joinLines(b, i % 7 != 0)});
  }
  // Around the popular-line threshold (200 new lines, lines seen more than
  // twice or three times left out of the index).
  std::vector<std::string> mid;
  // With 60 distinct lines, 200 draws give about 3.3 of each, so some lines fall on either side of
  // the popularity cut.
  for (int i = 0; i < 60; ++i) mid.push_back("line " + std::to_string(i));
  for (int n : {150, 199, 200, 201, 299, 300, 450}) {
    for (int r = 0; r < 4; ++r) {
      // In even rounds the new text has exactly n lines. In odd rounds it is an edit of the old
      // one, whose insertions and deletions can move it off n.
      auto a = pick(rng, mid, static_cast<size_t>(n));
      auto b = r % 2 ? edit(rng, a, 10, mid) : pick(rng, mid, static_cast<size_t>(n));
      out.push_back({"threshold " + std::to_string(n) + "/" + std::to_string(r), joinLines(a), joinLines(b)});
    }
  }
  // A 10,000-line book with blank lines between paragraphs and a few edits.
  std::vector<std::string> book;
  // The 2,500 blank lines are all equal, while the paragraphs are unique by their number.
  for (int i = 0; i < 10000; ++i) book.push_back(i % 4 == 3 ? "" : "Абзац " + std::to_string(i) + " о дороге.");
  std::vector<std::string> fresh = {"Новый абзац.", "", "Ещё строка.", "* * *"};
  out.push_back({"book of 10,000 lines, typical edit", joinLines(book), joinLines(edit(rng, book, 40, fresh))});
  // 100 distinct lines repeated 100 times, shuffled twice.
  std::vector<std::string> repeated;
  for (int r = 0; r < 100; ++r)
    for (int i = 0; i < 100; ++i) repeated.push_back("повтор " + std::to_string(i));
  auto shuffledA = repeated, shuffledB = repeated;
  std::shuffle(shuffledA.begin(), shuffledA.end(), rng);
  std::shuffle(shuffledB.begin(), shuffledB.end(), rng);
  out.push_back({"10,000 repeated lines shuffled", joinLines(shuffledA), joinLines(shuffledB)});
  out.push_back({"10,000 repeated lines, small edit", joinLines(shuffledA), joinLines(edit(rng, shuffledA, 30, mid))});
  // Few distinct lines, most of them popular.
  auto fewA = pick(rng, small, 5000), fewB = edit(rng, fewA, 200, small);
  out.push_back({"5,000 lines of nine kinds", joinLines(fewA), joinLines(fewB)});
  // Each of the three kinds comes about 1,000 times in the new text, and all three also occur in
  // the old one.
  out.push_back({"5,000 lines of nine kinds against three", joinLines(fewA), joinLines(pick(rng, tiny, 3000))});
  return out;
}

// Records every stage and not just the hunks, so that a mismatch shows where it began: blocks,
// then opcodes, then groups. The hunks come from a separate buildDiff on the whole texts. The
// positions inside the arrays must match what the script prints.
nlohmann::json ours(const TextPair& p) {
  auto a = diffLines(p.oldText), b = diffLines(p.newText);
  auto blocks = matchingBlocks(a, b);
  auto codes = diffOpcodes(blocks);
  auto code = [](const Opcode& c) {
    return nlohmann::json::array({opTagName(c.tag), c.i1, c.i2, c.j1, c.j2});
  };
  nlohmann::json j;
  // Set to an array first, so that a pair with no entries gives [] and not null; the same goes for
  // the other lists below.
  j["blocks"] = nlohmann::json::array();
  for (const auto& x : blocks) j["blocks"].push_back({x.a, x.b, x.size});
  j["codes"] = nlohmann::json::array();
  for (const auto& c : codes) j["codes"].push_back(code(c));
  j["groups"] = nlohmann::json::array();
  for (const auto& g : groupOpcodes(codes)) {
    auto group = nlohmann::json::array();
    for (const auto& c : g) group.push_back(code(c));
    j["groups"].push_back(group);
  }
  auto d = buildDiff(p.oldText, p.newText);
  j["added"] = d.added;
  j["deleted"] = d.deleted;
  j["hunks"] = nlohmann::json::array();
  for (const auto& h : d.hunks) {
    auto body = nlohmann::json::array();
    for (const auto& l : h.lines) body.push_back({diffOpName(l.op), l.text});
    j["hunks"].push_back({h.oldStart, h.oldLines, h.newStart, h.newLines, body});
  }
  return j;
}

TEST(LineDiff, AgreesWithDifflib) {
  TempLibrary dir;
  auto pairs = generatedPairs();
  for (size_t i = 0; i < pairs.size(); ++i) {
    dir.write(std::to_string(i) + ".old", pairs[i].oldText);
    dir.write(std::to_string(i) + ".new", pairs[i].newText);
  }
  // Starts as a failure, so that a status which is never set can't pass for success.
  int status = -1;
  std::string script = std::string(QUORVEL_SOURCE_DIR) + "/tests/internal/versions/testdata/difflib_reference.py";
  std::string out = testing::runCommand(
      "python3 " + testing::shellQuote(script) + " " + testing::shellQuote(dir.root()) + " " +
          std::to_string(pairs.size()),
      &status);
  ASSERT_EQ(status, 0) << out.substr(0, 2000);
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  // The script prints one JSON line per pair, in the order of the file numbers. The index outlives
  // the loop so that output which stops early is caught by the count after it.
  for (; std::getline(lines, line) && i < pairs.size(); ++i) {
    auto want = nlohmann::json::parse(line);
    auto got = ours(pairs[i]);
    // Goes from the earliest stage to the latest, so the assertion stops at the first one that
    // differs.
    for (const char* key : {"blocks", "codes", "groups", "added", "deleted", "hunks"})
      ASSERT_EQ(got[key], want[key]) << pairs[i].name << ": " << key << "\n" << quote(pairs[i].oldText) << "\n" << quote(pairs[i].newText);
  }
  EXPECT_EQ(i, pairs.size());
}

// --- limits --------------------------------------------------------------------

TEST(LineDiff, PathComparisonLimits) {
  struct SizeCase {
    int64_t oldSize, newSize;
    bool read, tooLarge;
  };
  for (const auto& c : std::vector<SizeCase>{{kDiffMaxSideBytes, 0, true, false},
                                             {0, kDiffMaxSideBytes, true, false},
                                             {kDiffMaxSideBytes + 1, 10, false, true},
                                             {10, kDiffMaxSideBytes + 1, false, true}}) {
    PathBudget budget;
    DiffContent content;
    auto r = budget.admit(c.oldSize, c.newSize, content);
    // This asks only whether there was an error. A file over the side limit is no error: the
    // result then holds false, and the flags say why.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.read) << c.oldSize << "/" << c.newSize;
    EXPECT_EQ(content.tooLarge, c.tooLarge);
    EXPECT_EQ(budget.tooLargeFile, c.tooLarge);
    EXPECT_EQ(budget.bytes, c.read ? c.oldSize + c.newSize : 0);
  }

  // Sizes add up over the files; a too-large file adds nothing; one byte
  // past 4 MiB ends the comparison.
  PathBudget budget;
  DiffContent content;
  ASSERT_TRUE(budget.admit(kDiffMaxSideBytes, kDiffMaxSideBytes, content));
  ASSERT_TRUE(budget.admit(kDiffMaxSideBytes + 1, 0, content));
  ASSERT_TRUE(budget.admit(kDiffMaxSideBytes, kDiffMaxSideBytes, content));
  // Two files with both sides full make four sides, which is exactly the total, and the refused
  // file between them was not charged.
  EXPECT_EQ(budget.bytes, kDiffMaxTotalBytes);
  auto over = budget.admit(1, 0, content);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), kComparisonTooLarge));
  EXPECT_EQ(over.error().message(), "the comparison is too large to show in full: the comparison needs more than 4 MiB");

  // Lines, then the binary test.
  std::string tenThousand = numbered(10000);
  tenThousand.pop_back();  // no final line feed
  std::string binaryLong = numbered(20000);
  // Overwrites the digit of "l1" and no line feed, so the text still has 20,000 lines.
  binaryLong[1] = '\0';
  // 7,999 letters put the NUL at byte 8,000, counting from 1, and 8,000 letters put it one byte
  // later.
  std::string nulAt8000(7999, 'x'), nulAt8001(8000, 'x');
  nulAt8000 += '\0';
  nulAt8001 += '\0';
  struct ContentCase {
    std::string name, oldText, newText;
    bool tooLarge, binary;
    int64_t added, deleted;
  };
  const std::vector<ContentCase> cases = {
      {"10,000 lines without a final line feed are compared", "", tenThousand, false, false, 10000, 0},
      {"10,001 lines are too large", "", tenThousand + "\nmore", true, false, 10001, 0},
      {"NUL as byte 8,000 is binary", "a\n", nulAt8000, false, true, 1, 1},
      {"NUL as byte 8,001 is text", "a\n", nulAt8001, false, false, 1, 1},
      {"binary and 20,000 lines: too large first", "", binaryLong, true, false, 20000, 0},
  };
  for (const auto& c : cases) {
    // A new budget per case, so that the flag and the hunk total come from this case alone.
    PathBudget b;
    auto got = b.measure(c.oldText, c.newText);
    EXPECT_EQ(got.tooLarge, c.tooLarge) << c.name;
    EXPECT_EQ(b.tooLargeFile, c.tooLarge) << c.name;
    EXPECT_EQ(got.binary, c.binary) << c.name;
    EXPECT_EQ(got.added, c.added) << c.name;
    EXPECT_EQ(got.deleted, c.deleted) << c.name;
    // A file that is too large or binary loses its hunks but keeps its line counts.
    EXPECT_EQ(got.hunks.empty(), c.tooLarge || c.binary) << c.name;
  }
}

// A text of `changes` changed lines, each with 7 equal lines after it, so
// that every change is a hunk of its own.
std::pair<std::string, std::string> hunky(int changes) {
  std::vector<std::string> a, b;
  // Each change takes 8 lines. Of the 7 equal ones, three go to the hunk before and three to the
  // hunk after, and the one left over keeps them apart.
  for (int i = 0; i < changes; ++i) {
    a.push_back("old " + std::to_string(i));
    b.push_back("new " + std::to_string(i));
    for (int k = 0; k < 7; ++k) {
      a.push_back("same " + std::to_string(i) + "." + std::to_string(k));
      b.push_back(a.back());
    }
  }
  return {joinLines(a), joinLines(b)};
}

TEST(LineDiff, HunkAllowanceOfAPathComparison) {
  auto [a15, b15] = hunky(15);
  PathBudget budget;
  // Leaves 10 of the 2,000 hunks. Of the 15 in this file the first call keeps 10, yet its counts
  // still cover all 15 changes, and a later file gets counts without hunks.
  budget.hunks = 1990;
  auto kept = budget.measure(a15, b15);
  EXPECT_EQ(kept.hunks.size(), 10u);
  EXPECT_EQ(kept.added, 15);
  EXPECT_EQ(kept.deleted, 15);
  EXPECT_TRUE(budget.truncated);
  EXPECT_EQ(budget.hunks, 2000);
  auto later = budget.measure("x\n", "y\n");
  EXPECT_TRUE(later.hunks.empty());
  EXPECT_EQ(later.added, 1);
  EXPECT_EQ(later.deleted, 1);

  PathBudget exact;
  // 1,985 and 15 make exactly 2,000. Reaching the allowance does not set `truncated`; only
  // dropping hunks does.
  exact.hunks = 1985;
  EXPECT_EQ(exact.measure(a15, b15).hunks.size(), 15u);
  EXPECT_FALSE(exact.truncated);
}

TEST(LineDiff, FileComparisonLimits) {
  DiffContent c;
  EXPECT_FALSE(fileTooLarge(kDiffMaxSideBytes, kDiffMaxSideBytes, c));
  EXPECT_FALSE(c.tooLarge);
  EXPECT_TRUE(fileTooLarge(0, kDiffMaxSideBytes + 1, c));
  EXPECT_TRUE(c.tooLarge);
  // Sizes alone decide here, before any text is at hand, so there are no lines to count.
  EXPECT_EQ(c.added + c.deleted, 0);

  // Here the binary test comes before the line limit.
  std::string binaryLong = numbered(20000);
  binaryLong[1] = '\0';
  bool truncated = false;
  // PathBudget::measure reports the same pair of texts as too large and not as binary, so the two
  // orders must not be merged.
  auto bin = fileContent("", binaryLong, truncated);
  EXPECT_TRUE(bin.binary);
  EXPECT_FALSE(bin.tooLarge);
  EXPECT_EQ(bin.added, 20000);

  auto many = fileContent("", numbered(10001), truncated);
  EXPECT_TRUE(many.tooLarge);
  EXPECT_EQ(many.added, 10001);

  // The most hunks that fit in 10,000 lines are far below the allowance.
  auto [a, b] = hunky(1250);
  // 1,250 changes of 8 lines make 10,000 lines a side, right on the limit; one change more would
  // be too large and have no hunks at all.
  auto d = fileContent(a, b, truncated);
  EXPECT_EQ(d.hunks.size(), 1250u);
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace quorvel::versions
