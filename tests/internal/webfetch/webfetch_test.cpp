// Outside fetches against a fake site on 127.0.0.1: schemes, redirects, time
// limits, size caps and the rule that page-named addresses may not reach
// this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include "internal/webfetch/webfetch.h"
#include "tests/support/fake_site.h"

namespace quorvel::webfetch {
namespace {

using testing::FakeSite;
using namespace std::chrono_literals;

// Each reference is resolved against one base and the whole result compared. "../d e.png" starts
// from the base's folder /a/b/, goes up to /a/ and has its space escaped, giving /a/d%20e.png.
TEST(WebFetchURL, ResolveReference) {
  // The base carries a query and a fragment so the cases show what survives: "?z" replaces the
  // query and keeps the path, while an empty reference keeps the query and drops the fragment.
  const std::string base = "http://ex.com/a/b/c?q=1#f";
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"d.png", "http://ex.com/a/b/d.png"},
      {"../d e.png", "http://ex.com/a/d%20e.png"},
      {"/img/Фото.PNG", "http://ex.com/img/%D0%A4%D0%BE%D1%82%D0%BE.PNG"},
      {"//cdn.ex.com/x.png", "http://cdn.ex.com/x.png"},
      {"?z", "http://ex.com/a/b/c?z"},
      {"#top", "http://ex.com/a/b/c?q=1#top"},
      {"", "http://ex.com/a/b/c?q=1"},
      {"  spaced.png\n", "http://ex.com/a/b/spaced.png"},
      {"../../../../x", "http://ex.com/x"},
      {"./x/./y/../z", "http://ex.com/a/b/x/z"},
      {"https://other.org/p", "https://other.org/p"},
      {"data:image/png;base64,AAA", "data:image/png;base64,AAA"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(base, c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref;
    EXPECT_EQ(*got, c.want) << c.ref;
  }
  // A base without a scheme gives no result, so callers must check before using the value.
  EXPECT_FALSE(ResolveReference("relative/base", "x").has_value());
  // A space becomes "+" and a literal plus becomes %2B, which keeps the two apart; the slash is
  // escaped as well.
  EXPECT_EQ(QueryEscape("Книги/.док/image-0.png a+b"),
            "%D0%9A%D0%BD%D0%B8%D0%B3%D0%B8%2F.%D0%B4%D0%BE%D0%BA%2Fimage-0.png+a%2Bb");
}

TEST(WebFetchAddress, RestrictedAddresses) {
  struct Case {
    const char* ip;
    bool restricted;
  } cases[] = {
      {"127.0.0.1", true},       {"127.8.9.10", true},     {"::1", true},
      {"0.0.0.0", true},         {"::", true},             {"169.254.169.254", true},
      {"fe80::1", true},         {"::ffff:127.0.0.1", true}, {"::ffff:169.254.1.1", true},
      {"93.184.216.34", false},  {"2606:4700::1111", false}, {"::ffff:93.184.216.34", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRestrictedAddressText(c.ip), c.restricted) << c.ip;
  EXPECT_FALSE(IsRestrictedAddressText("127.0.0.1", true)) << "the testing switch";
  // Every address of this machine's interfaces counts (classified only,
  // nothing is sent).
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  // An interface may have no address at all, so ifa_addr is tested before its family is read.
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
      EXPECT_TRUE(IsRestrictedAddress(i->ifa_addr)) << i->ifa_name;
    }
  ::freeifaddrs(list);
}

// gtest builds a new fixture for each test, so the site's request counts start afresh and a
// changed limit does not reach the next test.
class WebFetch : public ::testing::Test {
 protected:
  FakeSite site;
  Limits limits{2000ms, 10, 1 << 20};
  Result<Reply> get(const std::string& url, Origin origin = Origin::User, Client* client = nullptr) {
    // Without a client argument each call gets a new Client built from the current limits, so it
    // remembers no earlier user address. Tests that depend on such memory pass their own client.
    Client own(limits);
    return (client ? *client : own).get(Context::background(), url, {{"User-Agent", "test-agent"}}, origin);
  }
};

TEST_F(WebFetch, SchemesOtherThanHttpAreRefused) {
  // The last two entries have no scheme, and they are expected to fail with the same error as a
  // wrong one.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "127.0.0.1/page", ""}) {
    auto r = get(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(is(r.error(), kUnsupportedScheme)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("Get \"")) << r.error().message();
  }
  // The first address is plain http and passes; the refusal comes from the redirect target, so the
  // scheme has to be checked again at every hop.
  auto r = get(site.url("/to?url=file:///etc/passwd"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), kUnsupportedScheme)) << r.error().message();
}

TEST_F(WebFetch, RepliesAndHeaders) {
  site.page("/p", "<p>hi</p>", "text/html; charset=windows-1251");
  auto r = get(site.url("/p"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<p>hi</p>");
  EXPECT_EQ(r->contentType, "text/html; charset=windows-1251");
  EXPECT_EQ(site.requests().back().header("User-Agent"), "test-agent");
  // An HTTP error status is still a reply: the result holds a value, and the caller has to look at
  // status to notice the 404.
  auto missing = get(site.url("/nothing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->statusText, "404 Not Found");
  EXPECT_TRUE(missing->body.empty());
}

// The limit counts requests, the first one included. Nine redirects ask for n=9 down to n=0, which
// is ten requests; ten redirects would need an eleventh.
TEST_F(WebFetch, RedirectChainsEndAtTenRequests) {
  auto nine = get(site.url("/redirect?n=9"));  // 9 redirects: 10 requests
  ASSERT_TRUE(nine.has_value()) << nine.error().message();
  EXPECT_EQ(nine->body, "arrived");
  EXPECT_EQ(site.count("/redirect"), 10);
  auto ten = get(site.url("/redirect?n=10"));
  ASSERT_FALSE(ten.has_value());
  EXPECT_TRUE(is(ten.error(), kTooManyRedirects));
  // The message names the address that was next in line. Requests went out for n=10 down to n=1,
  // so n=0 is reported though it was not fetched.
  EXPECT_EQ(ten.error().message(), "Get \"" + site.url("/redirect?n=0") + "\": too many redirects");
  // Ten requests from the first chain plus ten from the second; an eleventh request in the second
  // would make this 21.
  EXPECT_EQ(site.count("/redirect"), 20);
}

TEST_F(WebFetch, TimeLimitCoversHeadAndBody) {
  limits.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // No head arrives within the limit, so the whole fetch is an error.
  auto slow = get(site.url("/slow?ms=3000"));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(is(slow.error(), kDeadlineExceeded)) << slow.error().message();
  // Here the head and 5000 bytes arrive before the stall. The result then holds a value, with the
  // partial body kept and the timeout in readError, so a caller that checks only has_value would
  // take a cut body for a full one.
  auto stalled = get(site.url("/stall?n=5000&ms=3000"));
  ASSERT_TRUE(stalled.has_value()) << stalled.error().message();
  ASSERT_TRUE(stalled->readError.has_value());
  EXPECT_TRUE(is(*stalled->readError, kDeadlineExceeded)) << stalled->readError->message();
  EXPECT_EQ(stalled->body.size(), 5000u);
  // Two limits of 300 ms should take about 600 ms together, while waiting out even one 3000 ms
  // pause would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // The caller's own context ends a request too.
  Client client(Limits{5000ms, 10, 1 << 20});
  // The client's own limit of 5000 ms is longer than the site's 3000 ms delay, so only the
  // context's 200 ms can end this request.
  auto r = client.get(Context::background().withTimeout(200ms), site.url("/slow?ms=3000"), {}, Origin::User);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded)) << r.error().message();
}

// A body of exactly maxBody bytes is complete. One byte more sets readError and leaves the first
// 10000 bytes in body.
TEST_F(WebFetch, BodiesAreCapped) {
  limits.maxBody = 10000;
  auto small = get(site.url("/big?n=10000"));
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(small->readError.has_value());
  auto big = get(site.url("/big?n=10001"));
  ASSERT_TRUE(big.has_value());
  ASSERT_TRUE(big->readError.has_value());
  EXPECT_TRUE(is(*big->readError, kBodyTooLarge));
  EXPECT_EQ(big->body.size(), 10000u);
}

// The fake site is on loopback. The user's own address may point there; what
// a page names may not, unless it is the user's local site itself.
TEST_F(WebFetch, PageNamedAddressesMayNotReachThisMachine) {
  // Both sites listen on loopback, so the port is what tells them apart.
  FakeSite other;
  site.page("/p", "page");
  other.page("/img.png", "png");
  Client client(limits);
  // This fetch has to come first: it makes the site the client's local site, which the next
  // page-named fetch relies on.
  ASSERT_TRUE(get(site.url("/p"), Origin::User, &client).has_value());
  // Same host and port as the user's local address: allowed.
  auto same = get(site.url("/p"), Origin::Page, &client);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  // Another local port, by address or by name: refused at connect time.
  for (const std::string& url : {other.url("/img.png"), "http://localhost:" + std::to_string(other.port()) + "/img.png"}) {
    auto r = get(url, Origin::Page, &client);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(is(r.error(), kAddressRefused)) << r.error().message();
  }
  // A redirect of the user's address to another local site is page-named.
  auto redirected = get(site.url("/to?url=" + other.url("/img.png")), Origin::User, &client);
  ASSERT_FALSE(redirected.has_value());
  EXPECT_TRUE(is(redirected.error(), kAddressRefused));
  EXPECT_EQ(other.count("/"), 0) << "nothing reached the other site";
  // A fresh client that never fetched the user's address has no local site.
  Client fresh(limits);
  auto r = get(site.url("/p"), Origin::Page, &fresh);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), kAddressRefused));
  // The testing switch lets a loopback site stand for an outside one.
  fresh.allowLoopbackForTesting(true);
  EXPECT_TRUE(get(other.url("/img.png"), Origin::Page, &fresh).has_value());
}

}  // namespace
}  // namespace quorvel::webfetch
