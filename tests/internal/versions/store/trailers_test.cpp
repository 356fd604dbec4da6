/*
 * Checks how a version's metadata is written into a commit message and read back: a title, a blank
 * line, then one "key: value" trailer per line. The tests compare exact bytes on the way out and
 * exact error texts on the way in, so a change of order, escaping or wording fails them. Encoding
 * validates the metadata first and cleans the title; reading goes either straight to the parser or
 * through a gate that first turns away commits without a version trailer.
 */
#include "internal/versions/store/trailers.h"

#include <gtest/gtest.h>

#include "internal/versions/errors.h"

namespace quorvel::versions {
namespace {

// The smallest metadata that encodes: only the four required trailers. Tests start from a fresh
// copy and change what they need.
Metadata manualBook() {
  Metadata m;
  m.Version = 2;
  m.Kind = "manual";
  m.Path = "Роман";
  m.PathKind = "dir";
  return m;
}

TEST(Trailers, ExactBytesInOrder) {
  Metadata m = manualBook();
  // One name for each kind of escaping: HTML characters, the U+2028 line separator, a byte that is
  // not valid UTF-8, and a quote.
  m.Exclude = {"Заметки & <черновик>", "a\xE2\x80\xA8" "b", "bad\xFFname", "q\""};
  m.ExcludeMedia = {"images", "video"};
  m.RestoredFrom = "0123456789abcdef0123456789abcdef01234567";
  m.ParentVersion = "89abcdef0123456789abcdef0123456789abcdef";
  m.RemoteHeads = {"1111111111111111111111111111111111111111", "2222222222222222222222222222222222222222"};
  auto msg = m.encode("  Глава\r\n\tвторая  ");
  ASSERT_TRUE(msg) << msg.error().message();
  // The order of the trailers is fixed and doesn't follow the order of assignment: Parent-Version
  // precedes Restored-From although it was set later. In the title the outer spaces go, the CR LF
  // pair becomes one space and the tab stays.
  EXPECT_EQ(*msg,
            "Глава \tвторая\n"
            "\n"
            "Quorvel-Version: 2\n"
            "Quorvel-Kind: manual\n"
            "Quorvel-Path: Роман\n"
            "Quorvel-Path-Kind: dir\n"
            "Quorvel-Exclude: [\"Заметки \\u0026 \\u003cчерновик\\u003e\",\"a\\u2028b\",\"bad\\ufffdname\","
            "\"q\\\"\"]\n"
            "Quorvel-Exclude-Media: images,video\n"
            "Quorvel-Parent-Version: 89abcdef0123456789abcdef0123456789abcdef\n"
            "Quorvel-Restored-From: 0123456789abcdef0123456789abcdef01234567\n"
            "Quorvel-Remote-Heads: 1111111111111111111111111111111111111111,2222222222222222222222222222222222222222\n");

  auto back = commitMetadata(*msg);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Title, "Глава \tвторая");
  // Entry 2 is not compared: its invalid byte was written as U+FFFD, so the original name can't
  // come back.
  EXPECT_EQ(back->Exclude[0], "Заметки & <черновик>");
  EXPECT_EQ(back->Exclude[1], "a\xE2\x80\xA8" "b");
  EXPECT_EQ(back->Exclude[3], "q\"");
  EXPECT_EQ(back->ExcludeMedia, m.ExcludeMedia);
  EXPECT_EQ(back->RemoteHeads, m.RemoteHeads);
  EXPECT_EQ(back->RestoredFrom, m.RestoredFrom);
  EXPECT_EQ(back->Version, 2);

  // The minimal form: only the four required trailers.
  auto plain = manualBook().encode("Черновик");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "Черновик\n\nQuorvel-Version: 2\nQuorvel-Kind: manual\nQuorvel-Path: Роман\nQuorvel-Path-Kind: dir\n");
}

TEST(Trailers, ValidateRefuses) {
  struct Case {
    void (*change)(Metadata&);
    const char* text;
  };
  const Case cases[] = {
      {[](Metadata& m) { m.Version = 0; }, "version must be positive"},
      {[](Metadata& m) { m.Kind = "Manual"; }, "kind \"Manual\""},
      {[](Metadata& m) { m.Path = "a/../b"; }, "path \"a/../b\""},
      {[](Metadata& m) { m.PathKind = "folder"; }, "path kind \"folder\""},
      {[](Metadata& m) { m.Exclude = {"ok", "/abs"}; }, "excluded path \"/abs\""},
      {[](Metadata& m) { m.ExcludeMedia = {"audio"}; }, "media exclusion \"audio\""},
      {[](Metadata& m) { m.Kind = "restore-file"; }, "restore-file needs a file"},
      {[](Metadata& m) { m.RestoredFile = "Роман/a.html"; }, "a file restore is only valid for restore-file"},
  };
  // Each case breaks a single field of otherwise valid metadata, so the error can only come from
  // that field. The last two cases hold the rule in both directions: a restore-file needs a file,
  // and no other kind may carry one.
  for (const auto& c : cases) {
    Metadata m = manualBook();
    c.change(m);
    auto msg = m.encode("t");
    ASSERT_FALSE(msg) << c.text;
    EXPECT_EQ(msg.error().message(), c.text);
  }
}

TEST(Trailers, ParseTable) {
  const std::string block = "Quorvel-Version: 2\nQuorvel-Kind: manual\nQuorvel-Path: Book\nQuorvel-Path-Kind: dir\n";
  struct Case {
    std::string message;
    const char* error;  // empty: parses
  };
  // The accepted forms show what the parser tolerates: CR LF, extra blank lines, trailers in any
  // order, spaces around keys and values, and "+2" as a number. Everything after the first blank
  // line must be a trailer, so body text is malformed. Media names are trimmed before they are
  // checked, while a remote head keeps its leading space and is refused as " 12". In the last case
  // no blank line ends the title, so the version line is not taken as a trailer.
  const Case cases[] = {
      {"Line one\nline two\n\n" + block, ""},
      {"Title\r\n\r\nQuorvel-Version: 2\r\nQuorvel-Kind: manual\r\nQuorvel-Path: Book\r\nQuorvel-Path-Kind: dir\r\n", ""},
      {"Title\n\n\n  \n" + block + "\n", ""},
      {"Title\n\n Quorvel-Path-Kind :dir \nQuorvel-Path: Book\nQuorvel-Kind: manual\nQuorvel-Version: +2\n", ""},
      {"Title\n\n" + block + "Signed-off-by: A <a@b>\n", "unknown key \"Signed-off-by\""},
      {"Title\n\nBody text.\n\n" + block, "malformed trailer \"Body text.\""},
      {"Title\n\n" + block + "Quorvel-Kind: manual\n", "duplicate key \"Quorvel-Kind\""},
      {"Title\n\nQuorvel-Version: 0\nQuorvel-Kind: manual\nQuorvel-Path: Book\nQuorvel-Path-Kind: dir\n",
       "version \"0\""},
      {"Title\n\nQuorvel-Version: 2\nQuorvel-Kind: manual\nQuorvel-Path: Book\n", "required trailer missing"},
      {"Title\n\nQuorvel-Version: 2\nQuorvel-Kind: restore-file\nQuorvel-Path: Book\nQuorvel-Path-Kind: dir\n",
       "restore-file needs Quorvel-Restored-File"},
      {"Title\n\n" + block + "Quorvel-Restored-File: Book/a.html\n",
       "Quorvel-Restored-File is only valid for restore-file"},
      {"\n\n" + block, "title missing"},
      {"Title\n\n" + block + "Quorvel-Exclude: [1]\n", "exclusion list: not an array of strings"},
      {"Title\n\n" + block + "Quorvel-Exclude: [\"a/../b\"]\n", "excluded path \"a/../b\""},
      {"Title\n\n" + block + "Quorvel-Exclude-Media: images, sound\n", "media exclusion \"sound\""},
      {"Title\n\n" + block + "Quorvel-Remote-Heads: 1111111111111111111111111111111111111111, 12\n",
       "remote head \" 12\""},
      {"Title\n\n" + block + "Quorvel-Restored-From: xyz\n", "restored from \"xyz\""},
      {"Title\n\n" + block + "Quorvel-Parent-Version: 1234\n", "parent version \"1234\""},
      {"Title only\nQuorvel-Version: 2\n", "commit was not written by this app"},
  };
  for (const auto& c : cases) {
    auto m = parseMetadata(c.message);
    // Wrapped in a string so that the text is compared and not the pointer.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(m) << c.message << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.message;
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
  auto two = parseMetadata(cases[0].message);
  // Parsing keeps a line break inside the title, whereas encoding would flatten it to a space.
  EXPECT_EQ(two->Title, "Line one\nline two");
  // A JSON null counts as an empty list, unlike [1] in the table, which is an error.
  auto nullList = parseMetadata("T\n\n" + block + "Quorvel-Exclude: null\n");
  ASSERT_TRUE(nullList);
  EXPECT_TRUE(nullList->Exclude.empty());

  // The gate: no Quorvel-Version line at all is refused before parsing.
  auto foreign = commitMetadata("Fix typo\n\nSigned-off-by: A <a@b>\n");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(kNotOurCommit));
  // The gate wants the key at the very start of a line, so one leading space hides it, even though
  // the parser accepts such a space before a key.
  EXPECT_FALSE(hasVersionTrailer("T\n\n Quorvel-Version: 2\n"));
  // The version line lets this message through the gate, so the error comes from the parser and
  // names the bad line.
  auto malformed = commitMetadata("T\n\nQuorvel-Version: 2\nbad line\n");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "malformed trailer \"bad line\"");
}

TEST(Trailers, Titles) {
  EXPECT_EQ(flattenTitle("  Первая\r\n\tвторая  "), "Первая \tвторая");
  // A run of control characters becomes one space. The literal is split because "\x7fb" would be
  // read as a single, longer hex escape.
  EXPECT_EQ(flattenTitle("a\x01\x7f" "b"), "a b");
  EXPECT_EQ(flattenTitle(" \n "), "");
  EXPECT_EQ(flattenTitle("x\xFFy"), "x\xEF\xBF\xBDy");
  // Only the first line counts, and its double space shrinks to one. With an empty first line the
  // title is empty; the body is not used in its place.
  EXPECT_EQ(ExternalTitle("Fix  typo\r\nbody"), "Fix typo");
  EXPECT_EQ(ExternalTitle("\nbody"), "");

  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 2 is March and month 11 below is
  // December.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  // The day is written without padding, the hour and minute with two digits: 5, but 09:07.
  EXPECT_EQ(generatedTitle(t), "Версия от 5 марта 2026, 09:07");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  EXPECT_EQ(generatedTitle(t), "Версия от 31 декабря 2026, 23:59");

  // An empty or all-space title gets the date title of now.
  auto msg = manualBook().encode(" \r\n ");
  ASSERT_TRUE(msg);
  // Only the prefix is compared, since the rest depends on when the test runs.
  EXPECT_TRUE(msg->starts_with("Версия от ")) << *msg;
}

}  // namespace
}  // namespace quorvel::versions
