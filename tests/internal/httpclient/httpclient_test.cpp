// The HTTP client's own rules against a fake site on 127.0.0.1: the
// Context's deadline against the idle limit, the body cap, the redirect
// policy, cancellation, the address check and request bodies sent as they
// are made.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/httpclient/httpclient.h"
#include "tests/support/fake_site.h"

namespace quorvel::httpclient {
namespace {

using testing::FakeSite;
using namespace std::chrono_literals;
using Clock = Context::Clock;

class HttpClient : public ::testing::Test {
 protected:
  FakeSite site;
  Request get(const std::string& path) { return {.method = "GET", .url = site.url(path), .headers = {}, .body = {}}; }
};

TEST_F(HttpClient, TheDeadlineCoversTheBodyAndTheIdleLimitEndsASilentServerSooner) {
  struct Case {
    const char* name;
    std::string path;
    Clock::duration deadline;
    std::optional<std::chrono::milliseconds> idle;
    bool headArrives;
    const ErrorKind* want;
    Clock::duration within;  // the failure comes before this
  };
  const Case cases[] = {
      // The site stalls for a minute (it stops when the client leaves), so a
      // failure well before that can only be the limit's. The limit that
      // must not fire first is far off; where the head and the first bytes
      // must arrive before a limit, that limit leaves a busy machine seconds.
      {"a body that stops, no idle limit", "/stall?n=10&ms=60000", 3s, std::nullopt, true, &kDeadlineExceeded, 30s},
      {"a body that stops, idle limit first", "/stall?n=10&ms=60000", 50s, 3s, true, &kIdle, 30s},
      {"a head that never comes, idle limit first", "/slow?ms=60000", 50s, 300ms, false, &kIdle, 30s},
      {"a head that never comes, deadline first", "/slow?ms=60000", 300ms, 50s, false, &kDeadlineExceeded, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.idle = c.idle;
    auto began = Clock::now();
    auto reply = fetch(Context::background().withTimeout(c.deadline), get(c.path), opts);
    auto took = Clock::now() - began;
    EXPECT_LT(took, c.within);
    if (!c.headArrives) {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(is(reply.error(), *c.want)) << reply.error().message();
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->head.status, 200);
    EXPECT_EQ(reply->body, std::string(10, 'x'));
    ASSERT_TRUE(reply->readError);
    EXPECT_TRUE(is(*reply->readError, *c.want)) << reply->readError->message();
  }
}

TEST_F(HttpClient, BodiesAreCappedKeepingWhatFits) {
  for (std::size_t size : {999u, 1000u, 1001u}) {
    SCOPED_TRACE(size);
    Options opts;
    opts.maxBody = 1000;
    auto reply = fetch(Context::background().withTimeout(5s), get("/big?n=" + std::to_string(size)), opts);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, std::string(std::min<std::size_t>(size, 1000), 'b'));
    EXPECT_EQ(reply->readError.has_value(), size > 1000);
    if (reply->readError) {
      EXPECT_TRUE(is(*reply->readError, kBodyTooLarge)) << reply->readError->message();
    }
  }
}

TEST_F(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttp) {
  struct Case {
    const char* name;
    std::string path;
    Redirects redirects;
    int maxRedirects;
    int status;        // 0: no reply
    std::string body;
  };
  const Case cases[] = {
      {"not followed: the 302 is the answer", "/redirect?n=3", Redirects::Never, 10, 302, ""},
      {"followed to the end", "/redirect?n=3", Redirects::Follow, 10, 200, "arrived"},
      {"too many to follow", "/redirect?n=3", Redirects::Follow, 2, 0, ""},
      {"never to another scheme", "/to?url=file:///etc/passwd", Redirects::Follow, 10, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.redirects = c.redirects;
    opts.maxRedirects = c.maxRedirects;
    auto reply = fetch(Context::background().withTimeout(5s), get(c.path), opts);
    if (c.status == 0) {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->head.status, c.status);
    EXPECT_EQ(reply->body, c.body);
    if (c.status == 302) {
      EXPECT_EQ(reply->head.location, "/redirect?n=2");
      EXPECT_EQ(reply->head.redirectURL, site.url("/redirect?n=2"));
    }
  }
}

TEST_F(HttpClient, CancellingTheContextEndsTheExchangeAtOnce) {
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto began = Clock::now();
  auto reply = fetch(ctx, get("/slow?ms=5000"), {});
  auto took = Clock::now() - began;
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(is(reply.error(), kCanceled)) << reply.error().message();
  EXPECT_LT(took, 2s);

  // A Context that has already ended sends nothing.
  int before = site.count("/big");
  auto none = fetch(ctx, get("/big?n=1"), {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), kCanceled));
  EXPECT_EQ(site.count("/big"), before);
}

TEST_F(HttpClient, ARefusedAddressIsNeverConnectedTo) {
  Options opts;
  opts.refuseAddress = [](const sockaddr*) { return true; };
  int before = site.count("/big");
  auto reply = fetch(Context::background().withTimeout(5s), get("/big?n=1"), opts);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(is(reply.error(), kAddressRefused)) << reply.error().message();
  EXPECT_EQ(reply.error().message(), "127.0.0.1");
  EXPECT_EQ(site.count("/big"), before);
}

TEST_F(HttpClient, OnlyTheBodyOfA200IsReadWhenAsked) {
  Options opts;
  opts.okBodyOnly = true;
  auto refused = fetch(Context::background().withTimeout(5s), get("/status?code=404"), opts);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->head.status, 404);
  EXPECT_EQ(refused->body, "");
  EXPECT_FALSE(refused->readError);
  auto read = fetch(Context::background().withTimeout(5s), get("/status?code=404"), {});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->body, "status page");
}

// A body handed over piece by piece goes out chunked and arrives whole, in
// order, each piece taken before send() returns; the time spent between
// pieces is ours, not the server's silence.
TEST_F(HttpClient, AStreamedBodyArrivesWholeAsItWasSent) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::string(7919, static_cast<char>('a' + i % 26)) + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds between;
  } cases[] = {
      {"no piece at all", {}, 0ms},
      {"one piece", {"одна строка"}, 0ms},
      {"pieces larger than the client's buffer, an empty one among them", many, 0ms},
      {"pieces made slower than the idle limit", {"раз", "", "два"}, 2500ms},
  };
  cases[2].pieces.insert(cases[2].pieces.begin() + 5, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The site's echo must come within the idle limit, which is wide for a
    // busy machine; the slow case waits longer still between its pieces.
    Options opts;
    opts.idle = 2s;
    Exchange ex(Context::background().withTimeout(60s),
                {.method = "POST", .url = site.url("/echo"), .headers = {}, .body = {}, .streamBody = true}, opts);
    std::string want, buf;
    for (const auto& p : c.pieces) {
      std::this_thread::sleep_for(c.between);
      buf = p;
      ASSERT_TRUE(ex.send(buf));
      buf.assign(buf.size(), '#');  // taken: the caller may reuse its bytes
      want += p;
    }
    ASSERT_TRUE(ex.start());
    EXPECT_EQ(ex.head().status, 200);
    std::string got;
    for (;;) {
      auto piece = ex.read();
      ASSERT_TRUE(piece) << piece.error().message();
      if (piece->empty()) break;
      got += *piece;
    }
    EXPECT_EQ(got, want);
    auto seen = site.requests().back();
    EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(seen.header("Content-Length"), "");
  }
}

}  // namespace
}  // namespace quorvel::httpclient
