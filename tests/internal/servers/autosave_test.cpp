/*
 * Exercises the autosave bookkeeping of one service: its stored settings, the notes it queues for
 * the user and the muting of repeated failures. Settings go in through the service and are checked
 * both through the getter and as the raw JSON file, which some tests also overwrite by hand.
 * Failures pass the mute check before they become notes, and draining empties the queue, so each
 * drain sees only what was added since the last one. Time comes from a clock the tests advance
 * themselves, which makes the expiry limits exact.
 */
#include "internal/versions/sync/autosave.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/internal/servers/servers_fixture.h"

namespace quorvel::versions {
namespace {

using testing::ServersFixture;

class Autosave : public ServersFixture {
 protected:
  void SetUp() override {
    ServersFixture::SetUp();
    svc->setAutosaveClockForTest([this] { return now; });
  }
  // Raw text of the settings file, so a test can pin the exact bytes stored and not just what the
  // getter makes of them.
  std::string file() const { return lib.read(".git/quorvel-autosave.json"); }
  TimePoint now = std::chrono::system_clock::now();
};

TEST_F(Autosave, DefaultsWithoutAFileAndNoFileFromListMaintenance) {
  auto s = svc->GetAutosaveSettings();
  // Compared as text, so key names and their order are fixed along with the default values.
  EXPECT_EQ(dumpJSON(autosaveSettingsToJSON(s)),
            R"({"enabled":false,"intervalMinutes":60,"thresholdKB":20,"books":[],"autoPush":false,"pushServers":[]})");
  // Remapping, removing and renaming succeed with nothing to change, and must not create a
  // settings file as a side effect.
  ASSERT_TRUE(svc->remapAutosavePaths({{"A", "B"}}));
  ASSERT_TRUE(svc->removeAutosaveServer("s"));
  ASSERT_TRUE(svc->renameRemoteInSettings("s", "t"));
  EXPECT_FALSE(lib.exists(".git/quorvel-autosave.json"));
}

TEST_F(Autosave, SettingsAreNormalisedWhenStored) {
  // The first pair is passed in, the second is what must be stored. An interval of 0 means the
  // default 60, while 5 and -3 rise to the minimum 10 and 20000 drops to 10080. For the threshold
  // 0 is a real value and stays; -1 becomes 0 and 2000000000 is cut to 1000000000.
  struct Case {
    int64_t interval, threshold;
    int64_t storedInterval, storedThreshold;
  } cases[] = {
      {0, 20, 60, 20},   {5, -1, 10, 0},     {-3, 2000000000, 10, 1000000000},
      {20000, 0, 10080, 0}, {45, 1000000000, 45, 1000000000},
  };
  for (const auto& c : cases) {
    // Empty names are dropped and repeats keep their first place, so "A", "", "A", "B" becomes
    // "A", "B".
    auto s = svc->SetAutosaveSettings(true, c.interval, c.threshold, {"A", "", "A", "B"}, true, {"x", "x", ""});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->intervalMinutes, c.storedInterval) << c.interval;
    EXPECT_EQ(s->thresholdKB, c.storedThreshold) << c.threshold;
    EXPECT_EQ(s->books, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(s->pushServers, std::vector<std::string>{"x"});
    EXPECT_EQ(svc->GetAutosaveSettings(), *s);
  }
  // The file holds the last case of the table, since each store replaces the one before.
  EXPECT_EQ(file(), R"({"enabled":true,"intervalMinutes":45,"thresholdKB":1000000000,"books":["A","B"],"autoPush":true,"pushServers":["x"]})");

  // A malformed field keeps its default; the others are read.
  lib.write(".git/quorvel-autosave.json", R"({"enabled":true,"intervalMinutes":"often","books":["Q"]})");
  auto s = svc->GetAutosaveSettings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.intervalMinutes, 60);
  EXPECT_EQ(s.books, std::vector<std::string>{"Q"});
  // Text that does not parse at all gives the full defaults, unlike a single bad field.
  lib.write(".git/quorvel-autosave.json", "{not json");
  EXPECT_EQ(svc->GetAutosaveSettings(), AutosaveSettings{});
}

TEST_F(Autosave, ListsFollowMovesDeletionsAndRenames) {
  ASSERT_TRUE(svc->SetAutosaveSettings(true, 60, 20, {"A", "B", "C"}, true, {"s", "t", "u"}));
  // A moves onto B, which is already listed: A, B, C turns into B, B, D and the repeat collapses
  // to B, D.
  ASSERT_TRUE(svc->remapAutosavePaths({{"A", "B"}, {"C", "D"}}));
  EXPECT_EQ(svc->GetAutosaveSettings().books, (std::vector<std::string>{"B", "D"}));
  // The same collapse for servers: s, t, u becomes t, t, u and then t, u.
  ASSERT_TRUE(svc->renameRemoteInSettings("s", "t"));
  EXPECT_EQ(svc->GetAutosaveSettings().pushServers, (std::vector<std::string>{"t", "u"}));
  ASSERT_TRUE(svc->removeAutosaveServer("u"));
  EXPECT_EQ(svc->GetAutosaveSettings().pushServers, std::vector<std::string>{"t"});
}

TEST_F(Autosave, NotesAreKeptFifteenMinutesAndAtMostTwenty) {
  // Books 0 to 20 make 21 notes, one more than the queue holds. They span only 21 seconds, so none
  // is lost to age.
  for (int i = 0; i < 21; ++i) {
    svc->appendNote("push_failed", "Book " + std::to_string(i), "s", "m");
    now += std::chrono::seconds(1);
  }
  // The same kind, path and server replaces the message in place.
  svc->appendNote("push_failed", "Book 5", "s", "newer");
  auto notes = svc->DrainAutosaveNotes();
  ASSERT_EQ(notes.size(), 20u);
  EXPECT_EQ(notes[0].path, "Book 1");  // the 21st pushed out the oldest
  EXPECT_EQ(notes[4].path, "Book 5");
  EXPECT_EQ(notes[4].message, "newer");
  // A replaced note keeps its position but takes the current time, so its age counts from the
  // latest failure.
  EXPECT_EQ(notes[4].time, now);
  EXPECT_TRUE(svc->DrainAutosaveNotes().empty());

  svc->appendNote("save_failed", "", "", "old");
  // The limit is exclusive: a note exactly this old is already gone.
  now += std::chrono::seconds(kNoteMaxAgeSeconds);
  EXPECT_TRUE(svc->DrainAutosaveNotes().empty());

  svc->appendNote("mirror_stale", "", "shelf", "Версии на сервере в порядке");
  auto j = autosaveNoteToJSON(svc->DrainAutosaveNotes().at(0));
  EXPECT_EQ(j.size(), 4u);  // no path
  EXPECT_EQ(j["remote"], "shelf");
}

TEST_F(Autosave, RepeatedFailuresAreToldOncePerInterval) {
  ASSERT_TRUE(svc->SetAutosaveSettings(true, 10, 20, {}, false, {}));
  auto ctx = Context::background();
  // The second call comes at the same instant and is swallowed, hence one note from two failures.
  svc->suppressAndTell(ctx, "Book", "Книга «Book» не автосохранилась");
  svc->suppressAndTell(ctx, "Book", "Книга «Book» не автосохранилась");
  EXPECT_EQ(svc->DrainAutosaveNotes().size(), 1u);
  // Exactly one interval later the mute has ended, so the boundary itself already lets the next
  // failure through.
  now += std::chrono::minutes(10);
  svc->suppressAndTell(ctx, "Book", "again");
  auto notes = svc->DrainAutosaveNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, "save_failed");
  EXPECT_EQ(notes[0].path, "Book");

  const std::string key = "remote:shelf:stale";
  // Returns true when the failure was told and false when it was muted.
  EXPECT_TRUE(svc->suppressAndTellKind(ctx, "mirror_stale", key, "shelf", "m"));
  EXPECT_FALSE(svc->suppressAndTellKind(ctx, "mirror_stale", key, "shelf", "m"));
  // Clearing the key lets the next failure be told at once, though the clock has not moved; the
  // mute then starts again from that moment.
  svc->clearAutosaveMute(key);
  EXPECT_FALSE(svc->autosaveMutedAt(key));
  EXPECT_TRUE(svc->suppressAndTellKind(ctx, "mirror_stale", key, "shelf", "m"));
  EXPECT_EQ(*svc->autosaveMutedAt(key), now);
}

TEST_F(Autosave, ClosedServiceRefusesToStore) {
  ASSERT_TRUE(svc->Close());
  // Asks for enabled on purpose: the getter below still answering false shows that nothing was
  // stored.
  auto s = svc->SetAutosaveSettings(true, 60, 20, {}, false, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), kServiceClosed));
  EXPECT_FALSE(svc->GetAutosaveSettings().enabled);  // reading never fails
  // Drops the closed service here, so the fixture's teardown starts with an empty pointer.
  svc.reset();
}

}  // namespace
}  // namespace quorvel::versions
