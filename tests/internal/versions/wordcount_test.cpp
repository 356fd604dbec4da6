#include "internal/versions/wordcount.h"

#include <gtest/gtest.h>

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

  // A parent that is not in the store gives no delta.
  Hash missing = *Hash::fromHex("1234567890123456789012345678901234567890");
  EXPECT_EQ(wordDelta(repo, t3, {missing}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::versions
