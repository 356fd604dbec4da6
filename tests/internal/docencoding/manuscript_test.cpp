// Joining documents stored in different encodings into one manuscript.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/docencoding/docencoding.h"
#include "tests/internal/docencoding/sample_text.h"

namespace quorvel::docencoding {
namespace {

using testdata::kRussianParagraph;

std::string in(const char* label, const std::string& text) { return Encode(label, text).bytes; }

std::optional<ManuscriptPart> part(std::string bytes, const char* sidecar = nullptr) {
  std::optional<Sidecar> sc;
  if (sidecar) sc = Sidecar{1, sidecar, "user"};
  return ManuscriptPart{std::move(bytes), std::move(sc)};
}

const std::string kUTF8 = "<p>" + kRussianParagraph + "</p>";
// Too few letters for detection to name an encoding.
const std::string kUndetectable = in("windows-1251", "вечер");

TEST(JoinManuscript, OneEncodingKeepsItsBytesMixedOnesBecomeUTF8) {
  const std::string cp1251 = in("windows-1251", kRussianParagraph);
  const std::string koi8 = in("koi8-r", kRussianParagraph);
  const std::string utf16 = in("utf-16le", kRussianParagraph);
  struct Case {
    const char* name;
    std::vector<std::optional<ManuscriptPart>> parts;
    std::string bytes;
    std::string label;
  };
  const Case cases[] = {
      {"all UTF-8", {part(kUTF8), part("<p>ASCII</p>")}, kUTF8 + "\n\n<p>ASCII</p>", "utf-8"},
      {"all windows-1251, detected and by sidecar",
       {part(cp1251), part(kUndetectable, "windows-1251")},
       cp1251 + "\n\n" + kUndetectable,
       "windows-1251"},
      {"plain ASCII goes with any encoding", {part("A"), part(cp1251), part("B", "koi8-r")}, "A\n\n" + cp1251 + "\n\nB",
       "windows-1251"},
      {"only ASCII", {part("A"), part("B")}, "A\n\nB", ""},
      {"UTF-8, windows-1251 and KOI8-R",
       {part(kUTF8), part(cp1251), part(koi8, "koi8-r")},
       kUTF8 + "\n\n" + kRussianParagraph + "\n\n" + kRussianParagraph,
       "utf-8"},
      {"a part in windows-1251 by its sidecar among UTF-8 ones",
       {part(kUTF8), part(kUndetectable, "windows-1251")},
       kUTF8 + "\n\nвечер",
       "utf-8"},
      // A separator of single bytes would break UTF-16 text.
      {"UTF-16 alone is written as UTF-8", {part(utf16), part(utf16)}, kRussianParagraph + "\n\n" + kRussianParagraph,
       "utf-8"},
      {"a skipped entry keeps its separator", {part("A"), std::nullopt, part(cp1251)}, "A\n\n\n\n" + cp1251,
       "windows-1251"},
      {"undetermined bytes alone are joined as stored", {part(kUndetectable), part("A")}, kUndetectable + "\n\nA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = JoinManuscript(c.parts, "\n\n");
    EXPECT_FALSE(m.undetermined);
    EXPECT_EQ(m.bytes, c.bytes);
    EXPECT_EQ(m.label, c.label);
  }
}

// Bytes whose encoding is not known cannot be turned into UTF-8 beside
// parts in another encoding: the join names the part and writes nothing.
TEST(JoinManuscript, AnUndeterminedPartAmongOthersStopsTheJoin) {
  auto m = JoinManuscript({part(kUTF8), std::nullopt, part(kUndetectable)}, "\n\n");
  ASSERT_TRUE(m.undetermined);
  EXPECT_EQ(*m.undetermined, 2u);
  EXPECT_EQ(m.bytes, "");
  // A UTF-8 sidecar over bytes that are not UTF-8 reads as undetermined too.
  m = JoinManuscript({part(in("windows-1251", kRussianParagraph), "utf-8"), part(in("koi8-r", kRussianParagraph))}, "\n\n");
  ASSERT_TRUE(m.undetermined);
  EXPECT_EQ(*m.undetermined, 0u);
}

}  // namespace
}  // namespace quorvel::docencoding
