#include "internal/versions/store/wordcount.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>

#include "tests/internal/versions/records_fixture.h"

namespace quorvel::versions {
namespace {

TEST(CountWords, Patterns) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"Мама мыла раму.", 3},
      {"Кто-то пришёл в 1999 году", 5},         // a hyphenated compound and a number are one word each
      {"сине-зелёно-серый", 1},                 // three parts, one word
      {"don't l’homme д’Артаньян", 3},          // apostrophe and U+2019 join
      {"trailing- -leading -- ' ’", 2},         // a joiner needs letters on both sides
      {"до ```код\nне считается``` после", 2},  // a fenced block counts nothing, across lines
      {"a ~~~x y~~~ b ~~~ c ~~~ d", 3},         // the shortest run from each start
      {"``` не закрыт", 2},                     // an unclosed fence is plain text
      {"[два слова](http://example.com/long/path) и всё", 4},
      {"<p class=\"x\">Привет</p>", 5},  // markup words count
      {"abc\xff\xfe" "def", 2},          // bytes that are not UTF-8 split words
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(countWords(c.text), c.want) << c.text;
}

// The word pattern as a regular expression search counts it; the counter
// scans by hand and must find exactly the same matches.
int64_t regexWords(std::string_view bytes) {
  static const std::unique_ptr<icu::RegexPattern> p = [] {
    UErrorCode st = U_ZERO_ERROR;
    UParseError pe;
    return std::unique_ptr<icu::RegexPattern>(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("[\\p{L}\\p{N}]+(?:[-'\\u2019][\\p{L}\\p{N}]+)*"), 0, pe, st));
  }();
  UErrorCode st = U_ZERO_ERROR;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(text, st));
  int64_t n = 0;
  while (m->find()) ++n;
  return n;
}

TEST(CountWords, SameAsTheRegularExpression) {
  // Letters outside the BMP, combining marks (no letters), other scripts'
  // digits, joiners at the edges and undecodable or truncated sequences.
  const char* pieces[] = {"а", "Z", "7", "٣", "𝐀", "😀", "e\u0301", "\u0301", "-", "'", "’", " ", "\n", ".",
                          "\xff", "\xd0", "\xe2\x80", "\xed\xa0\x80", "\xf0\x9f", "\xc2\xa0", "ǅ", "Ⅻ", "_"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) text += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(countWords(text), regexWords(text)) << ::testing::PrintToString(text);
  }
}

TEST(WordDelta, RussianVersions) {
  testing::RecordsStore st;
  auto& repo = *st.repo;
  std::string nulEarly = std::string("слово слово") + '\0' + "слово";
  std::string nulLate = std::string(8000, 'x') + '\0' + " слово";  // 2 words: the x run and "слово"

  // First version: every file of the tree counts.
  Hash t1 = st.tree({{"a.html", "<p>Мама мыла раму.</p>"}, {"glava/b.md", "Кто-то пришёл."}, {"bin.dat", nulEarly}});
  EXPECT_EQ(wordDelta(repo, t1, {}), 7);  // p Мама мыла раму p + Кто-то пришёл; the binary file counts 0
  Hash c1 = st.commit(t1, {}, "v1\n", 1000);

  // A modification counts the difference; an added file adds.
  Hash t2 = st.tree({{"a.html", "<p>Мама мыла раму, а папа — окно.</p>"},
                     {"glava/b.md", "Кто-то пришёл."},
                     {"bin.dat", nulEarly},
                     {"late.txt", nulLate}});
  EXPECT_EQ(wordDelta(repo, t2, {c1}), 3 + 2);
  Hash c2 = st.commit(t2, {c1}, "v2\n", 1001);

  // A deletion subtracts; an equal tree is 0.
  Hash t3 = st.tree({{"a.html", "<p>Мама мыла раму, а папа — окно.</p>"}, {"bin.dat", nulEarly}, {"late.txt", nulLate}});
  EXPECT_EQ(wordDelta(repo, t3, {c2}), -2);
  Hash c3 = st.commit(t3, {c2}, "v3\n", 1002);
  EXPECT_EQ(wordDelta(repo, t3, {c3}), 0);

  // Only the first parent counts for a merge.
  EXPECT_EQ(wordDelta(repo, t3, {c3, c1}), 0);

  // An executable file counts nothing.
  Hash exec = st.tree({{"run.sh", "echo один два"}}, 0100755);
  EXPECT_EQ(wordDelta(repo, exec, {}), 0);

  // A file that becomes a folder counts out whole and its files in; a
  // folder deleted whole counts out every file, however deep.
  Hash t4 = st.tree({{"a.html/x.md", "раз два"}, {"glava/sub/deep.md", "три четыре пять"}, {"glava/b.md", "Кто-то пришёл."}});
  Hash c4 = st.commit(t4, {c3}, "v4\n", 1003);
  Hash t5 = st.tree({{"a.html", "один"}, {"glava/b.md", "Кто-то пришёл."}});
  EXPECT_EQ(wordDelta(repo, t5, {c4}), 1 - 2 - 3);

  // A parent that is not in the store gives no delta.
  Hash missing = *Hash::fromHex("1234567890123456789012345678901234567890");
  EXPECT_EQ(wordDelta(repo, t3, {missing}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::versions
