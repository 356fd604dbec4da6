#include <string>

#include <gtest/gtest.h>

#include "internal/docencoding/docencoding.h"
#include "internal/docencoding/internal.h"
#include "tests/internal/docencoding/sample_text.h"

namespace quorvel::docencoding {
namespace {

std::string encodeAs(const char* label, const std::string& text) {
  auto e = Encode(label, text);
  EXPECT_TRUE(e.status.has_value()) << label;
  return e.bytes;
}

std::string lowerCase(std::string s) {
  // Russian capitals of the sample to lower case (UTF-8: Р..Я move to р..я).
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char a = s[i];
    if (a == 0xD0 && i + 1 < s.size()) {
      unsigned char b = s[i + 1];
      if (b >= 0x90 && b <= 0x9F) {  // А..П -> а..п
        out += '\xD0';
        out += static_cast<char>(b + 0x20);
      } else if (b >= 0xA0 && b <= 0xAF) {  // Р..Я -> р..я
        out += '\xD1';
        out += static_cast<char>(b - 0x20);
      } else {
        out += s.substr(i, 2);
      }
      i += 2;
      continue;
    }
    out += static_cast<char>(a);
    i++;
  }
  return out;
}

TEST(Detect, ByteOrderMarksAndUTF8) {
  const std::string& ru = testdata::kRussianParagraph;
  struct Case {
    std::string in;
    const char* want;  // nullptr: no guess
  } cases[] = {
      {"", nullptr},
      {ru, nullptr},  // valid UTF-8 is no candidate
      {"plain ascii text", nullptr},
      {std::string("\xFF\xFE", 2) + "whatever follows \x01\x02", "utf-16le"},
      {std::string("\xFE\xFF\x41", 3), "utf-16be"},
      {std::string("\xFF\xFE", 2), "utf-16le"},
      // FF FE 00 00 is no UTF-16 mark: the candidates decide.
      {std::string("\xFF\xFE\x00\x00", 4) + encodeAs("windows-1251", ru), "windows-1251"},
  };
  for (const auto& c : cases) {
    auto got = Detect(c.in);
    if (c.want == nullptr)
      EXPECT_FALSE(got.has_value()) << c.in.substr(0, 10) << " -> " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.in.substr(0, 10);
  }
}

TEST(Detect, CyrillicCodePages) {
  const std::string& ru = testdata::kRussianParagraph;
  struct Case {
    const char* storedIn;
    const char* want;
  } cases[] = {
      {"windows-1251", "windows-1251"}, {"koi8-r", "koi8-r"},
      {"cp866", "cp866"},               {"iso-8859-5", "iso-8859-5"},
      {"x-mac-cyrillic", "x-mac-cyrillic"},
      {"koi8-u", "koi8-r"},  // identical for Russian letters: the earlier candidate wins
  };
  for (const auto& c : cases) EXPECT_EQ(Detect(encodeAs(c.storedIn, ru)).value_or("<none>"), c.want) << c.storedIn;
}

TEST(Detect, LowerCaseTextsAndShortSamples) {
  // Lower case with я: the windows-1251 and x-mac-cyrillic readings differ
  // only at я, both lose half for lacking capitals, neither is 1.5 times the
  // other.
  std::string lower = lowerCase(testdata::kRussianParagraph);
  ASSERT_NE(lower.find("я"), std::string::npos);
  EXPECT_FALSE(Detect(encodeAs("windows-1251", lower)).has_value());

  // Only а..ю and ASCII read the same in both: the earlier candidate wins.
  std::string noYa = "мы долго шли по тихой улице к реке и слушали старого рыбака на берегу, "
                     "он рассказал нам о мельнице и о том, как ее разобрали на дрова.";
  EXPECT_EQ(Detect(encodeAs("windows-1251", noYa)).value_or("<none>"), "x-mac-cyrillic");

  // Nine Cyrillic letters score 0 everywhere.
  EXPECT_FALSE(Detect(encodeAs("windows-1251", "Стол и нос")).has_value());
  EXPECT_EQ(internal::scoreDecoded("Стол и нос"), 0);
  EXPECT_GT(internal::scoreDecoded("Стол и носок на полу"), 0);
}

TEST(Detect, OnlyTheFirst64KiBAreSampled) {
  std::string head = encodeAs("windows-1251", testdata::kRussianParagraph + " ");
  std::string sample;
  while (sample.size() < 65536) sample += head;
  sample.resize(65536);
  std::string tail;
  while (tail.size() < 200000) tail += encodeAs("koi8-r", testdata::kRussianParagraph + " ");
  ASSERT_EQ(Detect(tail).value_or(""), "koi8-r");
  EXPECT_EQ(Detect(sample + tail).value_or(""), "windows-1251");
}

TEST(ScoreDecoded, CaseRules) {
  // Forty lower-case Cyrillic letters and no capital halve the score; one
  // capital (the same letter, so the same pairs) removes the halving.
  std::string words40 = "стоно тонап окоен овнир авосле ерат доваа лрео лилиа насе сроо";
  std::string lower, capital;
  int letters = 0;
  auto build = [&](int count) {
    lower.clear();
    letters = 0;
    for (std::size_t i = 0; i < words40.size();) {
      unsigned char c = words40[i];
      int n = c >= 0xD0 ? 2 : 1;
      if (n == 2) {
        if (letters == count) break;
        letters++;
      }
      lower += words40.substr(i, n);
      i += n;
    }
    capital = "С" + lower.substr(2);
  };
  build(40);
  ASSERT_EQ(letters, 40);
  double l40 = internal::scoreDecoded(lower), c40 = internal::scoreDecoded(capital);
  ASSERT_GT(c40, 0);
  EXPECT_DOUBLE_EQ(l40, c40 / 2);
  build(39);
  ASSERT_EQ(letters, 39);
  EXPECT_DOUBLE_EQ(internal::scoreDecoded(lower), internal::scoreDecoded(capital));

  // A capital straight after a lower-case Cyrillic letter is a case break;
  // more than two halve the score. "СТОНа" has the same pairs as "стоНа"
  // without the break.
  auto text = [](int breaks) {
    std::string s;
    for (int i = 0; i < 4; i++) s += (i < breaks ? "стоНа " : "СТОНа ");
    return s;
  };
  double none = internal::scoreDecoded(text(0));
  ASSERT_GT(none, 0);
  EXPECT_DOUBLE_EQ(internal::scoreDecoded(text(2)), none);
  EXPECT_DOUBLE_EQ(internal::scoreDecoded(text(3)), none / 2);
}

TEST(ScoreDecoded, BigramSetRefusesBadEntries) {
  auto ok = internal::newBigramSet("ст но  ёл");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 3u);
  auto bad = internal::newBigramSet("ст нос то");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "docencoding: bad bigram entry: нос");
}

TEST(DecodeContradictsLabel, PenalisedShare) {
  auto text = [](int penalised) {
    std::string s(1000 - penalised, 'a');
    s += std::string(penalised, '\x01');
    return s;
  };
  EXPECT_FALSE(DecodeContradictsLabel("koi8-r", ""));
  EXPECT_TRUE(DecodeContradictsLabel("macintosh", "abc"));
  EXPECT_FALSE(DecodeContradictsLabel("koi8-r", text(20)));
  EXPECT_TRUE(DecodeContradictsLabel("koi8-r", text(21)));
  // UTF-8 bytes that are not UTF-8 count one U+FFFD per byte.
  EXPECT_TRUE(DecodeContradictsLabel("utf-8", encodeAs("windows-1251", testdata::kRussianParagraph)));
  EXPECT_FALSE(DecodeContradictsLabel("utf-8", testdata::kRussianParagraph));
  // UTF-16 text read as UTF-16 is fine; a single-byte file read as UTF-16 is not.
  EXPECT_FALSE(DecodeContradictsLabel("utf-16le", encodeAs("utf-16le", testdata::kRussianParagraph)));
}

}  // namespace
}  // namespace quorvel::docencoding
