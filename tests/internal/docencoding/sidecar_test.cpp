/*
 * Checks the small JSON record that names a document's encoding: where it lives, which contents
 * are accepted, how it is written, read and removed, and how it steers decoding. The fixture gives
 * each file-system test a temporary directory holding one document, whose record sits in a
 * dot-prefixed folder beside it. Tests store a record through WriteSidecar, or raw bytes through
 * put(), and then look at ReadSidecar or at the file itself. The last test turns the shared
 * Russian paragraph into other encodings and checks what comes back with and without a record.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "internal/docencoding/docencoding.h"
#include "tests/internal/docencoding/sample_text.h"

namespace quorvel::docencoding {
namespace {

namespace fs = std::filesystem;

class SidecarTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/docenc-sidecar-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "book");
    doc_ = (root_ / "book" / "ch1.html").string();
    std::ofstream(doc_) << "text";
  }
  void TearDown() override {
    // The error_code overload reports failure without throwing, so cleanup cannot abort the test
    // run.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Spelled out by hand instead of through CompanionDir, so a change to the stored layout fails
  // these tests.
  std::string sidecarFile() const { return (root_ / "book" / ".ch1.html" / "encoding.json").string(); }
  // Goes around WriteSidecar so that contents it would refuse can be stored. The stream is a
  // temporary, closed at the end of its statement, so the bytes are on disk before the next read;
  // a second call replaces the first content.
  void put(const std::string& content) {
    fs::create_directories(root_ / "book" / ".ch1.html");
    std::ofstream(sidecarFile(), std::ios::binary) << content;
  }

  fs::path root_;
  std::string doc_;
};

// The dot goes before the last component and the extension stays. Repeated slashes and "."
// components are dropped, so two spellings of one path share a folder. Relative paths are accepted
// here, although reading and writing a record refuse them.
TEST(CompanionDir, Names) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/b/c.txt", "a/b/.c.txt"},
      {"c.txt", ".c.txt"},
      {"notes", ".notes"},
      {"book/ch1.html", "book/.ch1.html"},
      {"/lib/book/ch1.html", "/lib/book/.ch1.html"},
      {"/lib//book/./ch1.html", "/lib/book/.ch1.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompanionDir(c.in), c.want) << c.in;
}

// Keys match in any letter case, but the source value must be exactly "user" or "auto": the key
// "Source" passes and the value "User" does not. The version must be the number 1, not the string
// "1". Label aliases come back in canonical form, as CP1251 becomes windows-1251, and unknown keys
// are ignored.
TEST(SidecarFromBytes, Validation) {
  struct Case {
    const char* json;
    const char* encoding;  // nullptr: not found
    const char* source;
  } cases[] = {
      {R"({"version":1,"encoding":"windows-1251","source":"user"})", "windows-1251", "user"},
      {R"({"version":1,"encoding":"CP1251","source":"auto"})", "windows-1251", "auto"},
      {R"({"version":1,"encoding":"ibm866","source":"auto","extra":[1,2]})", "cp866", "auto"},
      {R"({"Version":1,"ENCODING":"koi8-r","Source":"user"})", "koi8-r", "user"},
      {R"({"version":2,"encoding":"koi8-r","source":"user"})", nullptr, nullptr},
      {R"({"encoding":"koi8-r","source":"user"})", nullptr, nullptr},
      {R"({"version":"1","encoding":"koi8-r","source":"user"})", nullptr, nullptr},
      {R"({"version":1,"encoding":"koi8-r","source":"manual"})", nullptr, nullptr},
      {R"({"version":1,"encoding":"koi8-r","source":"User"})", nullptr, nullptr},
      {R"({"version":1,"encoding":"macintosh","source":"user"})", nullptr, nullptr},
      {R"({"version":1,"encoding":"","source":"user"})", nullptr, nullptr},
      {R"({"version":1,"encoding":"koi8-r","source":"user")", nullptr, nullptr},
      {R"([1])", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = SidecarFromBytes(c.json);
    if (c.encoding == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.json;
      // Rows expected to fail end here, because their null encoding must not reach the std::string
      // comparisons below.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(got->version, 1);
    EXPECT_EQ(got->encoding, c.encoding) << c.json;
    EXPECT_EQ(got->source, c.source) << c.json;
  }
}

// The steps build on each other: each one starts from the record the previous one left on disk.
TEST_F(SidecarTest, WriteReadRemove) {
  EXPECT_FALSE(ReadSidecar(doc_).has_value());  // no companion directory yet

  ASSERT_TRUE(WriteSidecar(doc_, Sidecar{1, "Windows-1251", "user"}).has_value());
  auto bytes = readFile(sidecarFile());
  ASSERT_TRUE(bytes.has_value());
  // Pins the exact bytes: canonical label, fixed key order, no spaces and no final newline.
  EXPECT_EQ(*bytes, R"({"version":1,"encoding":"windows-1251","source":"user"})");
  EXPECT_EQ(bytes->size(), 55u);
  struct stat st{};
  ASSERT_EQ(::stat(sidecarFile().c_str(), &st), 0);
  // The mask drops the file type bits. A file left with the 0600 mode that mkstemp gives would
  // fail here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto read = ReadSidecar(doc_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->encoding, "windows-1251");
  EXPECT_EQ(read->source, "user");

  // The caller's version is neither checked nor stored: 7 goes in and 1 is written. The earlier
  // record is replaced whole.
  ASSERT_TRUE(WriteSidecar(doc_, Sidecar{7, "ibm866", "auto"}).has_value());
  EXPECT_EQ(readFile(sidecarFile()).value_or(""), R"({"version":1,"encoding":"cp866","source":"auto"})");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(root_ / "book" / ".ch1.html")) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);  // no temporary file left behind

  // A document that does not exist yet is fine.
  std::string fresh = (root_ / "new" / "deep" / "doc.txt").string();
  ASSERT_TRUE(WriteSidecar(fresh, Sidecar{1, "koi8-r", "auto"}).has_value());
  EXPECT_TRUE(fs::is_regular_file(root_ / "new" / "deep" / ".doc.txt" / "encoding.json"));

  // Only the file is deleted. Removing a record that is already gone counts as success, so callers
  // need not check first.
  ASSERT_TRUE(RemoveSidecar(doc_).has_value());
  EXPECT_FALSE(fs::exists(sidecarFile()));
  EXPECT_TRUE(fs::is_directory(root_ / "book" / ".ch1.html"));  // the folder stays
  EXPECT_TRUE(RemoveSidecar(doc_).has_value());
  EXPECT_FALSE(ReadSidecar(doc_).has_value());
}

TEST_F(SidecarTest, ReadTreatsProblemsAsAbsent) {
  put(R"({"version":1,"encoding":"macintosh","source":"user"})");
  EXPECT_FALSE(ReadSidecar(doc_).has_value());
  put("not json");
  EXPECT_FALSE(ReadSidecar(doc_).has_value());
  put(R"({"version":1,"encoding":"CP1251","source":"auto"})");
  // The empty Sidecar stands in for a missing record, so absence shows up as a failed comparison
  // instead of a read of an empty optional.
  EXPECT_EQ(ReadSidecar(doc_).value_or(Sidecar{}).encoding, "windows-1251");
  // A path that writing would reject with an error simply has no record when read.
  EXPECT_FALSE(ReadSidecar("relative/ch1.html").has_value());
  EXPECT_FALSE(ReadSidecar((root_ / "book").string()).has_value());
}

TEST_F(SidecarTest, WriteRefusals) {
  auto bad = WriteSidecar(doc_, Sidecar{1, "koi8-r", "manual"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(is(bad.error(), kInvalidSidecarSource));
  EXPECT_EQ(bad.error().message(), "docencoding: invalid sidecar source: \"manual\"");
  // The source is checked before anything is created, so a refused write leaves no empty folder
  // behind.
  EXPECT_FALSE(fs::exists(root_ / "book" / ".ch1.html"));

  auto label = WriteSidecar(doc_, Sidecar{1, "macintosh", "user"});
  ASSERT_FALSE(label.has_value());
  EXPECT_TRUE(is(label.error(), kUnknownLabel));
  EXPECT_EQ(label.error().message(), "docencoding: unknown label: \"macintosh\"");

  std::string folder = (root_ / "book").string();
  // Writing and removing must refuse the same paths: an existing directory, relative and empty
  // paths, the root, a trailing separator of either kind, and a final "..".
  for (const std::string& p : {folder, std::string("book/ch1.html"), std::string(""), std::string("/"),
                               doc_ + "/", doc_ + "\\", (root_ / "book" / "..").string()}) {
    auto w = WriteSidecar(p, Sidecar{1, "koi8-r", "user"});
    ASSERT_FALSE(w.has_value()) << p;
    EXPECT_TRUE(is(w.error(), kBadDocumentPath)) << p;
    auto r = RemoveSidecar(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_TRUE(is(r.error(), kBadDocumentPath)) << p;
  }
  EXPECT_EQ(WriteSidecar("rel", Sidecar{1, "koi8-r", "user"}).error().message(),
            "docencoding: bad document path: \"rel\"");

  // A file where the companion directory should be: the file system's failure.
  std::ofstream((root_ / "book" / ".ch2.html").string()) << "x";
  auto blocked = WriteSidecar((root_ / "book" / "ch2.html").string(), Sidecar{1, "koi8-r", "user"});
  EXPECT_FALSE(blocked.has_value());
}

TEST_F(SidecarTest, DecodeForDisplayAndMatching) {
  const std::string& ru = testdata::kRussianParagraph;
  std::string cp1251 = EncodeLossy("windows-1251", ru).bytes;
  std::string invalid = "a\xFF\xFE";

  // Under a utf-8 label the bytes pass through untouched, even when they are not valid UTF-8.
  EXPECT_EQ(DecodeForDisplay(Sidecar{1, "utf-8", "user"}, invalid), invalid);
  // The label is trusted: windows-1251 bytes shown as KOI8-R.
  EXPECT_EQ(DecodeForDisplay(Sidecar{1, "koi8-r", "user"}, cp1251), Decode("koi8-r", cp1251).value());
  EXPECT_EQ(DecodeForDisplay(std::nullopt, cp1251), ru);
  EXPECT_EQ(DecodeForDisplay(std::nullopt, ru), ru);
  EXPECT_EQ(DecodeForDisplay(std::nullopt, "x\xFFy"), "x\xFFy");  // no guess
  // The explicit length keeps the two NUL bytes, where a C string would end. The same windows-1251
  // text is decoded when it stands alone, so it is the prefix that stops detection here.
  std::string binary = std::string("PK\x03\x04\x00\x00", 6) + cp1251;
  EXPECT_EQ(DecodeForDisplay(std::nullopt, binary), binary);

  // Starts like UTF-16 but decodes to mostly control characters.
  std::string fake("\xFF\xFE", 2);
  // Each unit is two little-endian bytes, one of them NUL, hence the length 2. Even i adds U+0061
  // and odd i adds U+0001, giving 25 of each.
  for (int i = 0; i < 50; i++) fake += std::string(i % 2 ? "\x01\x00" : "a\x00", 2);
  EXPECT_EQ(DecodeForDisplay(std::nullopt, fake), fake);
  std::string utf16 = EncodeLossy("utf-16le", ru).bytes;
  EXPECT_EQ(DecodeForDisplay(std::nullopt, utf16), ru);

  std::string withNul = "abc" + std::string(1, '\0') + "def";
  // With no record, a NUL byte makes the content count as having no text to match. This call and
  // the next rely on no record having been written yet.
  EXPECT_EQ(TextForMatching(doc_, withNul), "");
  EXPECT_EQ(TextForMatching(doc_, cp1251), ru);
  ASSERT_TRUE(WriteSidecar(doc_, Sidecar{1, "utf-16le", "user"}).has_value());
  // Dropping the two mark bytes leaves 61 00 62 00. Without the record written above, those NULs
  // would give an empty result, so the label has to be consulted first.
  std::string utf16Nul = EncodeLossy("utf-16le", "ab").bytes;
  EXPECT_EQ(TextForMatching(doc_, utf16Nul.substr(2)), "ab");  // no mark, NUL bytes, decoded anyway
}

}  // namespace
}  // namespace quorvel::docencoding
