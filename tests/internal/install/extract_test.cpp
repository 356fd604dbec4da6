/*
 * Checks how a release archive becomes an installed version folder and how a bad one is refused.
 * safeTarget is tested on its own with a table of raw entry names. The other tests build an
 * archive from a list of entries, usually a valid release with something added, changed or
 * dropped, and pass it to the service in a temporary install root. They then look at the error
 * kind or message and at what is left on disk.
 */
#include "internal/install/extract.h"

#include <nlohmann/json.hpp>

#include "tests/internal/install/fixture.h"

namespace quorvel::install::test {
namespace {

TEST(SafeTarget, NameRulesAppliedToTheRawName) {
  struct Case {
    std::string name;
    std::string target;  // when accepted
    std::string refusal;  // the text after the sentinel's, when refused
  };
  const std::string u = "архив содержит небезопасный путь или ссылку: ";
  // Messages quote the name with escapes, so a backslash appears doubled and a zero byte as \x00.
  // The name with the zero byte is built with an explicit length of 3, because a plain literal
  // would stop at the zero and arrive as "a".
  const std::vector<Case> cases = {
      {"VERSION", "VERSION", ""},
      {"./VERSION", "VERSION", ""},
      {"./", "", ""},
      {"a/./b/", "a/b", ""},
      {"", "", u + "пустое имя файла"},
      {"a\\b", "", u + "\"a\\\\b\" содержит недопустимый разделитель"},
      {"C:x", "", u + "\"C:x\" содержит недопустимый разделитель"},
      {std::string("a\0b", 3), "", u + "\"a\\x00b\" содержит нулевой байт"},
      {"/abs", "", u + "\"/abs\" — абсолютный путь"},
      {"/", "", u + "\"/\" — абсолютный путь"},
      {"a//b", "", u + "\"a//b\" содержит пустой сегмент"},
      {"../x", "", u + "\"../x\" выходит за пределы каталога"},
      {"a/../../x", "", u + "\"a/../../x\" выходит за пределы каталога"},
      // The first offending segment from the left decides.
      {"../a//b", "", u + "\"../a//b\" выходит за пределы каталога"},
      {"a//../b", "", u + "\"a//../b\" содержит пустой сегмент"},
  };
  for (const auto& c : cases) {
    auto r = safeTarget(c.name);
    // An empty refusal marks an accepted name. An empty target can't serve for that, since "./" is
    // accepted and yields one.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.target) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(kUnsafe));
      EXPECT_EQ(r.error().message(), c.refusal) << c.name;
    }
  }
}

// Gives each test its own install root, service and archive path. The default archive lies inside
// versions/, which matters because a successful unpack deletes it from there.
class Unpack : public ::testing::Test {
 protected:
  // Must stay the first member: svc and archive are initialised from it, and it has to outlive the
  // service when members are destroyed in reverse order.
  InstallRoot root;
  std::unique_ptr<Service> svc = root.service();
  std::string archive = root.path("versions/.tmp-download");

  Status unpack(const std::string& v = "2.3") { return svc->Unpack(archive, v, "https://h/r.tar.gz", "AB12"); }

  // No staging folder is left, and no version folder unless it succeeded.
  void expectStoreClean(bool installed = false) {
    for (const auto& n : namesIn(root.path("versions")))
      EXPECT_FALSE(n.starts_with(".staging-") || (n == "2.3" && !installed)) << n;
  }
};

TEST_F(Unpack, TarGzBecomesAnInstalledVersion) {
  auto entries = releaseEntries("2.3", "./");
  // An entry for the archive's own top folder, as tar writes when it packs ".". Its target is the
  // empty path and it must not be refused.
  entries.insert(entries.begin(), Entry{Entry::kDir, "./", "", 0700});
  entries.push_back(Entry{Entry::kDir, "./docs", "", 0700});
  entries.push_back(file("./docs/readme.txt", "read me", 0));
  writeTarGz(archive, entries);
  ASSERT_TRUE(unpack()) << unpack().error().message();

  const std::string dir = root.path("versions/2.3");
  EXPECT_EQ(readText(dir + "/quorvel.editor.gui"), unitContent("quorvel.editor.gui", "2.3"));
  // Modes stored in the archive don't carry over: the units were packed as 0644 and end as 0755,
  // the folder goes from 0700 to 0755, and the readme from 0 to 0644.
  for (auto u : kPayloadUnits) EXPECT_EQ(modeOf(dir + "/" + std::string(u)), 0755u);
  EXPECT_EQ(modeOf(dir + "/docs"), 0755u);
  EXPECT_EQ(modeOf(dir + "/docs/readme.txt"), 0644u);
  EXPECT_EQ(readText(dir + "/.env-example"), "PORT=8080\n");
  auto rec = readVersionJSON(dir);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->version, "2.3");
  EXPECT_EQ(rec->sourceURL, "https://h/r.tar.gz");
  // "AB12" can't be the file's real hash, so this also shows that Unpack records the value it is
  // given without matching it against the archive.
  EXPECT_EQ(rec->archiveSHA256, "AB12");
  EXPECT_EQ(rec->platform, "linux_amd64");
  EXPECT_FALSE(exists(archive));  // it lay in the store
  EXPECT_TRUE(svc->Installed("2.3"));
  expectStoreClean(true);
}

TEST_F(Unpack, ZipBecomesAnInstalledVersionAndAnArchiveOutsideTheStoreStays) {
  // Beside versions/ rather than in it, so a successful unpack leaves this file alone.
  archive = root.path("elsewhere.zip");
  auto entries = releaseEntries("2.3");
  entries.push_back(file("plain", "x", 0));  // no permission bits at all
  writeZip(archive, entries);
  ASSERT_TRUE(unpack()) << unpack().error().message();
  EXPECT_EQ(modeOf(root.path("versions/2.3/plain")), 0644u);
  EXPECT_EQ(modeOf(root.path("versions/2.3/quorvel.editor")), 0755u);
  EXPECT_TRUE(exists(archive));
}

TEST_F(Unpack, UnsafeEntriesAreRefusedAndLeaveNothing) {
  struct Case {
    std::string label;
    bool zip;
    Entry bad;
  };
  // Links are refused even when they point at VERSION in the same archive: the kind of entry
  // decides, not where it leads.
  const std::vector<Case> cases = {
      {"tar ../", false, file("../x", "x")},
      {"tar a/../../x", false, file("a/../../x", "x")},
      {"tar absolute", false, file("/abs", "x")},
      {"tar symlink inside", false, Entry{Entry::kSymlink, "link", "VERSION", 0777}},
      {"tar symlink outside", false, Entry{Entry::kSymlink, "link", "/etc/passwd", 0777}},
      {"tar hard link inside", false, Entry{Entry::kHardlink, "hard", "VERSION", 0644}},
      {"zip ../", true, file("../x", "x")},
      {"zip backslash", true, file("a\\..\\..\\x", "x")},
      {"zip symlink", true, Entry{Entry::kSymlink, "link", "/etc/passwd", 0777}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entries = releaseEntries("2.3");
    // The bad entry follows a complete valid release, so the cleanup check also covers a refusal
    // that comes at the very end of the archive.
    entries.push_back(c.bad);
    if (c.zip) writeZip(archive, entries);
    else writeTarGz(archive, entries);
    auto st = unpack();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kUnsafe)) << st.error().message();
    expectStoreClean();
    EXPECT_FALSE(exists(root.path("x")));
    EXPECT_TRUE(exists(archive));  // the download's owner deletes it
  }
}

TEST_F(Unpack, EntryAndByteBudgets) {
  // The three files of a release plus VERSION are four entries.
  Options o = InstallRoot::fastOptions();
  // Exactly enough for the four release entries, the folder d/ and one file in it. Folders count
  // as entries too.
  o.maxEntries = 6;
  o.maxBytes = 1000;
  svc = root.service(o);
  auto entries = releaseEntries("2.3");  // four entries
  entries.push_back(Entry{Entry::kDir, "d/", "", 0755});
  int64_t used = 0;
  // The two units, VERSION and .env-example come to 22 + 26 + 4 + 10 = 62 bytes, so the filler
  // below is 938 bytes and the total is exactly 1000.
  for (auto& e : entries) used += static_cast<int64_t>(e.content.size());

  auto exactly = entries;
  exactly.push_back(file("d/fill", std::string(static_cast<size_t>(1000 - used), 'f')));
  writeTarGz(archive, exactly);
  ASSERT_TRUE(unpack()) << unpack().error().message();
  // Version 2.3 has to go first, or the next unpack would be refused as already installed before
  // any budget counts.
  ASSERT_TRUE(svc->Remove("2.3", "2.2"));

  auto oneByteMore = exactly;
  oneByteMore.back().content.push_back('f');
  // 1001 bytes in six entries, so only the byte budget is exceeded. Writing a zip here shows that
  // the budget holds for that format as well.
  writeZip(archive, oneByteMore);
  auto st = unpack();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kTooLarge));
  EXPECT_EQ(st.error().message(), "архив слишком большой: распаковано больше 1000 байт");
  expectStoreClean();

  auto oneEntryMore = exactly;
  // Emptying the filler brings the bytes back to 62, which leaves the seventh entry as the only
  // reason for refusal.
  oneEntryMore.back().content.clear();
  oneEntryMore.push_back(file("d/one-more", ""));
  writeTarGz(archive, oneEntryMore);
  st = unpack();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "архив слишком большой: элементов больше 6");
  expectStoreClean();
}

TEST_F(Unpack, PayloadAndVersionChecks) {
  struct Case {
    std::string label;
    std::function<void(std::vector<Entry>&)> change;
    // Points to one of the error sentinels, which the loop passes to is().
    const ErrorKind* kind;
    std::string message;
  };
  auto drop = [](std::string name) {
    // The name is captured by value because the returned function runs after drop has ended.
    return [name](std::vector<Entry>& es) {
      std::erase_if(es, [&](const Entry& e) { return e.name == name; });
    };
  };
  // es[2] is VERSION, since releaseEntries puts the two units first. A normal release ends that
  // file with a newline and still matches "2.3", so the newline isn't part of the compared number.
  const std::vector<Case> cases = {
      {"no VERSION", drop("VERSION"), &kOldFormat, "архив старого формата: в нём нет файла VERSION"},
      {"VERSION names another", [](auto& es) { es[2].content = "2.4"; }, &kVersionMismatch,
       "номер версии в архиве не совпадает с устанавливаемым: в архиве \"2.4\", устанавливается \"2.3\""},
      {"units are tested first",
       [&](auto& es) {
         // With both VERSION and a unit missing, the expected message names the unit, which fixes
         // the order of the two checks.
         drop("VERSION")(es);
         drop("quorvel.editor.gui")(es);
       },
       &kCorrupt, "архив обновления повреждён или собран не для этой системы: нет файла quorvel.editor.gui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entries = releaseEntries("2.3");
    c.change(entries);
    writeTarGz(archive, entries);
    auto st = unpack();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(*c.kind));
    EXPECT_EQ(st.error().message(), c.message);
    expectStoreClean();
  }
}

TEST_F(Unpack, RefusedBeforeReading) {
  // Only three bytes of the four-byte signature that starts a zip entry, so the file must not be
  // taken for a zip.
  writeText(archive, "PK\x03");  // neither format
  auto st = unpack();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kUnknownFormat));

  // Even a plain file with the version's name counts as installed. The archive written next is
  // valid, so the refusal can only come from that name being taken.
  writeText(root.path("versions/2.3"), "a plain file of the name");
  writeTarGz(archive, releaseEntries("2.3"));
  st = unpack();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kAlreadyInstalled));
  EXPECT_EQ(st.error().message(), "версия уже установлена: 2.3");

  // The archive holds 2.3, yet the error is about the form of "2.x" and not a mismatch, so the
  // number is checked before the contents.
  st = unpack("2.x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "недопустимый номер версии: \"2.x\"");
}

}  // namespace
}  // namespace quorvel::install::test
