/*
 * Runs the update checker against a fake channel on loopback and compares the state it reports,
 * the archive lookup, the log and the number of requests the channel saw. A test publishes a
 * manifest with its signature, builds a checker from the fixture's config, calls CheckNow and
 * reads the result. The address to ask comes from the source file, the UPDATE_URL setting or the
 * built-in URL, and the tests steer it by changing these between checks. The config's callbacks
 * point back into the fixture, so a checker must be gone before the fixture is.
 */
#include "internal/update/checker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "cmd/handlers/update.h"
#include "core/timefmt.h"
#include "internal/update/fetch.h"
#include "tests/internal/update/channel.h"

namespace quorvel::update {
namespace {

using testing::FakeChannel;
using quorvel::testing::TempDir;

// A manifest text; `moved` and `files` are left out when empty.
std::string manifestJSON(const std::string& version, const std::string& moved = "", bool withArchive = true) {
  std::string out = R"({"schema":1,"version":")" + version + R"(","page":"https://example.test/)" + version + R"(")";
  if (!moved.empty()) out += R"(,"moved_to":")" + moved + R"(")";
  // The single entry is for linux_amd64, so RefFor finds an archive in these manifests only when
  // the tests run as a linux amd64 build. The size of 1000 is read back in the RefFor test.
  if (withArchive)
    out += R"(,"files":{"linux_amd64":{"url":"https://example.test/)" + version + R"(.zip","sha256":")" + testing::kAnyDigest +
           R"(","size":1000}})";
  return out + "}";
}

// Holds what a checker's config refers to: the channel, a temporary directory for the source file,
// the setting, a hand-moved clock and the collected log lines. GoogleTest builds a new fixture for
// each test, so request counts and published files start empty every time.
class CheckerTest : public ::testing::Test {
 protected:
  // Manifests here are signed with the test key; without this call their signatures would not
  // verify.
  void SetUp() override { testing::trustTestKey(); }

  FakeChannel channel;
  TempDir root;
  std::string updateURL;  // UPDATE_URL as the checker sees it
  // Stands still unless a test moves it, so CheckedAt can be compared for equality. The 250 ms
  // keep it off a whole second.
  Clock::time_point clock = Clock::from_time_t(1797400000) + std::chrono::milliseconds(250);
  // Guards logs, since checks in some tests run on other threads than the test body.
  std::mutex logMu;
  std::vector<std::string> logs;

  std::string sourceFile() { return root / "update-source.json"; }

  // Points a checker at the fixture, with `version` as the running release. The lambdas capture
  // `this` and read updateURL and clock when called, so a test can change either after the checker
  // is built.
  Config config(const std::string& version = "2.2") {
    Config c;
    c.URL = channel.url("/builtin/latest.json");
    c.SourceFile = sourceFile();
    // Answers only for UPDATE_URL; other names read as empty, which keeps the real environment out
    // of the tests.
    c.Getenv = [this](const std::string& k) { return k == "UPDATE_URL" ? updateURL : std::string(); };
    c.Version = version;
    c.Now = [this] { return clock; };
    c.Log = [this](std::string_view l) {
      std::lock_guard lock(logMu);
      logs.emplace_back(l);
    };
    return c;
  }
};

// Uses the local offset at `t` itself, so the expected text fits whatever time zone the tests run
// in.
std::string timeText(Clock::time_point t) { return formatTimeOffset(t, localOffsetMinutes(t)); }

TEST_F(CheckerTest, StateRouteShowsTheNewerRelease) {
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.3"));
  auto checker = std::make_shared<Checker>(config("2.2"));
  http::Router router;
  handlers::RegisterUpdateRoutes(router);
  // A second server, apart from the channel: this one carries the program's own routes, while the
  // channel plays the remote side.
  quorvel::testing::TestServer server(router);
  using quorvel::testing::request;

  // With no checker set yet, the route answers 503 with a plain text line instead of a state.
  auto none = request(server.port(), "GET", "/api/update");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "Слой обновлений не запущен\n");

  handlers::SetUpdateChecker(checker);
  auto before = request(server.port(), "GET", "/api/update");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.header("Content-Type"), "application/json");
  // Before the first check, the state already names the running version, while the time is the
  // zero time and the result fields are empty.
  EXPECT_EQ(before.body,
            R"({"current":"2.2","latest":"","page":"","available":false,"unknown":false,)"
            R"("checkedAt":"0001-01-01T00:00:00Z","error":""})" "\n");

  auto checked = request(server.port(), "POST", "/api/update/check");
  EXPECT_EQ(checked.status, 200);
  const std::string want = R"({"current":"2.2","latest":"2.3","page":"https://example.test/2.3","available":true,)"
                           R"("unknown":false,"checkedAt":")" + timeText(clock) + R"(","error":""})" "\n";
  // The POST answers with the state after its check, and a later GET returns the same bytes.
  EXPECT_EQ(checked.body, want);
  EXPECT_EQ(request(server.port(), "GET", "/api/update").body, want);
  EXPECT_EQ(channel.lastUserAgent(), "quorvel.editor/2.2");

  // Each route accepts one method: GET for the state and POST for the check. HEAD is not taken as
  // a GET.
  for (auto [method, path] : {std::pair{"HEAD", "/api/update"}, {"POST", "/api/update"}, {"GET", "/api/update/check"}})
    EXPECT_EQ(request(server.port(), method, path).status, 405) << method << " " << path;
  // The handlers keep the checker outside this fixture. Left set, it would outlive the test with
  // callbacks into a destroyed object.
  handlers::SetUpdateChecker(nullptr);
}

// Each address publishes its own version, so Latest tells which one was asked: 3.0 for the source
// file, 2.9 for the setting, 2.8 for the built-in URL. That is also their order of precedence. A
// source file without an http(s) address is passed over, so the ftp case yields 2.9.
TEST_F(CheckerTest, AddressChoice) {
  channel.signedManifest("/override/latest.json", manifestJSON("3.0"));
  channel.signedManifest("/env/latest.json", manifestJSON("2.9"));
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.8"));
  struct Case {
    const char* name;
    std::optional<std::string> override;
    std::string env;
    std::string latest;
  } cases[] = {
      {"override with a line end wins over the setting", channel.url("/override/latest.json") + "\n",
       channel.url("/env/latest.json"), "3.0"},
      {"an override that is no http(s) address", "ftp://h/latest.json", channel.url("/env/latest.json"), "2.9"},
      {"neither", std::nullopt, "", "2.8"},
  };
  for (const auto& c : cases) {
    // No override means no file at all; the one written by the case before has to go, or it would
    // still win.
    if (c.override)
      quorvel::testing::writeText(sourceFile(), *c.override);
    else
      std::filesystem::remove(sourceFile());
    updateURL = c.env;
    Checker checker(config());
    auto s = checker.CheckNow(Context::background());
    EXPECT_EQ(s.Error, "") << c.name;
    EXPECT_EQ(s.Latest, c.latest) << c.name;
  }

  // A setting that is no address is still used, and the check says why.
  std::filesystem::remove(sourceFile());
  updateURL = "not a url";
  Checker checker(config());
  auto s = checker.CheckNow(Context::background());
  // Only the start is compared, because the rest is the HTTP client's own wording.
  EXPECT_TRUE(s.Error.starts_with("update: get not a url: ")) << s.Error;

  // The source file is already removed, so with the URL and the setting both empty no address is
  // left.
  Config bare = config();
  bare.URL = "";
  updateURL = "";
  EXPECT_EQ(Checker(bare).CheckNow(Context::background()).Error, "update: no update URL configured");
}

TEST_F(CheckerTest, FetchFailures) {
  const std::string big = R"({"version":"2.3"})";
  // Pads the 17-byte manifest with spaces up to the limit. JSON allows trailing whitespace, so the
  // text still parses, and the signature covers the padding too. One more space gives the case
  // that is refused for its size.
  const std::string exact = big + std::string(kManifestLimit - big.size(), ' ');
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> sig;  // none: no signature file
    int status = 200;
    std::string error;  // with {} for the manifest address
  } cases[] = {
      {"manifest missing", "", std::nullopt, 404, "update: get {}: 404 Not Found"},
      {"manifest answered 500", "", std::nullopt, 500, "update: get {}: 500 Internal Server Error"},
      {"signature missing", manifestJSON("2.3"), std::nullopt, 200, "update: get {}.sig: 404 Not Found"},
      {"manifest of exactly the limit", exact, testing::signWithTestKey(exact), 200, ""},
      {"manifest one byte over", exact + " ", testing::signWithTestKey(exact + " "), 200,
       "update: get {}: body exceeds 1048576 bytes"},
      {"signature one byte over", manifestJSON("2.3"), std::string(1025, 's'), 200,
       "update: get {}.sig: body exceeds 1024 bytes"},
      {"signature with a line end", manifestJSON("2.3"), testing::signWithTestKey(manifestJSON("2.3")) + "\n", 200,
       "update: signature is 65 bytes, want 64"},
      {"signed by another manifest", manifestJSON("2.3"), testing::signWithTestKey(manifestJSON("2.4")), 200,
       "update: signature verification failed"},
  };
  const std::string url = channel.url("/builtin/latest.json");
  for (const auto& c : cases) {
    // The channel keeps its files between cases, so a signature from an earlier one would
    // otherwise be served where none is wanted.
    channel.remove("/builtin/latest.json.sig");
    channel.file("/builtin/latest.json", c.manifest, c.status);
    if (c.sig) channel.file("/builtin/latest.json.sig", *c.sig);
    Checker checker(config());
    auto s = checker.CheckNow(Context::background());
    std::string want = c.error;
    // Only the first {} is replaced, so "{}.sig" turns into the manifest address with .sig behind
    // it. Errors without a placeholder stay as written.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, url);
    EXPECT_EQ(s.Error, want) << c.name;
    // Holds for the accepted case as well: the padded manifest lists no files, so there is no
    // archive to name.
    EXPECT_EQ(checker.RefFor("2.3").has_value(), false) << c.name;
  }

  // The signature of an address with a query is asked for after the query.
  updateURL = channel.url("/builtin/latest.json?channel=beta");
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.3"));
  Checker checker(config());
  auto s = checker.CheckNow(Context::background());
  // The suffix lands in the query, so the path is still /builtin/latest.json and the channel,
  // which looks files up by path, sends the manifest a second time.
  EXPECT_EQ(channel.lastTarget(), "/builtin/latest.json?channel=beta.sig");
  EXPECT_NE(s.Error, "");  // the same path serves the manifest, which is no signature
}

// Versions compare component by component as numbers: 2.10 is newer than 2.2 because 10 > 2,
// though as text it would sort lower. A missing component counts as zero, so 2.2 and 2.2.0 are
// equal. For a dev build, even "nightly" gives no error.
TEST_F(CheckerTest, ComparesWithTheRunningVersion) {
  struct Case {
    std::string running, published;
    bool available, unknown;
  } cases[] = {
      {"2.2", "2.2", false, false}, {"2.2", "2.2.1", true, false}, {"2.2", "2.1", false, false},
      {"2.2", "2.2.0", false, false}, {"2.2", "2.10", true, false},
      // A development build takes any published release as newer.
      {"dev", "nightly", true, true}, {"dev", "0.1", true, true},
  };
  for (const auto& c : cases) {
    channel.signedManifest("/builtin/latest.json", manifestJSON(c.published));
    Checker checker(config(c.running));
    // Unknown depends on the running version alone and is set before any check.
    EXPECT_EQ(checker.Current().Unknown, c.unknown);
    auto s = checker.CheckNow(Context::background());
    EXPECT_EQ(s.Error, "") << c.running << " vs " << c.published;
    EXPECT_EQ(s.Available, c.available) << c.running << " vs " << c.published;
    EXPECT_EQ(s.Unknown, c.unknown);
    EXPECT_EQ(s.Latest, c.published);
  }
}

TEST_F(CheckerTest, AFailureKeepsTheLastGoodResult) {
  const std::string good = manifestJSON("2.3");
  channel.signedManifest("/builtin/latest.json", good);
  Checker checker(config());
  auto first = checker.CheckNow(Context::background());
  ASSERT_EQ(first.Error, "");
  ASSERT_TRUE(first.Available);

  // A tampered manifest (one byte, the old signature kept) is refused whole:
  // the state keeps 2.3 and so does the archive lookup.
  std::string tampered = good;
  // Changes the archive address but not the version field, so the RefFor lookup below can tell
  // which manifest is held: .zip means the old one.
  tampered.replace(tampered.find("2.3.zip"), 7, "2.3.exe");
  channel.file("/builtin/latest.json", tampered);
  // Moving the clock shows that a failed check still updates CheckedAt while Latest, Page and
  // Available stay.
  clock += std::chrono::hours(24);
  auto second = checker.CheckNow(Context::background());
  EXPECT_EQ(second.Error, "update: signature verification failed");
  EXPECT_EQ(second.Latest, "2.3");
  EXPECT_EQ(second.Page, "https://example.test/2.3");
  EXPECT_TRUE(second.Available);
  EXPECT_EQ(second.CheckedAt, clock);
  ASSERT_TRUE(checker.RefFor("2.3"));
  EXPECT_EQ(checker.RefFor("2.3")->URL, "https://example.test/2.3.zip");
  {
    std::lock_guard lock(logMu);
    // The second "update: " belongs to the error text, which the log line repeats in full.
    EXPECT_EQ(logs.back(), "update: check failed: update: signature verification failed");
  }

  // A signed manifest whose version is no number: the comparison fails, the
  // state keeps 2.3, but the manifest was accepted and is held.
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.x"));
  auto third = checker.CheckNow(Context::background());
  EXPECT_EQ(third.Error, R"(update: version "2.x": component "x" is not a number)");
  EXPECT_EQ(third.Latest, "2.3");
  // The shown state and the held manifest now differ: Latest says 2.3, but the lookup knows 2.x
  // only.
  EXPECT_TRUE(checker.RefFor("2.x"));
  EXPECT_FALSE(checker.RefFor("2.3"));

  // A caller whose context already ended gets the state as it is.
  Context gone = Context::background().withCancel();
  gone.cancel();
  // Taken before the call, so the equal count afterwards proves that no request went out.
  const int asked = channel.count("/builtin/latest.json");
  auto same = checker.CheckNow(gone);
  EXPECT_EQ(same.Error, third.Error);
  EXPECT_EQ(same.CheckedAt, third.CheckedAt);
  EXPECT_EQ(channel.count("/builtin/latest.json"), asked);
}

TEST_F(CheckerTest, ConcurrentChecksFetchTheManifestOnce) {
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.3"));
  // Keeps the first check in flight, so that the other two callers find it running.
  channel.hold("/builtin/latest.json");
  Checker checker(config());
  State first;
  std::thread starter([&] { first = checker.CheckNow(Context::background()); });
  // The channel counts a request before holding it, so this returns while the reply is still
  // pending.
  ASSERT_TRUE(channel.waitForCount("/builtin/latest.json", 1));
  // The joined callers' own contexts do not matter: one has already ended.
  Context ended = Context::background().withCancel();
  ended.cancel();
  State second, third;
  std::thread a([&] { second = checker.CheckNow(Context::background()); });
  std::thread b([&] { third = checker.CheckNow(ended); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Releasing before both callers have joined could let the first check finish, and a late caller
  // would then start its own fetch. The counter is polled up to a 10 s deadline.
  while (checker.joinedCallers() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(checker.joinedCallers(), 2);
  channel.release();
  starter.join();
  a.join();
  b.join();
  EXPECT_EQ(channel.count("/builtin/latest.json"), 1);
  EXPECT_EQ(channel.count("/builtin/latest.json.sig"), 1);
  // The caller with the ended context gets the fresh result too, because it joined a running
  // check. On its own it would have got the old state, as the test above shows.
  for (const State* s : {&first, &second, &third}) {
    EXPECT_EQ(s->Latest, "2.3");
    EXPECT_TRUE(s->Available);
    EXPECT_EQ(s->Error, "");
  }
}

// Covers moved_to through one check after another: pointing at itself, refused for three reasons,
// then accepted and written to the source file. A move counts only once the manifest at the new
// address has been verified.
TEST_F(CheckerTest, MovedToIsFollowedOnceAndRemembered) {
  const std::string home = channel.url("/builtin/latest.json");
  const std::string next = channel.url("/new/latest.json");

  // Pointing at itself: used as it is, nothing else fetched or stored.
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.3", home));
  {
    Checker checker(config());
    auto s = checker.CheckNow(Context::background());
    EXPECT_EQ(s.Error, "");
    // A single request shows that the address was not fetched again as a move target.
    EXPECT_EQ(channel.count("/builtin/latest.json"), 1);
    EXPECT_FALSE(quorvel::testing::exists(sourceFile()));
  }

  struct Refused {
    std::string moved, error;
    std::function<void()> serve;
  } refused[] = {
      {"ftp://h/latest.json", R"(update: manifest moved_to "ftp://h/latest.json" is not a valid http(s) URL)", [] {}},
      {next, "update: moved_to " + next + " could not be verified: update: signature verification failed",
       [&] {
         // The manifest says 2.4 but the signature was made over the 2.5 text, so verification
         // fails.
         channel.file("/new/latest.json", manifestJSON("2.4"));
         channel.file("/new/latest.json.sig", testing::signWithTestKey(manifestJSON("2.5")));
       }},
      {next, "update: moved_to " + next + " could not be verified: update: get " + next + ".sig: 404 Not Found",
       [&] {
         channel.file("/new/latest.json", manifestJSON("2.4"));
         // Drops the signature that the case before left at this path.
         channel.remove("/new/latest.json.sig");
       }},
  };
  for (auto& c : refused) {
    c.serve();
    channel.signedManifest("/builtin/latest.json", manifestJSON("2.3", c.moved));
    Checker checker(config());
    auto s = checker.CheckNow(Context::background());
    EXPECT_EQ(s.Error, c.error);
    // The home manifest itself was properly signed, yet its 2.3 is not used when the move it names
    // fails.
    EXPECT_EQ(s.Latest, "");
    EXPECT_FALSE(checker.RefFor("2.3"));
    EXPECT_FALSE(quorvel::testing::exists(sourceFile()));
  }

  // A verified move: the new channel's manifest is used, its own moved_to
  // is not followed in the same check, and the address is kept.
  channel.signedManifest("/new/latest.json", manifestJSON("2.4", channel.url("/newer/latest.json")));
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.3", next));
  Checker checker(config());
  auto moved = checker.CheckNow(Context::background());
  EXPECT_EQ(moved.Error, "");
  EXPECT_EQ(moved.Latest, "2.4");
  EXPECT_TRUE(checker.RefFor("2.4"));
  EXPECT_EQ(channel.count("/newer/latest.json"), 0);
  // The file holds the bare address, with no line end.
  EXPECT_EQ(quorvel::testing::readText(sourceFile()), next);

  // The next check starts from the kept address, even with a setting.
  updateURL = home;
  const int homeAsked = channel.count("/builtin/latest.json");
  const int nextAsked = channel.count("/new/latest.json");
  // Published again without moved_to; otherwise this check would go on to /newer/latest.json,
  // where nothing is served.
  channel.signedManifest("/new/latest.json", manifestJSON("2.4"));
  EXPECT_EQ(checker.CheckNow(Context::background()).Error, "");
  EXPECT_EQ(channel.count("/builtin/latest.json"), homeAsked);
  EXPECT_EQ(channel.count("/new/latest.json"), nextAsked + 1);

  // A newly saved setting clears the kept address.
  checker.ClearOverride();
  EXPECT_FALSE(quorvel::testing::exists(sourceFile()));
  checker.ClearOverride();  // a missing file is fine
  EXPECT_EQ(checker.effectiveURL(), home);
}

TEST_F(CheckerTest, RefForNamesOnlyTheHeldVersionForThisSystem) {
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.3"));
  Checker checker(config());
  EXPECT_FALSE(checker.RefFor("2.3"));  // nothing held before a check
  checker.CheckNow(Context::background());
  ASSERT_TRUE(checker.RefFor("2.3"));
  EXPECT_EQ(checker.RefFor("2.3")->Size, 1000);
  EXPECT_FALSE(checker.RefFor("2.2"));
  // The lookup takes the version as written: 2.3.0 does not find 2.3, although the comparison
  // treats such versions as equal.
  EXPECT_FALSE(checker.RefFor("2.3.0"));

  // The archive is the one of the running build's platform, whatever other
  // platforms the manifest lists.
  auto entry = [](const std::string& platform, const std::string& url) {
    return R"(")" + platform + R"(":{"url":")" + url + R"(","sha256":")" + testing::kAnyDigest + R"(","size":5})";
  };
  struct Case {
    std::string files;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {entry("windows_amd64", "https://h/w.zip") + "," + entry("linux_amd64", "https://h/l.tar.gz"),
       "https://h/l.tar.gz"},
      {entry("linux_amd64", "https://h/l.tar.gz"), "https://h/l.tar.gz"},
      {entry("windows_amd64", "https://h/w.zip"), std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases publish 2.4 to the same checker, so each check has to replace the held manifest.
    // In the last case the Linux archive of the case before must no longer be found.
    channel.signedManifest("/builtin/latest.json", R"({"version":"2.4","files":{)" + c.files + "}}");
    checker.CheckNow(Context::background());
    auto ref = checker.RefFor("2.4");
    EXPECT_EQ(ref ? std::optional<std::string>(ref->URL) : std::nullopt, c.url) << c.files;
  }
}

TEST_F(CheckerTest, PeriodicTaskChecksAfterTheDelayAndThenEveryInterval) {
  channel.signedManifest("/builtin/latest.json", manifestJSON("2.3"));
  Config c = config();
  c.FirstDelay = std::chrono::milliseconds(10);
  c.Interval = std::chrono::milliseconds(20);
  Context ctx = Context::background().withCancel();
  {
    Checker checker(c);
    checker.Start(ctx);
    // The third request is counted before it is answered, so Available on the next line rests on
    // the checks before it.
    EXPECT_TRUE(channel.waitForCount("/builtin/latest.json", 3));
    EXPECT_TRUE(checker.Current().Available);
    ctx.cancel();
  }  // the checker waits for its task
  // Read only after the checker is destroyed; a check still running could otherwise raise the
  // count later.
  const int asked = channel.count("/builtin/latest.json");

  // A context that ends during the first delay: no check at all.
  Context early = Context::background().withCancel();
  // Long enough that the context surely ends first, so the unchanged count below means that the
  // delay was cut off without a check.
  c.FirstDelay = std::chrono::seconds(30);
  {
    Checker checker(c);
    checker.Start(early);
    early.cancel();
  }
  EXPECT_EQ(channel.count("/builtin/latest.json"), asked);
}

}  // namespace
}  // namespace quorvel::update
