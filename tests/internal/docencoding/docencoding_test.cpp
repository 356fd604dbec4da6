/*
 * Pins label lookup, decoding, strict and lossy encoding and the byte tests with fixed byte
 * tables, including the error texts and the JSON form of the loss report. Two broader checks
 * follow the tables: a round trip, where what Decode produces is fed to Encode and decoded again,
 * and a comparison of the fast UTF-8 scan with a plain loop on generated strings. The tests share
 * no state and can run in any order.
 */
#include "internal/docencoding/docencoding.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/docencoding/codecs.h"
#include "internal/docencoding/tables.h"

namespace quorvel::docencoding {
namespace {

// Builds the string byte by byte because many cases contain 00, where a string made from a plain
// literal would end.
std::string B(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Lookup ignores case and surrounding white space, but not a space inside the label: "koi8 r" is
// refused. Known names of encodings outside the canonical set, such as gb18030 and euc-jp, are
// refused just like made-up ones.
TEST(CanonicalLabel, ResolvesLabels) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not accepted
  } cases[] = {
      {"  Windows-1251 ", "windows-1251"},
      {"CP1251", "windows-1251"},
      {"ibm866", "cp866"},
      {"866", "cp866"},
      {"windows-1257", "cp1257"},
      {"x-cp1253", "cp1253"},
      {"latin1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"iso-8859-1", "iso-8859-1"},
      {"ISO-8859-9", "iso-8859-9"},
      {"latin5", "cp1254"},
      {"unicode", "utf-16le"},
      {"utf-16", "utf-16le"},
      {"unicodefffe", "utf-16be"},
      {"UTF8", "utf-8"},
      {"\tkoi8\n", "koi8-r"},
      {"x-gbk", "gbk"},
      {"gb2312", "gbk"},
      {"sjis", "shift_jis"},
      {"big5-hkscs", "big5"},
      {"ks_c_5601-1987", "euc-kr"},
      {"", nullptr},
      {"   ", nullptr},
      {"macintosh", nullptr},
      {"windows-1258", nullptr},
      {"gb18030", nullptr},
      {"euc-jp", nullptr},
      {"iso-2022-jp", nullptr},
      {"replacement", nullptr},
      {"x-user-defined", nullptr},
      {"klingon", nullptr},
      {"koi8 r", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CanonicalLabel(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.in;
    }
  }
  ASSERT_EQ(CanonicalLabels().size(), 30u);
  // A canonical label must resolve to itself, so a label that has been resolved once can be passed
  // through again without changing.
  for (const auto& l : CanonicalLabels()) EXPECT_EQ(CanonicalLabel(l).value_or(""), l);
}

// One mark of the label's own byte order is removed. An odd last byte or a cut pair becomes
// U+FFFD, while utf-8 input comes back byte for byte even when it is invalid. An unassigned byte
// is not handled alike in all tables: 98 in windows-1251 gives U+0098, but AA in cp1253 gives
// U+FFFD.
TEST(Decode, ConvertsStoredBytes) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  } cases[] = {
      {"utf-16le", B({0xFF, 0xFE, 0x41, 0x00}), "A"},
      {"utf-16be", B({0xFE, 0xFF, 0x00, 0x41}), "A"},
      // A mark of the other byte order, or a second mark, stays in the text.
      {"utf-16be", B({0xFF, 0xFE, 0x00, 0x41}), "\uFFFEA"},
      {"utf-16le", B({0xFF, 0xFE, 0xFF, 0xFE, 0x41, 0x00}), "\uFEFFA"},
      {"utf-16le", B({0x41, 0x00, 0x42}), "A\uFFFD"},
      {"utf-8", B({0x61, 0xFF, 0xC3}), B({0x61, 0xFF, 0xC3})},
      {"windows-1251", B({0xC0, 0xE1, 0xE2, 0x98}), "Абв\u0098"},
      {"cp1253", B({0xC1, 0xAA}), "Α\uFFFD"},
      {"koi8-r", B({0xE1, 0xC2, 0xD7}), "Абв"},
      {"cp866", B({0x80, 0xA1, 0xA2}), "Абв"},
      {"iso-8859-1", B({0x80}), "€"},  // really windows-1252
      {"shift_jis", B({0x82, 0xA0, 0x82}), "あ\uFFFD"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.label, c.in);
    ASSERT_TRUE(got.has_value()) << c.label;
    EXPECT_EQ(*got, c.want) << c.label;
  }
  auto bad = Decode("klingon", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(is(bad.error(), kUnknownLabel));
  EXPECT_EQ(bad.error().message(), "docencoding: unknown label: \"klingon\"");
}

TEST(Encode, StrictRefusesWithReport) {
  auto ok = Encode("koi8-r", "Hello, world");
  ASSERT_TRUE(ok.status.has_value());
  EXPECT_EQ(ok.bytes, "Hello, world");
  EXPECT_EQ(ok.total, 0);
  EXPECT_TRUE(ok.lossy.empty());

  auto cyr = Encode("KOI8-R", "Привет");
  ASSERT_TRUE(cyr.status.has_value());
  EXPECT_EQ(cyr.bytes, B({0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4}));

  // The total counts occurrences and the list holds distinct characters in order of first
  // appearance: two "€" and one "✓" make a total of 3 with 2 entries. A refused text yields no
  // bytes at all, not even the part that could be encoded.
  auto lossy = Encode("koi8-r", "€ a ✓ b €");
  ASSERT_FALSE(lossy.status.has_value());
  EXPECT_TRUE(is(lossy.status.error(), kNotRepresentable));
  EXPECT_EQ(lossy.status.error().message(),
            "docencoding: 3 rune(s) not representable in koi8-r: docencoding: text not representable in target "
            "encoding");
  EXPECT_TRUE(lossy.bytes.empty());
  EXPECT_EQ(lossy.total, 3);
  ASSERT_EQ(lossy.lossy.size(), 2u);
  EXPECT_EQ(lossy.lossy[0].rune, "€");
  EXPECT_EQ(lossy.lossy[0].count, 2);
  EXPECT_EQ(lossy.lossy[1].rune, "✓");
  EXPECT_EQ(lossy.lossy[1].count, 1);
  EXPECT_EQ(OrderedJson(lossy.lossy).dump(), R"([{"rune":"€","count":2},{"rune":"✓","count":1}])");

  // Malformed input has its own error, so a caller can tell a broken source text from a character
  // the target lacks.
  auto invalid = Encode("windows-1251", B({0x61, 0xFF}));
  ASSERT_FALSE(invalid.status.has_value());
  EXPECT_TRUE(is(invalid.status.error(), kInvalidUTF8));
  EXPECT_EQ(invalid.status.error().message(),
            "docencoding: input is not valid UTF-8 (target windows-1251): docencoding: input is not valid UTF-8");

  auto unknown = Encode("macintosh", "a");
  ASSERT_FALSE(unknown.status.has_value());
  EXPECT_TRUE(is(unknown.status.error(), kUnknownLabel));
  EXPECT_EQ(unknown.status.error().message(), "docencoding: unknown label: \"macintosh\"");

  // UTF-8 is copied as it is, even when invalid.
  auto utf8 = Encode("utf-8", B({0x61, 0xFF}));
  ASSERT_TRUE(utf8.status.has_value());
  EXPECT_EQ(utf8.bytes, B({0x61, 0xFF}));
}

// Unlike Encode, EncodeLossy succeeds on such input and writes a replacement, yet still reports
// what was lost. In C3 28 A0 the 28 is a valid "(", so it separates two runs; with the run FF FE
// FD before it that makes three replacements. UTF-16 output starts with a byte order mark, also
// when nothing was lost.
TEST(Encode, LossyReplaces) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
    std::int64_t total;
    std::vector<std::pair<std::string, std::int64_t>> report;
  } cases[] = {
      {"windows-1251", "a✓b", "a?b", 1, {{"✓", 1}}},
      // Each run of invalid bytes is one U+FFFD and one replacement.
      {"windows-1251", "x" + B({0xFF, 0xFE, 0xFD}) + "y" + B({0xC3, 0x28, 0xA0}) + "z", "x?y?(?z", 3, {{"\uFFFD", 3}}},
      {"koi8-r", B({0xE2, 0x82}) + "Я" + B({0x80, 0x80, 0x80}), "?\xF1?", 2, {{"\uFFFD", 2}}},
      // An encoding that holds U+FFFD writes it for invalid input.
      {"utf-16le", B({0xFF}), B({0xFF, 0xFE, 0xFD, 0xFF}), 1, {{"\uFFFD", 1}}},
      {"utf-16be", "A", B({0xFE, 0xFF, 0x00, 0x41}), 0, {}},
      {"utf-16le", "A", B({0xFF, 0xFE, 0x41, 0x00}), 0, {}},
      {"utf-16le", "😀", B({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), 0, {}},
      {"shift_jis", "¥‾−ｱ", B({0x5C, 0x7E, 0x81, 0x7C, 0xB1}), 0, {}},
      {"gbk", "€", B({0x80}), 0, {}},
      {"gbk", "\uE78D", B({0xA6, 0xD9}), 0, {}},
      {"gbk", "\uE5E5", "?", 1, {{"\uE5E5", 1}}},
      {"gbk", "😀", "?", 1, {{"😀", 1}}},
      {"euc-kr", "가", B({0xB0, 0xA1}), 0, {}},
  };
  for (const auto& c : cases) {
    auto got = EncodeLossy(c.label, c.in);
    ASSERT_TRUE(got.status.has_value()) << c.label << " " << c.in;
    EXPECT_EQ(got.bytes, c.want) << c.label << " " << c.in;
    EXPECT_EQ(got.total, c.total) << c.label << " " << c.in;
    // The entries are copied into plain pairs so that the whole report, order included, is
    // compared in one step.
    std::vector<std::pair<std::string, std::int64_t>> report;
    for (const auto& r : got.lossy) report.emplace_back(r.rune, r.count);
    EXPECT_EQ(report, c.report) << c.label << " " << c.in;
  }
  auto unknown = EncodeLossy("", "a");
  ASSERT_FALSE(unknown.status.has_value());
  EXPECT_TRUE(is(unknown.status.error(), kUnknownLabel));
}

// Every character a decoder produces from a single byte or pair encodes back
// to bytes that decode to it again; the only refusals are the ones the
// Standard's encoders make on purpose.
TEST(Encode, RoundTripsEveryDecodedCharacter) {
  for (const auto& label : CanonicalLabels()) {
    if (label == "utf-8" || label.starts_with("utf-16")) continue;
    std::vector<std::string> inputs;
    // Gives 128 single bytes and 128 times 191 pairs for each encoding. Second bytes start at
    // 0x40, so the four-byte GBK forms, whose second byte is a digit, are not part of this round
    // trip.
    for (unsigned a = 0x80; a <= 0xFF; a++) {
      inputs.push_back(B({a}));
      for (unsigned b = 0x40; b <= 0xFE; b++) inputs.push_back(B({a, b}));
    }
    int refused = 0;
    for (const auto& in : inputs) {
      auto text = Decode(label, in);
      ASSERT_TRUE(text.has_value());
      char32_t cp = 0;
      // Keeps just the inputs that decode to one real character. nextUTF8 returns the length of
      // the first character, so it equals the whole size when nothing follows. This drops pairs in
      // single-byte encodings, which decode to two characters, and the Big5 pairs that stand for
      // two code points.
      if (text->empty() || nextUTF8(*text, 0, cp) != static_cast<int>(text->size()) || cp == 0xFFFD) continue;
      auto enc = Encode(label, *text);
      if (!enc.status) {
        bool expected = (label == "big5" && in.size() == 2 && (unsigned char)in[0] < 0xA1) ||  // HKSCS below A1
                        (label == "shift_jis" && cp >= 0xE000 && cp <= 0xE757) ||  // user-defined area
                        (label == "gbk" && cp == 0xE5E5);
        EXPECT_TRUE(expected) << label << " refuses U+" << std::hex << static_cast<unsigned>(cp);
        refused++;
        continue;
      }
      // The comparison is on the text, not the bytes: where several pairs decode to the same
      // character, the encoder can return just one of them.
      EXPECT_EQ(Decode(label, enc.bytes).value_or(""), *text) << label << " U+" << std::hex << static_cast<unsigned>(cp);
      if (in.size() == 1) {
        EXPECT_EQ(enc.bytes, in) << label;  // single-byte tables have no duplicates
      }
    }
    if (label == "koi8-r" || label == "euc-kr") {
      EXPECT_EQ(refused, 0) << label;
    }
  }
}

// Covers three separate questions about raw bytes: whether a file looks binary, whether it is
// surely UTF-8, and whether decoded UTF-16 looks like text.
TEST(ByteTests, BinaryConfidentAndSane) {
  // A NUL at offset 100 marks the text as binary and one at 69999 does not, so just the beginning
  // of the input is examined.
  std::string late(70000, 'a');
  late[69999] = '\0';
  std::string early(200, 'a');
  early[100] = '\0';
  struct Case {
    std::string in;
    bool want;
  } binary[] = {
      {"", false},
      {"plain text", false},
      {B({0xFF, 0xFE, 0x00, 0x00, 0x41}), true},
      {B({0xFE, 0xFF, 0x00, 0x00}), true},
      {B({0xFF, 0xFE, 0x41, 0x00}), false},
      {B({0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00}), false},
      {B({0xFF, 0xFE, 0x00}), false},
      {late, false},
      {early, true},
  };
  // After a UTF-16 mark, zero bytes are normal and do not make the input binary. The exception is
  // two zeros directly behind the mark; in FE FF 00 41 00 00 they come later and are accepted.
  for (const auto& c : binary) EXPECT_EQ(IsBinaryPreview(c.in), c.want) << testing::PrintToString(c.in.substr(0, 8));

  // Plain ASCII is valid UTF-8 but gives no evidence for it, so the answer is false until a
  // well-formed multi-byte character appears.
  EXPECT_FALSE(IsConfidentUTF8("plain ascii"));
  EXPECT_FALSE(IsConfidentUTF8(""));
  EXPECT_TRUE(IsConfidentUTF8("ё"));
  EXPECT_FALSE(IsConfidentUTF8(B({0xB8})));  // ё in windows-1251

  // The result has 100 characters whatever the arguments, so the first argument is also the
  // percentage of penalised ones.
  auto text = [](int penalised, char32_t ch) {
    std::string s;
    for (int i = 0; i < 100 - penalised; i++) s += 'a';
    for (int i = 0; i < penalised; i++) appendUTF8(s, ch);
    return s;
  };
  EXPECT_TRUE(UTF16BodySane(""));
  // Two penalised characters in 100 still pass and three do not, so these two lines hold the limit
  // from both sides.
  EXPECT_TRUE(UTF16BodySane(text(2, 0x01)));
  EXPECT_FALSE(UTF16BodySane(text(3, 0x01)));
  EXPECT_FALSE(UTF16BodySane(text(3, 0x0B)));    // vertical tab counts
  EXPECT_FALSE(UTF16BodySane(text(3, 0x7F)));
  EXPECT_FALSE(UTF16BodySane(text(3, 0xFFFD)));
  EXPECT_TRUE(UTF16BodySane(text(50, 0x85)));    // C1 controls do not
  EXPECT_TRUE(UTF16BodySane(text(50, 0x0C)));
  EXPECT_TRUE(UTF16BodySane(text(50, '\t')));
  EXPECT_FALSE(UTF16BodySane(std::string(97, 'a') + B({0xFF, 0xFE, 0xFD})));  // invalid bytes count one each
}

// The block-wise check must agree with decoding character by character on
// every kind of text: pieces of one to four bytes, broken and overlong
// sequences, surrogates, NUL bytes, and sequences cut at the end or across
// a block.
TEST(ValidUTF8, AgreesWithDecodingEachCharacter) {
  // The slow but simple answer to compare with: it steps one character at a time, and nextUTF8
  // returns 0 at the first malformed sequence.
  auto reference = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp;
      int n = nextUTF8(s, i, cp);
      if (n == 0) return false;
      i += static_cast<std::size_t>(n);
    }
    return true;
  };
  // The order matters, because the picks below go by index: 0 to 8 are whole characters, and from
  // 9 on come the fragments, the forbidden sequences and a NUL. Put a new valid piece among the
  // first nine and adjust both ranges.
  const std::vector<std::string> pieces = {
      "a", " ", "abcdefgh", "\xD0\x9C", "\xD0\xB8", "\xD1\x80", "\xC2\xAB", "\xE2\x80\x94", "\xF0\x9F\x98\x80",
      "\xD0", "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF5", "\xFF", "\xE2\x80", "\xF0\x9F\x98", std::string(1, '\0')};
  // The seed is fixed so that a failing string comes up again on the next run.
  std::mt19937 rnd(1217);
  int valid = 0, invalid = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string s;
    const int count = std::uniform_int_distribution<int>(0, 40)(rnd);
    // Mostly good pieces, so that long valid runs (and their block edges) occur.
    for (int k = 0; k < count; ++k) {
      // One piece in 31 on average comes from the second group, so a string of 20 pieces has none
      // of them about half the time.
      const bool bad = std::uniform_int_distribution<int>(0, 30)(rnd) == 0;
      const std::size_t pick = bad ? std::uniform_int_distribution<std::size_t>(9, pieces.size() - 1)(rnd)
                                   : std::uniform_int_distribution<std::size_t>(0, 8)(rnd);
      s += pieces[pick];
    }
    // The expected result has to come from the reference, not from the picks: a lone D0 followed
    // by a lone 80 joins into a valid character, and NUL is valid UTF-8 too.
    const bool want = reference(s);
    (want ? valid : invalid)++;
    ASSERT_EQ(validUTF8(s), want) << ::testing::PrintToString(s);
    // The same pass also tells a NUL among the first bytes.
    for (std::size_t within : {std::size_t{0}, std::size_t{7}, std::size_t{16}, std::size_t{65536}}) {
      // The limits reach from no bytes at all to more than any string here can hold, which is 40
      // pieces of 8 bytes, or 320. With 0 no NUL may be reported, wherever one stands.
      const bool nul = s.substr(0, std::min(within, s.size())).find('\0') != std::string::npos;
      const UTF8Scan scan = scanUTF8(s, within);
      ASSERT_EQ(scan.nul, nul) << within << " " << ::testing::PrintToString(s);
      // Once a NUL is found, the valid field is not compared, so callers should look at nul first.
      if (!nul) {
        ASSERT_EQ(scan.valid, want) << within << " " << ::testing::PrintToString(s);
      }
    }
  }
  // Makes sure the generator produced plenty of both kinds; otherwise a scan that gives the same
  // answer for everything could pass.
  EXPECT_GT(valid, 1000);
  EXPECT_GT(invalid, 1000);
}

}  // namespace
}  // namespace quorvel::docencoding

namespace quorvel::docencoding {
namespace {

// The EUC-KR index ends before the pairs of the last lead bytes: those
// pointers name no character (and must not read past the table).
TEST(Decode, EucKrPointersPastTheIndexAreErrors) {
  // The second byte decides how much is consumed. An ASCII byte such as 4B is kept and comes out
  // as "K" after the U+FFFD, whereas FE is swallowed together with its lead, leaving a single
  // U+FFFD.
  EXPECT_EQ(Decode("euc-kr", "\xFE\x4B").value_or(""), "\xEF\xBF\xBDK");
  EXPECT_EQ(Decode("euc-kr", "\xFE\xFE").value_or(""), "\xEF\xBF\xBD");
  EXPECT_EQ(Decode("euc-kr", "\xFD\xFE").value_or(""), "\xE8\xA9\xB0");  // the index's last entry, U+8A70
}

}  // namespace
}  // namespace quorvel::docencoding
