/*
 * Fetches an address by GET and follows redirects in its own loop, so scheme, deadline and address
 * rules are applied again at each hop. `Client::get` runs one exchange per hop and, where the hop
 * is restricted, passes `IsRestrictedAddress` along as the test for addresses to refuse. The first
 * hop of an `Origin::User` request is exempt; its origin is remembered in the client, so later
 * hops and calls may return there even if it is local. Failures come back as errors naming the
 * address, except that one during the body is stored in the reply.
 */
#include "internal/webfetch/webfetch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "internal/httpclient/httpclient.h"

namespace quorvel::webfetch {

// Kinds a caller can test for; `transferError` maps the transfer layer's own kinds onto them.
const ErrorKind kAddressRefused{"address not allowed"};
const ErrorKind kTooManyRedirects{"too many redirects"};
const ErrorKind kBodyTooLarge{"response body too large"};
const ErrorKind kUnsupportedScheme{"unsupported protocol scheme"};

namespace fetch_detail {

bool v4Restricted(std::uint32_t hostOrder, bool allowLoopback) {
  if ((hostOrder >> 24) == 127) return !allowLoopback;    // loopback
  if ((hostOrder >> 24) == 0) return true;                // "this network", 0.0.0.0
  if ((hostOrder >> 16) == 0xA9FE) return true;           // 169.254/16 link-local
  return false;
}

// Compares the address alone; ports and scope ids do not matter.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  if (a->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// One of this machine's interface addresses (loopback ones are judged above).
bool isOwnAddress(const sockaddr* addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // cannot tell: refuse
  bool own = false;
  // The list is read anew on each call, so interfaces that come and go are noticed. Entries
  // without an address are skipped.
  for (ifaddrs* i = list; i && !own; i = i->ifa_next)
    if (i->ifa_addr && sameAddress(i->ifa_addr, addr)) own = true;
  ::freeifaddrs(list);
  return own;
}

const char* reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string originOf(const URLParts& u) {
  return u.scheme + "://" + u.host + ":" + std::to_string(u.port);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error getError(const std::string& url, const Error& cause) {
  return cause.rewrap("Get \"" + url + "\": " + cause.message());
}

}  // namespace fetch_detail

bool IsRestrictedAddress(const sockaddr* addr, bool allowLoopback) {
  using fetch_detail::v4Restricted;
  // No address, like an unknown family further down, counts as restricted.
  if (!addr) return true;
  if (addr->sa_family == AF_INET) {
    std::uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    if ((v >> 24) == 127) return !allowLoopback;
    if (v4Restricted(v, allowLoopback)) return true;
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return !allowLoopback;
    if (IN6_IS_ADDR_UNSPECIFIED(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6) || IN6_IS_ADDR_V4COMPAT(&a6)) {
      std::uint32_t v;
      // These four bytes are already in network order, as `s_addr` expects, so they are copied
      // without conversion.
      std::memcpy(&v, &a6.s6_addr[12], 4);
      sockaddr_in mapped{};
      mapped.sin_family = AF_INET;
      mapped.sin_addr.s_addr = v;
      return IsRestrictedAddress(reinterpret_cast<const sockaddr*>(&mapped), allowLoopback);
    }
  } else {
    return true;
  }
  return fetch_detail::isOwnAddress(addr);
}

bool IsRestrictedAddressText(const std::string& ip, bool allowLoopback) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return IsRestrictedAddress(reinterpret_cast<const sockaddr*>(&v4), allowLoopback);
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return IsRestrictedAddress(reinterpret_cast<const sockaddr*>(&v6), allowLoopback);
  }
  // Text that is not a numeric address is not counted as restricted; names are not resolved here.
  return false;
}

Client::Client(Limits limits) : limits_(limits) {}

Result<Reply> Client::get(const Context& ctx, const std::string& startURL, const Headers& headers,
                          Origin origin) {
  using namespace fetch_detail;  // NOLINT: local helpers
  // One deadline covers the whole chain, so redirects share the time and do not extend it.
  const auto deadline = Context::Clock::now() + limits_.timeout;
  const Context reqCtx = ctx.withDeadline(deadline);
  std::string url = startURL;
  for (int hop = 0;; ++hop) {
    std::string scheme = SchemeOf(url);
    if (scheme != "http" && scheme != "https")
      return fail(getError(url, Error(kUnsupportedScheme).rewrap("unsupported protocol scheme \"" + scheme + "\"")));
    auto parts = ParseURL(url);
    if (!parts) return fail(getError(url, Error("invalid address")));
    if (reqCtx.done()) return fail(getError(parts->normalized, reqCtx.err()));

    bool userHop = origin == Origin::User && hop == 0;
    // An address remembered from the user is exempt only if it proved local and the origin matches
    // exactly, port included. Other hops stay restricted.
    const bool restricted = !userHop && !(userOriginLocal_ && originOf(*parts) == userOrigin_);
    const bool allowLoopback = loopbackAllowedForTesting_;

    httpclient::Options opts;
    opts.maxBody = limits_.maxBody;
    opts.decompress = true;
    opts.okBodyOnly = true;  // redirects and failures: the body is not wanted
    // The test receives the socket address, not the name, so a public name that resolves to a
    // local address is judged by where it leads.
    if (restricted) opts.refuseAddress = [allowLoopback](const sockaddr* a) { return IsRestrictedAddress(a, allowLoopback); };
    httpclient::Request req{.method = "GET", .url = parts->normalized, .headers = {}, .body = {}};
    for (const auto& [k, v] : headers) req.headers.push_back(k + ": " + v);
    httpclient::Exchange ex(reqCtx, std::move(req), std::move(opts));
    auto started = ex.start();

    // Noted before the result is checked, so it also happens when the exchange failed to start.
    // Passing false makes loopback count as local.
    if (userHop) {
      userOrigin_ = originOf(*parts);
      if (std::string ip = ex.primaryIP(); !ip.empty()) userOriginLocal_ = IsRestrictedAddressText(ip, false);
    }

    auto transferError = [&](const Error& err) -> Error {
      if (is(err, httpclient::kAddressRefused))
        return Error(kAddressRefused).rewrap("dial " + err.message() + ": address not allowed");
      if (is(err, httpclient::kBodyTooLarge)) return Error(kBodyTooLarge).rewrap(err.message());
      // The caller's own context is asked before the timeout kinds, so its cancellation is
      // reported as such and not as the client's time limit.
      if (ctx.done()) return ctx.err();
      if (is(err, kDeadlineExceeded) || is(err, httpclient::kConnectTimeout))
        return Error(kDeadlineExceeded).rewrap("timeout after " + std::to_string(limits_.timeout.count()) +
                                               " ms: " + err.message());
      return Error(err.message());
    };

    if (!started) return fail(getError(parts->normalized, transferError(started.error())));
    const httpclient::Head& head = ex.head();

    std::optional<std::string> next;
    // A redirect without a Location, or with one that cannot be resolved, is not an error; it is
    // returned as an ordinary reply.
    if (isRedirect(head.status) && !head.location.empty()) next = ResolveReference(parts->normalized, head.location);
    if (next) {
      // The limit includes the first request: with `maxRequests` 3, the redirect answered at hop 2
      // fails, since 2 + 1 reaches 3.
      if (hop + 1 >= limits_.maxRequests)
          return fail(getError(*next, Error(kTooManyRedirects)));
      url = *next;
      continue;
    }

    Reply reply;
    reply.status = head.status;
    // Servers may leave out the phrase, and HTTP/2 has none, so a table fills it in. For an
    // unlisted code `statusText` is the bare number.
    std::string reason = head.reason.empty() ? reasonPhrase(head.status) : head.reason;
    reply.statusText = std::to_string(head.status) + (reason.empty() ? "" : " " + reason);
    reply.contentType = head.contentType;
    reply.url = parts->normalized;
    if (head.status == 200) {
      for (;;) {
        auto piece = ex.read();
        if (!piece) {
          // The part of the body read so far is kept and the call still succeeds, so callers must
          // look at `readError` before taking `body` as complete.
          reply.readError = transferError(piece.error());
          break;
        }
        // An empty piece marks the end of the body.
        if (piece->empty()) break;
        reply.body += *piece;
      }
    }
    return reply;
  }
}

}  // namespace quorvel::webfetch
