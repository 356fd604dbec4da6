// The autosave pass on one library with the clock in the test's hands: when
// a chosen book gets its automatic version, what keeps it waiting, and how
// failures are told.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include "internal/versions/errors.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions {
namespace {

using namespace std::chrono_literals;
using testing::TempLibrary;

class AutosavePass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Service::Open(lib.root());
    ASSERT_TRUE(s) << s.error().message();
    svc = *s;
    svc->setAutosaveClockForTest([this] { return now; });
  }
  void TearDown() override { (void)svc->Close(); }

  // A watched book with one saved version of `files`.
  void book(const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, text] : files) lib.write(name + "/" + rel, text);
    ASSERT_TRUE(svc->Watch(name));
    auto [r, st] = svc->CreateVersion(name, "first");
    ASSERT_TRUE(st) << st.error().message();
  }
  void choose(const std::vector<std::string>& books, int64_t thresholdKB = 20, int64_t interval = 60) {
    ASSERT_TRUE(svc->SetAutosaveSettings(true, interval, thresholdKB, books, false, {}));
  }
  void tick() { ASSERT_TRUE(svc->AutosaveTick(Context::background())); }
  std::vector<std::string> titles(const std::string& name) {
    std::vector<std::string> out;
    auto v = svc->ListVersions(name, 1, 0);
    EXPECT_TRUE(v) << v.error().message();
    if (v)
      for (const auto& x : *v) out.push_back(x.Title);
    return out;
  }
  // The title a pass at `at` gives its versions.
  static std::string titleAt(TimePoint at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&t, &local);
    char hm[8];
    std::strftime(hm, sizeof hm, "%H:%M", &local);
    return std::string("Автосохранение, ") + hm;
  }
  static TimePoint realNow() { return std::chrono::system_clock::now(); }

  TempLibrary lib;
  std::shared_ptr<Service> svc;
  TimePoint now = realNow();
};

TEST_F(AutosavePass, AChangedBookIsSavedAfterAWholeIntervalWithEnoughBytes) {
  const std::string kb(1024, 'x');
  struct Case {
    const char* what;
    int64_t thresholdKB;
    std::map<std::string, std::string> write;
    std::vector<std::string> remove;
    bool saved;
  } cases[] = {
      {"30 KB modified, default threshold", 20, {{"a.md", std::string(30 * 1024, 'y')}}, {}, true},
      {"10 KB modified, default threshold", 20, {{"a.md", std::string(10 * 1024, 'y')}}, {}, false},
      {"10 KB modified, no threshold", 0, {{"a.md", std::string(10 * 1024, 'y')}}, {}, true},
      {"20 KB over two files, one of them new", 20,
       {{"a.md", std::string(12 * 1024, 'y')}, {"new/c.md", std::string(8 * 1024, 'z')}}, {}, true},
      {"deleted files only, default threshold", 20, {}, {"b.md"}, false},
      {"deleted files only, no threshold", 0, {}, {"b.md"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "book" + std::to_string(n++);
    book(name, {{"a.md", kb}, {"b.md", kb}});
    for (const auto& [rel, text] : c.write) lib.write(name + "/" + rel, text);
    for (const auto& rel : c.remove) std::filesystem::remove(lib.path(name + "/" + rel));
    choose({name}, c.thresholdKB);
    // The first pass that sees the change starts the book's clock; the
    // version comes a whole interval later.
    now = realNow() + 2h;
    tick();
    now += 59min;
    tick();
    EXPECT_EQ(titles(name).size(), 1u);
    now += 1min;
    tick();
    auto got = titles(name);
    if (!c.saved) {
      EXPECT_EQ(got.size(), 1u);
      continue;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], titleAt(now));
    // Saved: nothing is left to save, and nothing more comes.
    now += 2h;
    tick();
    EXPECT_EQ(titles(name).size(), 2u);
  }
  EXPECT_TRUE(svc->DrainAutosaveNotes().empty());
}

TEST_F(AutosavePass, TheClockRestartsAndWaitsForTheNewestVersion) {
  const std::string big(30 * 1024, 'y');
  // Changed, then unchanged for one pass, then changed again: the clock
  // starts anew at the second change.
  book("restart", {{"a.md", "one"}});
  choose({"restart"}, 0);
  lib.write("restart/a.md", big);
  now = realNow() + 2h;
  tick();
  lib.write("restart/a.md", "one");
  now += 30min;
  tick();
  lib.write("restart/a.md", big);
  now += 40min;
  tick();
  now += 59min;
  tick();
  EXPECT_EQ(titles("restart").size(), 1u);
  now += 1min;
  tick();
  EXPECT_EQ(titles("restart").size(), 2u);

  // Changed for long, but its newest version is only ten minutes old: the
  // version waits until that one is an interval old.
  book("fresh", {{"a.md", "one"}});
  lib.write("fresh/a.md", big);
  choose({"fresh"}, 0);
  const TimePoint saved = realNow();
  now = saved - 3h;
  tick();
  now = saved + 10min;
  tick();
  EXPECT_EQ(titles("fresh").size(), 1u);
  now = saved + 61min;
  tick();
  EXPECT_EQ(titles("fresh").size(), 2u);

  // Only books both chosen and watched, and with a version, take part.
  book("unwatched", {{"a.md", "one"}});
  ASSERT_TRUE(svc->Unwatch("unwatched"));
  book("unchosen", {{"a.md", "one"}});
  lib.write("never/a.md", big);
  ASSERT_TRUE(svc->Watch("never"));
  for (const char* b : {"unwatched", "unchosen"}) lib.write(std::string(b) + "/a.md", big);
  choose({"unwatched", "never", "missing"}, 0);
  now = realNow() + 2h;
  for (int i = 0; i < 3; ++i, now += 2h) tick();
  EXPECT_EQ(titles("unwatched").size(), 1u);
  EXPECT_EQ(titles("unchosen").size(), 1u);
  EXPECT_TRUE(titles("never").empty());
  EXPECT_TRUE(svc->DrainAutosaveNotes().empty());
}

TEST_F(AutosavePass, ABusyStoreOrALibrarySwitchLeavesTheBookForALaterPass) {
  book("book", {{"a.md", "one"}});
  lib.write("book/a.md", "two");
  choose({"book"}, 0);
  now = realNow() + 2h;
  tick();
  now += 1h;

  // Another store write holds the write lock: the pass does not wait.
  std::promise<void> held, release;
  std::thread writer([&] {
    std::lock_guard w(svc->writeMutex());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto pass = std::async(std::launch::async, [&] { return svc->AutosaveTick(Context::background()); });
  // A pass that waited for the writer would still be running after ten
  // seconds; the writer is let go either way.
  EXPECT_EQ(pass.wait_for(10s), std::future_status::ready);
  release.set_value();
  writer.join();
  EXPECT_TRUE(pass.get());
  EXPECT_EQ(titles("book").size(), 1u);

  // A library switch has begun: the pass gives way at once.
  ASSERT_TRUE(svc->BeginSwitch());
  tick();
  svc->EndSwitch();
  EXPECT_EQ(titles("book").size(), 1u);

  // The book's clock kept running: the next pass saves it.
  tick();
  EXPECT_EQ(titles("book").size(), 2u);

  // Disabled, or a closed store: nothing happens; the loop is told the
  // store is closed.
  lib.write("book/a.md", "three");
  ASSERT_TRUE(svc->SetAutosaveSettings(false, 60, 0, {"book"}, false, {}));
  for (int i = 0; i < 3; ++i, now += 2h) tick();
  EXPECT_EQ(titles("book").size(), 2u);
  ASSERT_TRUE(svc->Close());
  auto st = svc->AutosaveTick(Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kServiceClosed));
}

TEST_F(AutosavePass, AFailedSaveIsToldOncePerInterval) {
  book("book", {{"a.md", "one"}});
  lib.write("book/a.md", "two");
  choose({"book"}, 0);
  int tries = 0;
  svc->setRefWriterForTest([&](GitRepo&, const std::string&, const Hash&) -> Status {
    ++tries;
    return fail(Error("the disk is full"));
  });
  now = realNow() + 2h;
  tick();
  now += 1h;
  tick();
  auto notes = svc->DrainAutosaveNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, "save_failed");
  EXPECT_EQ(notes[0].path, "book");
  EXPECT_EQ(notes[0].remote, "");
  EXPECT_EQ(notes[0].message, "Книга «book» не автосохранилась: попробуйте сохранить версию вручную.");
  // Muted for one interval: no pass tries the book meanwhile.
  for (int i = 0; i < 5; ++i) {
    now += 10min;
    tick();
  }
  EXPECT_TRUE(svc->DrainAutosaveNotes().empty());
  EXPECT_EQ(tries, 1);
  now += 10min;
  tick();
  EXPECT_EQ(svc->DrainAutosaveNotes().size(), 1u);
  EXPECT_EQ(tries, 2);

  // Once saving works again the mute goes with the next version.
  svc->setRefWriterForTest(nullptr);
  now += 1h;
  tick();
  EXPECT_EQ(titles("book").size(), 2u);
  EXPECT_FALSE(svc->autosaveMutedAt("book"));
}

}  // namespace
}  // namespace quorvel::versions
