/*
 * Checks the small files that carry a switch from one start to the next, the pending record and
 * the switch anchor, and the file helpers beneath them. The records are compared as exact text as
 * well as through their readers, so a change of key order, indentation or time format shows up
 * here. Service writes, confirms and clears them; RootVersion falls back to the caller's version
 * when no usable record exists. The last test covers unique names, renames with retries and atomic
 * writes.
 */
#include <chrono>
#include <regex>

#include "tests/internal/install/fixture.h"

namespace quorvel::install::test {
namespace {

TEST(PendingRoot, UnusableRecordsReadAsAbsentAndStay) {
  InstallRoot root;
  auto svc = root.service();
  const std::string file = root.path("pending-root.json");
  // Each text breaks one rule: a version that is not a number, has a doubled dot or is empty, a
  // time that does not parse, a flag of the wrong type, and broken JSON.
  for (std::string text : {R"({"version":"dev","appliedAt":"2026-01-01T00:00:00Z"})",
                           R"({"version":"2..3","appliedAt":"2026-01-01T00:00:00Z"})",
                           R"({"version":"","appliedAt":"2026-01-01T00:00:00Z"})",
                           R"({"version":"2.3","appliedAt":"yesterday"})",
                           R"({"version":"2.3","confirmed":"yes"})", "{broken"}) {
    writeText(file, text);
    EXPECT_FALSE(svc->pending()) << text;
    // With the record ignored, RootVersion returns its argument. The file itself must stay byte
    // for byte, so reading never cleans up or rewrites a bad record.
    EXPECT_EQ(svc->RootVersion("2.2"), "2.2");
    EXPECT_EQ(readText(file), text);
  }
}

TEST(PendingRoot, WrittenThenConfirmedWithTheSameTime) {
  InstallRoot root;
  auto svc = root.service();
  ASSERT_TRUE(svc->writePending("2.3"));
  const std::string text = readText(root.path("pending-root.json"));
  std::smatch m;
  // Fixes the layout: two-space indent, final line feed, UTC time. A fraction of a second is
  // optional and may not end in zero, so ".5Z" matches and ".500Z" does not. The first group keeps
  // the time for the comparison below.
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex(R"re(\{\n  "version": "2\.3",\n  "appliedAt": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)"\n\}\n)re")))
      << text;
  auto rec = svc->pending();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->confirmed);
  EXPECT_EQ(svc->RootVersion("2.2"), "2.3");

  // Confirming rewrites the record with the time it already had and adds the flag as a third key.
  // While unconfirmed, the flag is left out rather than written as false.
  ASSERT_TRUE(svc->markPendingConfirmed(*rec));
  EXPECT_EQ(readText(root.path("pending-root.json")),
            "{\n  \"version\": \"2.3\",\n  \"appliedAt\": \"" + m[1].str() + "\",\n  \"confirmed\": true\n}\n");
  EXPECT_TRUE(svc->pending()->confirmed);
  svc->clearPending();
  EXPECT_FALSE(exists(root.path("pending-root.json")));
  // No temporary file of the atomic writes is left beside it.
  for (auto& n : namesIn(root.root)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

TEST(SwitchAnchor, TextAndReading) {
  InstallRoot root;
  auto svc = root.service();
  ASSERT_TRUE(svc->writeSwitchAnchor("2.3"));
  EXPECT_EQ(readText(root.path("switch-in-progress.json")),
            "{\n  \"to\": \"2.3\",\n  \"units\": [\n    \"quorvel.editor\",\n    \"quorvel.editor.gui\"\n  ]\n}\n");
  auto a = svc->switchAnchor();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to, "2.3");
  EXPECT_EQ(a->units, (std::vector<std::string>{"quorvel.editor", "quorvel.editor.gui"}));
  // An empty object still reads as an anchor, with no units. Its mere presence marks an
  // interrupted switch, so it must not be mistaken for an absent one.
  writeText(root.path("switch-in-progress.json"), "{}");
  ASSERT_TRUE(svc->switchAnchor());  // not validated: the reader of units decides
  EXPECT_TRUE(svc->switchAnchor()->units.empty());
  svc->clearSwitchAnchor();
  EXPECT_FALSE(svc->switchAnchor());
}

TEST(RecordRoot, WritesOnlyWhenNoRecordExists) {
  InstallRoot root;
  auto svc = root.service();
  // A "dev" build is accepted but leaves no record, whereas "x" is an error: one is a known
  // special case, the other an invalid version.
  ASSERT_TRUE(svc->RecordRoot("dev"));
  EXPECT_FALSE(exists(root.path("pending-root.json")));
  auto bad = svc->RecordRoot("x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kInvalidVersion));
  EXPECT_EQ(bad.error().message(), "недопустимый номер версии: \"x\"");
  ASSERT_TRUE(svc->writePending("2.3"));
  const std::string before = readText(root.path("pending-root.json"));
  // An existing record wins: the call succeeds without touching it, so a waiting switch to 2.3 is
  // not overwritten by the running 2.2.
  ASSERT_TRUE(svc->RecordRoot("2.2"));
  EXPECT_EQ(readText(root.path("pending-root.json")), before);
  svc->clearPending();
  ASSERT_TRUE(svc->RecordRoot("2.2"));
  EXPECT_EQ(svc->pending()->version, "2.2");
}

TEST(FileSteps, StampedNamesRetriedRenamesAndFailedAtomicWrites) {
  InstallRoot root;
  auto svc = root.service();
  // Two calls in one second: the second sees the first's name taken.
  std::string first, second;
  for (int attempt = 0; attempt < 5; ++attempt) {
    first = uniqueStamped(root.root, ".env.bak-");
    // uniqueStamped only picks a free name and does not create the file, so the file has to be
    // written before the second call can find the name taken.
    writeText(first, "x");
    second = uniqueStamped(root.root, ".env.bak-");
    // The suffix "-2" adds two characters. Equal lengths mean that the clock moved to the next
    // second between the calls, so the pair is tried again.
    if (second.size() == first.size() + 2) break;  // not across a second's turn
    std::filesystem::remove(first);
  }
  EXPECT_TRUE(std::regex_match(first, std::regex(".*/\\.env\\.bak-\\d{8}-\\d{6}")));
  EXPECT_EQ(second, first + "-2");

  // A rename that fails every time: three attempts, the last failure back.
  int attempts = 0;
  Options o = InstallRoot::fastOptions();
  o.renameWait = std::chrono::milliseconds(30);
  // The hook fails before every attempt, so the rename itself is not carried out; the number in
  // the message shows which attempt's error comes back.
  o.beforeStep = [&](std::string_view, const std::string&) -> Status {
    ++attempts;
    return fail(Error("attempt " + std::to_string(attempts)));
  };
  Service failing(root.root, o);
  auto t0 = std::chrono::steady_clock::now();
  auto st = failing.renameWithRetry(first, root.path("moved"), "place");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "attempt 3");
  EXPECT_EQ(attempts, 3);
  // Only a lower bound is checked, since a sleep may last longer: three attempts have two gaps of
  // 30 ms, which makes 60.
  EXPECT_GE(took, std::chrono::milliseconds(60));  // two waits, none after the last

  // A target that cannot be replaced (a folder): the old one stays, no
  // temporary file is left.
  std::filesystem::create_directories(root.path("target"));
  // A file cannot be renamed over a folder, so the write fails at its last step, after the
  // temporary file has been made.
  auto w = writeFileAtomic(root.path("target"), "data", 0644);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("запись target: ")) << w.error().message();
  for (auto& n : namesIn(root.root)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
  ASSERT_TRUE(writeFileAtomic(root.path("plain"), "data", 0600));
  EXPECT_EQ(modeOf(root.path("plain")), 0600u);
}

}  // namespace
}  // namespace quorvel::install::test
